// OxaCnfDllInformation.cpp - version-resource lookup.
//
// The value path is checked and taken apart here, the same way on every
// platform; finding the module and reading its resource is the platform's
// part (Unix/DllInformation.inc, Windows/DllInformation.inc), which provides
// oxa60::lookupVersionString (Oxa60Support.h).
#include "OxaCnfDllInformation.h"

#include <cstddef>
#include <cstring>
#include <string>

#include "Oxa60Support.h"

using oxa60::asciiLower;
using oxa60::equalsIgnoringCase;
using oxa60::isHexDigit;

#if defined(_WIN32)
#include "Windows/DllInformation.inc"
#else
#include "Unix/DllInformation.inc"
#endif

namespace {

// Splits "\StringFileInfo\<8 hex digits>\<key>" into the table's language
// (lower case) and the key. "StringFileInfo" and the hex digits are matched
// without regard to case. Returns false for any other shape: no leading
// backslash, another block name, not exactly eight hex digits, an empty key or
// a key holding a backslash.
bool splitValuePath(const char* valuePath, std::string& language, std::string& key) {
  static const char kBlock[] = "\\StringFileInfo\\";
  const std::size_t blockLength = sizeof(kBlock) - 1;
  if (std::strlen(valuePath) <= blockLength + 9) {
    return false;
  }
  if (!equalsIgnoringCase(std::string(valuePath, blockLength).c_str(), kBlock)) {
    return false;
  }
  const char* hex = valuePath + blockLength;
  language.clear();
  for (std::size_t i = 0; i < 8; ++i) {
    if (!isHexDigit(hex[i])) {
      return false;
    }
    language += asciiLower(hex[i]);
  }
  if (hex[8] != '\\') {
    return false;
  }
  key = hex + 9;
  return key.find('\\') == std::string::npos;
}

}  // namespace

std::string g_oxaCnfDllInformation(const char* moduleName, const char* valuePath) {
  if (moduleName == nullptr || *moduleName == '\0' || valuePath == nullptr) {
    return std::string();
  }
  std::string language;
  std::string key;
  if (!splitValuePath(valuePath, language, key)) {
    return std::string();
  }
  return oxa60::lookupVersionString(moduleName, language, key);
}
