// OxaVersionResource.h - the layout of a module's version resource on
// platforms without native version resources.
//
// A module carries one OxaVersionResource as constant data of its own,
// exported as the C symbol `oxa_version_resource`. g_oxaCnfDllInformation
// reads it from a module that is already loaded, without running any code of
// that module. The layout is plain data, so that it is the same whatever
// compiler built the module.
#ifndef OXA_VERSION_RESOURCE_H
#define OXA_VERSION_RESOURCE_H

#ifdef __cplusplus
extern "C" {
#endif

// The name of the exported symbol, for lookups by name.
#define OXA_VERSION_RESOURCE_SYMBOL "oxa_version_resource"

// Written into `layout`; a reader ignores a resource of another layout.
#define OXA_VERSION_RESOURCE_LAYOUT 1u

// One entry of a string table: a key such as "FileVersion" and its value.
// Both are NUL-terminated and never null.
struct OxaVersionString {
  const char* key;
  const char* value;
};

// One string table: `language` is its language and code page as eight hex
// digits (lower case, "040904b0"), `strings` points to `count` entries.
struct OxaVersionStringTable {
  const char* language;
  const struct OxaVersionString* strings;
  unsigned int count;
};

// The whole resource: the fixed file and product versions (most significant
// part first, 3.20.0.0 is {3, 20, 0, 0}) and `tableCount` string tables.
struct OxaVersionResource {
  unsigned int layout;
  unsigned int fileVersion[4];
  unsigned int productVersion[4];
  const struct OxaVersionStringTable* tables;
  unsigned int tableCount;
};

#ifdef __cplusplus
}
#endif

#endif  // OXA_VERSION_RESOURCE_H
