// Reporter.h - the runtime's one way to stderr: every "plwrt: " line goes
// through here. PLWRT_QUIET=1 silences every line, also those before the
// first trace opens; the same line again within a minute is not written, so
// that a disk or an engine going up and down cannot flood stderr.
//
// The reporter's state is a fixed table of atomics: trivially destructible,
// valid while the exit handlers drain, and it allocates nothing beyond the
// line itself.
#ifndef PLWRT_REPORTER_H
#define PLWRT_REPORTER_H

#include <string>

namespace plwrt {

// Writes "plwrt: trace <name>: <message>", at most once per trace name and
// `cause` each minute.
void report(const std::string& traceName, const char* cause, const std::string& message);

// Writes "plwrt: <text>", at most once per text each minute.
void reportLine(const std::string& text);

// One "plwrt: <variable>=<value> ignored: <why>" line, the value cut to 64
// bytes, control characters shown as '?'; once per variable and value.
void reportBadValue(const char* variable, const char* text, const std::string& why);

}  // namespace plwrt

#endif  // PLWRT_REPORTER_H
