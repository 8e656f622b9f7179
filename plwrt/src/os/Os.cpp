// Os.cpp - selects the platform's implementation of each seam in Os.h.
#include "os/Os.h"

#include <atomic>

#if defined(_WIN32)
#include "os/Windows/Process.inc"
#include "os/Windows/Time.inc"
#include "os/Windows/Files.inc"
#include "os/Windows/SharedMemory.inc"
#include "os/Windows/Socket.inc"
#else
#include "os/Unix/Process.inc"
#include "os/Unix/Time.inc"
#include "os/Unix/Files.inc"
#include "os/Unix/SharedMemory.inc"
#include "os/Unix/Socket.inc"
#endif

namespace plwrt {
namespace os {

namespace {
std::atomic<unsigned> g_traceFileMode{0640};
}  // namespace

unsigned traceFileMode() { return g_traceFileMode.load(std::memory_order_relaxed); }

void setTraceFileMode(unsigned mode) {
  g_traceFileMode.store(mode & 0777, std::memory_order_relaxed);
}

unsigned traceFolderMode() {
  const unsigned mode = traceFileMode();
  // The owner keeps rwx whatever the file mode: the runtime makes its files
  // in the folders it makes.
  return mode | ((mode & 0444) >> 2) | 0700;
}

}  // namespace os
}  // namespace plwrt
