// Privacy.cpp - file modes from PLWRT_FILE_MODE, and stale ring removal.
#include "store/Privacy.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "os/Os.h"

namespace plwrt {

bool parseFileMode(const char* text, unsigned& mode) {
  const std::size_t length = std::strlen(text);
  if (length == 0 || length > 4 || std::strspn(text, "01234567") != length) return false;
  const unsigned long value = std::strtoul(text, nullptr, 8);
  if (value > 0777) return false;
  mode = static_cast<unsigned>(value);
  return true;
}

void prepareTraceOpen() {
  // Traces open under the registry's lock; this one also keeps the last
  // reported value.
  static std::mutex mutex;
  static std::string reported;
  std::lock_guard<std::mutex> lock(mutex);
  unsigned mode = kDefaultFileMode;
  const char* text = std::getenv("PLWRT_FILE_MODE");
  if (text && *text && !parseFileMode(text, mode)) {
    mode = kDefaultFileMode;
    if (reported != text) {
      reported = text;
      std::fprintf(stderr,
                   "plwrt: PLWRT_FILE_MODE=%s is not an octal mode from 0 to 0777; trace files "
                   "get 0640\n",
                   text);
    }
  }
  os::setTraceFileMode(mode);
  os::removeDeadShared(nullptr);
}

}  // namespace plwrt
