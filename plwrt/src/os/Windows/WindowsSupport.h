// Windows/WindowsSupport.h - the first include of every Windows platform file
// of the runtime, so that each compiles on its own: <windows.h> with the
// settings the files rely on (no rarely used parts, no min/max macros), and
// the seam's declarations (Os.h), which the files implement.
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

#endif  // PLWRT_WINDOWS_WINDOWS_SUPPORT_H
