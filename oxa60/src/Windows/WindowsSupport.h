// Windows/WindowsSupport.h - the first include of every Windows platform file
// of oxa60, so that each compiles on its own: <windows.h> with the settings
// the files rely on (no rarely used parts, no min/max macros), the shared
// helpers and seam declarations (Oxa60Support.h) and the standard headers the
// files use.
#ifndef OXA60_WINDOWS_WINDOWS_SUPPORT_H
#define OXA60_WINDOWS_WINDOWS_SUPPORT_H

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "Oxa60Support.h"

#endif  // OXA60_WINDOWS_WINDOWS_SUPPORT_H
