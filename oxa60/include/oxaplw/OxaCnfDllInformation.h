// OxaCnfDllInformation.h - version-resource lookup of oxa60.
#ifndef OXA_CNF_DLL_INFORMATION_H
#define OXA_CNF_DLL_INFORMATION_H

#include <string>

#include "oxa60Api.h"

// Returns the value at `valuePath` (for example
// "\StringFileInfo\040904B0\FileVersion") in the version resource of the
// module `moduleName` (a file name such as "oxaplw60.dll") that is already
// loaded in this process. Returns an empty string when the module, the
// resource or the value is missing. Never loads a module and never runs code
// from one. Thread-safe.
OXA60_API std::string g_oxaCnfDllInformation(const char* moduleName, const char* valuePath);

#endif  // OXA_CNF_DLL_INFORMATION_H
