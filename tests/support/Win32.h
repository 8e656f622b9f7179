// Win32.h - the Windows API for tests, without the rarely used parts
// of <windows.h> and without its min and max macros.
#ifndef OXAPLW_TESTS_WIN32_H
#define OXAPLW_TESTS_WIN32_H

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#endif  // OXAPLW_TESTS_WIN32_H
