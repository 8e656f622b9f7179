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

#include "Os.h"

#endif  // PLWRT_UNIX_UNIX_H
