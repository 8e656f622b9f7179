// Variables.h - reading a PLWRT_* variable: its text, and the one number
// parser. Environment.h makes the settings of them; the reporter, below it,
// asks for PLWRT_QUIET here alone, so that it needs no setting.
#ifndef PLWRT_VARIABLES_H
#define PLWRT_VARIABLES_H

#include <string>

namespace plwrt {

// The one number parser: decimal digits with an optional sign, blanks not
// allowed, from `least` to `most`.
bool parseNumber(const std::string& text, long long least, long long most, long long& value);

// The variable's text now; null when it is unset or empty.
const char* variableText(const char* variable);

// PLWRT_QUIET now: true for 1. Unset, empty, 0 or a bad value (which
// Environment reports) are not quiet.
bool quietNow();

}  // namespace plwrt

#endif  // PLWRT_VARIABLES_H
