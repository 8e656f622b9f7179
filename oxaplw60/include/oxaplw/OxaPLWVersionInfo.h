// OxaPLWVersionInfo.h - the library's product and file version texts.
#ifndef OXA_PLW_VERSION_INFO_H
#define OXA_PLW_VERSION_INFO_H

#include "OxaPLWExport.h"

// Two texts that identify the library, read at the moment of the call from the
// version resource of a module named by its Windows file name (see
// g_oxaCnfDllInformation for how the name is found on each platform).
//
// The class carries no data and declares no constructor or destructor of its
// own; both queries are static. Its assignment is the implicit one, copying
// nothing, declared only to be exported with the class: defaulted at its
// declaration, it stays trivial, and the class stays an empty, trivially
// copyable class.
//
// Each query returns the address of a 32-byte static buffer of its own, never
// null, readable for the life of the library. The caller does not own it.
// Every call rewrites the buffer with the text just read: at most its first 31
// characters (up to the first NUL) and a NUL, so a longer value is cut without
// report, and a missing module or value gives an empty text. A call of one
// query never touches the other query's buffer. An exception from the lookup
// passes to the caller and leaves the buffer with the text of the previous
// call.
//
// Thread safety: both queries may be called from any number of threads at
// once. The new text is built in a local buffer first; the shared buffer is
// then written under a lock of the version source file, and only when its text
// differs. So while the value stays the same, concurrent callers only ever
// read the buffer, also through pointers obtained earlier. That lock is the
// library's second lock, separate from the formatters' lock; it is held only
// for the compare and the copy, never across the lookup. If the value does
// change while another thread reads the buffer, that read races with the
// rewrite and may see a mix of the two texts.
class OXAPLW_API OxaPLWVersionInfo {
 public:
  OXAPLW_INLINE_API OxaPLWVersionInfo& operator=(const OxaPLWVersionInfo&) = default;

  // The product version: the ProductVersion entry of the U.S. English,
  // Unicode string table ("\StringFileInfo\040904B0\ProductVersion") of the
  // module "oxaplw.dll". Empty while no such module is loaded.
  static const char* cs_oxaplwVersion();

  // The file version: the FileVersion entry of the same string table
  // ("\StringFileInfo\040904B0\FileVersion") of the library's own module
  // "oxaplw60.dll", "3, 20, 0, 0" for this release.
  static const char* cs_oxaplwFileVersion();
};

#endif  // OXA_PLW_VERSION_INFO_H
