// Variables.cpp - a PLWRT_* variable's text, and the one number parser.
#include "env/Variables.h"

#include <cerrno>
#include <cstdlib>

namespace plwrt {

bool parseNumber(const std::string& text, long long least, long long most, long long& value) {
  // Empty text gives i == 0 == size and is refused with the lone sign below.
  std::size_t i = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
  if (i == text.size()) return false;
  for (std::size_t j = i; j < text.size(); ++j)
    if (text[j] < '0' || text[j] > '9') return false;
  errno = 0;
  const long long parsed = std::strtoll(text.c_str(), nullptr, 10);
  // `value` is written only on success, so a caller's default survives a refusal.
  if (errno == ERANGE || parsed < least || parsed > most) return false;
  value = parsed;
  return true;
}

const char* variableText(const char* variable) {
  const char* text = std::getenv(variable);
  return text && *text ? text : nullptr;
}

bool quietNow() {
  const char* text = variableText("PLWRT_QUIET");
  long long value = 0;
  // The number is compared, not the text, so "01" and "+1" are quiet too.
  return text && parseNumber(text, 0, 1, value) && value == 1;
}

}  // namespace plwrt
