// ClearLogfiles.cpp - the clear operations shared by both formatter classes.
#include "FormatterSupport.h"

namespace oxaplw {

void clearLogfiles(const std::string& clearText, int mode, long clearValue) noexcept {
  PLWR_LogFileClear(clearText.c_str(), mode, clearValue);
}

}  // namespace oxaplw
