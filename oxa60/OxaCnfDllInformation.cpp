// OxaCnfDllInformation.cpp - version-resource lookup.
#include "OxaCnfDllInformation.h"

std::string g_oxaCnfDllInformation(const char* /*moduleName*/, const char* /*valuePath*/) {
  return std::string();
}
