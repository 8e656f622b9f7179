// Unix/Unix.h - the first include of every Unix platform file of the runtime,
// so that each compiles on its own: the seam's declarations (Os.h), which the
// files implement, and the POSIX headers that several of them use.
#ifndef PLWRT_UNIX_UNIX_H
#define PLWRT_UNIX_UNIX_H

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "os/Os.h"

namespace plwrt {
namespace os {

// The identity of the file that `info` describes.
inline FileId identityOf(const struct stat& info) {
  FileId id;
  id.volume = static_cast<std::uint64_t>(info.st_dev);
  id.index = static_cast<std::uint64_t>(info.st_ino);
  id.valid = true;
  return id;
}

// Raised (Process.inc) once fileSizeLimit() found a file-size limit: the
// runtime's writes keep SIGXFSZ from the process from then on (Files.inc).
extern std::atomic<bool> g_sizeLimited;
// In the crash handler, for a SIGBUS at `address` (SharedMemory.inc): true
// when it lay in a guarded ring, now mapped to private pages (the store may
// be made again).
bool takeCutShared(void* address);

}  // namespace os
}  // namespace plwrt

#endif  // PLWRT_UNIX_UNIX_H
