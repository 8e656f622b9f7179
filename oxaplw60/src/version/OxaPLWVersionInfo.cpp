// OxaPLWVersionInfo.cpp - the version queries and their static buffers.
#include "OxaPLWVersionInfo.h"

#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>

#include "OxaCnfDllInformation.h"

namespace {

// The library's one use of the defaulted assignment, which makes the compiler
// emit it here, so that it is exported with the class.
[[gnu::used]] OxaPLWVersionInfo& (OxaPLWVersionInfo::*const s_exportedAssignment)(
    const OxaPLWVersionInfo&) = &OxaPLWVersionInfo::operator=;

constexpr std::size_t kVersionTextSize = 32;

// Zero-filled at load; each holds the text of the latest call of its query.
char g_productVersionText[kVersionTextSize];
char g_fileVersionText[kVersionTextSize];

// Guards the writes of both buffers. A std::mutex is constant-initialized, so
// the queries are usable from any static initializer, before or after this
// file's own.
std::mutex g_versionTextLock;

// Reads the value and stores its first 31 characters in `buffer`. The lookup
// and the copy happen before the buffer is touched, so an exception from the
// lookup leaves the previous text in place. The buffer is written only when
// the text differs, so that unchanged values never race with readers.
const char* refresh(char (&buffer)[kVersionTextSize], const char* moduleName,
                    const char* valuePath) {
  char text[kVersionTextSize] = {};
  {
    const std::string value = g_oxaCnfDllInformation(moduleName, valuePath);
    const char* chars = value.c_str();
    std::size_t length = 0;
    while (length < kVersionTextSize - 1 && chars[length] != '\0') {
      ++length;
    }
    std::memcpy(text, chars, length);
  }
  const std::lock_guard<std::mutex> guard(g_versionTextLock);
  if (std::memcmp(buffer, text, kVersionTextSize) != 0) {
    std::memcpy(buffer, text, kVersionTextSize);
  }
  return buffer;
}

}  // namespace

const char* OxaPLWVersionInfo::cs_oxaplwVersion() {
  return refresh(g_productVersionText, "oxaplw.dll", "\\StringFileInfo\\040904B0\\ProductVersion");
}

const char* OxaPLWVersionInfo::cs_oxaplwFileVersion() {
  return refresh(g_fileVersionText, "oxaplw60.dll", "\\StringFileInfo\\040904B0\\FileVersion");
}
