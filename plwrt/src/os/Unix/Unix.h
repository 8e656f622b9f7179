// Unix/Unix.h - the first include of every Unix platform file of the runtime,
// so that each compiles on its own: the seam's declarations (Os.h), which the
// files implement, and the POSIX headers that several of them use.
#ifndef PLWRT_UNIX_UNIX_H
#define PLWRT_UNIX_UNIX_H

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace os
}  // namespace plwrt

#endif  // PLWRT_UNIX_UNIX_H
