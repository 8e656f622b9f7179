// OxaCnfDllInformation.cpp - version-resource lookup.
//
// The value path is checked and taken apart here, the same way on every
// platform; finding the module and reading its resource is the platform's
// part (Unix/DllInformation.inc, Windows/DllInformation.inc), which provides
//   std::string lookupVersionString(const char* moduleName,
//                                   const std::string& language,
//                                   const std::string& key);
// with `language` as eight lower-case hex digits. It returns the value, or an
// empty string when the module, its resource, the table or the key is missing.
#include "OxaCnfDllInformation.h"

#include <cstddef>
#include <cstring>
#include <string>

namespace {

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool isHexDigit(char c) {
  const char lower = asciiLower(c);
  return (c >= '0' && c <= '9') || (lower >= 'a' && lower <= 'f');
}

// Compares two NUL-terminated ASCII texts without regard to case.
bool equalsIgnoringCase(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (asciiLower(*a) != asciiLower(*b)) {
      return false;
    }
  }
  return *a == *b;
}

}  // namespace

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
  return lookupVersionString(moduleName, language, key);
}
