// OxaPLWExport.h - the export macro of the oxaplw60 library.
#ifndef OXA_PLW_EXPORT_H
#define OXA_PLW_EXPORT_H

// OXAPLW_API marks what the library exports. The library is built with
// hidden visibility, so nothing else leaves it. On Windows:
//   - OXAPLW60_BUILDING, defined while the library compiles: dllexport;
//   - OXAPLW60_IMPORT, defined for every program that links the CMake target
//     oxaplw60 (and in oxaplw.pc's Cflags): dllimport from oxaplw60.dll;
//   - neither: no decoration, for code that holds the library's objects
//     itself. OXAPLW60_STATIC overrides OXAPLW60_IMPORT for a program that
//     links the target but holds the objects all the same.
#if defined(_WIN32)
#if defined(OXAPLW60_BUILDING)
#define OXAPLW_API __declspec(dllexport)
#elif defined(OXAPLW60_IMPORT) && !defined(OXAPLW60_STATIC)
#define OXAPLW_API __declspec(dllimport)
#else
#define OXAPLW_API
#endif
#else
#define OXAPLW_API __attribute__((visibility("default")))
#endif

// OXAPLW_INLINE_API marks an inline member of an exported class that the
// library exports all the same, so that it stands in the export table with the
// class: on ELF it overrides the hidden visibility of inline functions, in the
// DLL it exports the member's one emitted copy. Users compile the inline
// definition themselves and import nothing for it.
#if defined(_WIN32)
#if defined(OXAPLW60_BUILDING)
#define OXAPLW_INLINE_API __declspec(dllexport)
#else
#define OXAPLW_INLINE_API
#endif
#else
#define OXAPLW_INLINE_API __attribute__((visibility("default")))
#endif

#endif  // OXA_PLW_EXPORT_H
