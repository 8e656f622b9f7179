// oxa60Api.h - export macro of the base class library oxa60.
#ifndef OXA60_API_H
#define OXA60_API_H

#if defined(_WIN32)
#if defined(OXA60_BUILDING)
#define OXA60_API __declspec(dllexport)
#elif defined(OXA60_STATIC)
#define OXA60_API
#else
#define OXA60_API __declspec(dllimport)
#endif
#else
#define OXA60_API __attribute__((visibility("default")))
#endif

#endif  // OXA60_API_H
