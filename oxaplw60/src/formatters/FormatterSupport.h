// FormatterSupport.h - what the two formatter classes share.
#ifndef OXAPLW_FORMATTERS_FORMATTER_SUPPORT_H
#define OXAPLW_FORMATTERS_FORMATTER_SUPPORT_H

#include <string>

#include "plwrt.h"
#include "plwrtValues.h"

namespace oxaplw {

// Delivery to the process-wide trace.
struct ProcessTrace {
  void put(int level, const char* text) const noexcept { PLWR_PutWithId(level, 0, text); }
};

// Delivery to one runtime instance.
struct InstanceTrace {
  PlwrHandle handle;
  void put(int level, const char* text) const noexcept {
    PLWR_PutInstanceWithId(handle, level, 0, text);
  }
};

// PLWR_LogFileClear with the characters of `clearText`; the result is dropped.
void clearLogfiles(const std::string& clearText, int mode, long clearValue) noexcept;

}  // namespace oxaplw

#endif  // OXAPLW_FORMATTERS_FORMATTER_SUPPORT_H
