// Windows/WindowsSupport.h - the first include of every Windows platform file
// of the runtime, so that each compiles on its own: <windows.h> with the
// settings the files rely on (no rarely used parts, no min/max macros), the
// seam's declarations (Os.h), which the files implement, and what one file
// offers the others.
#ifndef PLWRT_WINDOWS_WINDOWS_SUPPORT_H
#define PLWRT_WINDOWS_WINDOWS_SUPPORT_H

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "os/Os.h"

namespace plwrt {
namespace os {
// Deletes the entry at `path` when it is our own regular file (its owner SID
// the user's or the token's default owner), through a handle on the entry
// itself: never what a reparse point names, never a folder, never another
// user's file. True when it was deleted. (Files.inc)
bool removeOwnFile(const std::string& path);
}  // namespace os
}  // namespace plwrt

#endif  // PLWRT_WINDOWS_WINDOWS_SUPPORT_H
