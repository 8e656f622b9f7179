// oxa60Api.h - export macro of the base class library oxa60.
#ifndef OXA60_API_H
#define OXA60_API_H

// On Windows: dllexport while the library compiles (OXA60_BUILDING);
// dllimport from oxa60.dll for a program that links the CMake target oxa60 or
// takes oxaplw.pc's Cflags (OXA60_IMPORT, unless OXA60_STATIC says that the
// program holds the library's objects itself); otherwise no decoration.
#if defined(_WIN32)
#if defined(OXA60_BUILDING)
#define OXA60_API __declspec(dllexport)
#elif defined(OXA60_IMPORT) && !defined(OXA60_STATIC)
#define OXA60_API __declspec(dllimport)
#else
#define OXA60_API
#endif
#else
#define OXA60_API __attribute__((visibility("default")))
#endif

#endif  // OXA60_API_H
