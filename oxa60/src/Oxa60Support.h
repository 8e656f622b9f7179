// Oxa60Support.h - what the sources of oxa60 and its platform files share:
// ASCII text helpers, and the version lookup that each platform implements
// (Unix/DllInformation.inc, Windows/DllInformation.inc). Each platform's
// support header (Unix/Unix.h, Windows/WindowsSupport.h) includes it.
#ifndef OXA60_SUPPORT_H
#define OXA60_SUPPORT_H

#include <string>

namespace oxa60 {

inline char asciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline bool isHexDigit(char c) {
  const char lower = asciiLower(c);
  return (c >= '0' && c <= '9') || (lower >= 'a' && lower <= 'f');
}

// Compares two NUL-terminated ASCII texts without regard to case.
inline bool equalsIgnoringCase(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (asciiLower(*a) != asciiLower(*b)) {
      return false;
    }
  }
  return *a == *b;
}

// The value of `key` in the string table `language` (eight lower-case hex
// digits) of the version resource of the loaded module `moduleName`, a
// Windows file name; an empty string when the module, its resource, the table
// or the key is missing. The platform's part of g_oxaCnfDllInformation.
std::string lookupVersionString(const char* moduleName, const std::string& language,
                                const std::string& key);

}  // namespace oxa60

#endif  // OXA60_SUPPORT_H
