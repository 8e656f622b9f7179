// Settings.h - trace settings from the environment, which win over the
// program's own calls: an operator turns tracing up or down without a
// rebuild.
//
//   PLWRT_LEVEL           logLevel
//   PLWRT_FILE_THRESHOLD  fileThreshold
//   PLWRT_SHM_THRESHOLD   shmThreshold
//
// Each holds one value for every trace ("20") or values per trace name,
// with "*" for the traces not named ("orders=1000,audit=0,*=20"); a bare
// value is the same as "*=value". Values are decimal ints; blanks around
// names and values are allowed. A variable that is unset or empty sets
// nothing. A malformed one sets nothing either and is reported once per
// process, with one "plwrt: " line on stderr naming the variable.
#ifndef PLWRT_SETTINGS_H
#define PLWRT_SETTINGS_H

#include <cstdint>
#include <string>
#include <vector>

namespace plwrt {

namespace envsettings {

// One entry of a variable: a trace name, or "*", and its value.
struct Rule {
  std::string name;
  int value;
};

// Parses a variable's text into `rules`; false when it is malformed (an
// empty entry, a bad trace name, a name given twice, a value that is not a
// decimal int). An empty text gives no rules and is well formed.
bool parse(const char* text, std::vector<Rule>& rules);

// The value for trace `name`: its own entry, else the "*" entry; false when
// there is neither.
bool lookup(const std::vector<Rule>& rules, const std::string& name, int& value);

}  // namespace envsettings

// What the environment sets for one trace.
struct Overrides {
  bool logLevel = false;
  bool fileThreshold = false;
  bool shmThreshold = false;
  int logLevelValue = 0;
  int fileThresholdValue = 0;
  int shmThresholdValue = 0;
};

// Reads the three variables now, for trace `traceName`.
Overrides environmentOverrides(const std::string& traceName);

// PLWRT_JOURNAL_KIB, read now: the size of a trace's journal in KiB, 64 to
// 1048576 (8192 when unset; a malformed value keeps 8192 and is reported
// once per process).
std::uint32_t journalKiB();

}  // namespace plwrt

#endif  // PLWRT_SETTINGS_H
