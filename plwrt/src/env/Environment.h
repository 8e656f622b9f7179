// Environment.h - every PLWRT_* variable is read here (through Variables.h,
// with its one number parser); each bad value gives one "plwrt: " line
// naming the variable (its value cut short), through the reporter, once per
// value.
// The environment table of docs/runtime-settings.md lists them all.
//
// Per trace, read as it opens; they win over the program's own calls, so
// that an operator turns tracing up or down without a rebuild:
//   PLWRT_LEVEL           logLevel
//   PLWRT_FILE_THRESHOLD  fileThreshold
//   PLWRT_SHM_THRESHOLD   shmThreshold
//   PLWRT_CONSOLE         the console's level (off when unset): accepted
//                         lines of that level or below also go to stderr
//   PLWRT_RECORDER        the flight recorder, LEVEL:LINES (all:2000)
//   PLWRT_RECORDER_TRIGGER  the level whose lines dump it (error)
// Each holds one level for every trace ("20") or levels per trace name, with
// "*" for the traces not named ("orders=1000,audit=0,*=20"); a bare value is
// the same as "*=value". Blanks around names and values are allowed. Unset
// or empty sets nothing; a malformed one sets nothing either.
//
// At the first trace of each start (readSettings): PLWRT_FLUSH_MS,
// PLWRT_FLUSH_LEVEL, PLWRT_STUCK_MS, PLWRT_SIGNALS, PLWRT_STAMP_COUNTER,
// PLWRT_TIME, PLWRT_TIME_FORMAT, and PLWRT_QUIET for its bad values (the
// reporter reads it at every line, Variables.h). At each trace's open:
// PLWRT_FILE_MODE, PLWRT_FORWARD, PLWRT_JOURNAL_KIB. Once per process:
// PLWRT_KEEP, PLWRT_KEEP_DAYS, PLWRT_RING_SCOPE (also by plwrt-tail).
#ifndef PLWRT_ENVIRONMENT_H
#define PLWRT_ENVIRONMENT_H

#include <cstdint>
#include <string>
#include <unordered_map>

#include "env/Variables.h"

namespace plwrt {

// The two kinds of level a setting holds: a log level or threshold of the
// TL_* and ST_* scale (PLWRT_LEVEL, PLWRT_SHM_THRESHOLD, PLWRT_FLUSH_LEVEL,
// forwarding's threshold), or a file threshold of the TT_* scale
// (PLWRT_FILE_THRESHOLD).
enum class LevelScale { kLevel, kFileThreshold };
// The most lines PLWRT_RECORDER keeps (journal::kMostRecorderLines).
constexpr int kMostRecorderLines = 100000;

// A level as the environment writes it: a decimal int, or, without regard to
// case, the name of one of its scale's class constants without the prefix:
//   kLevel          all 1000, warn 20, error 10, exception 0, non -1
//   kFileThreshold  all 0, under_warn 30, under_error 20, under_exception 10,
//                   non 1000
bool parseLevel(const std::string& text, LevelScale scale, int& value);
// "a number or all, warn, error, exception, non" for the scale, for
// the line that tells a bad value.
std::string expectedLevel(LevelScale scale);

namespace envsettings {

// A variable's entries: the value of each trace name, and of "*".
struct Rules {
  std::unordered_map<std::string, int> byName;
  bool hasEvery = false;
  int every = 0;
};

// Parses a variable's text into `rules`, its values of `scale`, in time
// linear in its length; false when it is malformed (an empty entry, a bad
// trace name, a name given twice, a value that is not a level of the
// scale). An empty text gives no rules and is well formed.
bool parse(const char* text, LevelScale scale, Rules& rules);
// The same with the values parsed by `value` (false for a bad one).
using ValueParser = bool (*)(const std::string& text, int& value);
bool parse(const char* text, ValueParser value, Rules& rules);

// The value for trace `name`: its own entry, else the "*" entry; false when
// there is neither.
bool lookup(const Rules& rules, const std::string& name, int& value);

}  // namespace envsettings

// What the environment sets for one trace.
struct Overrides {
  bool logLevel = false;
  bool fileThreshold = false;
  bool shmThreshold = false;
  int logLevelValue = 0;
  int fileThresholdValue = 0;
  int shmThresholdValue = 0;
  // PLWRT_ROTATE: files by the clock too, as TimeRule's word.
  bool rotate = false;
  std::uint32_t rotateWord = 0;
  // PLWRT_CONSOLE: the console's level.
  bool console = false;
  int consoleValue = 0;
  // PLWRT_RECORDER: keep the last recorderLines lines up to recorderLevel
  // that the file does not take; PLWRT_RECORDER_TRIGGER: a line of this
  // level or a more severe one dumps them first.
  bool recorder = false;
  int recorderLevel = 0;
  int recorderLines = 0;
  int recorderTrigger = 10;  // error
};

// Reads the per-trace variables now, for trace `traceName`. Each is
// parsed once per value: the rules of the value last seen are kept, so that
// many traces made under one long value cost one parse of it.
Overrides environmentOverrides(const std::string& traceName);
// Frees what environmentOverrides keeps of the variables' last values (when
// the runtime ends or is unloaded with no trace left).
void releaseSettingCaches();

// The writer's settings, read when the first trace of a start opens.
struct Settings {
  int flushMs = 1000;                // PLWRT_FLUSH_MS, 10..60000
  int flushLevel = -2147483647 - 1;  // PLWRT_FLUSH_LEVEL; lowest = off
  bool flushLevelSet = false;
  // PLWRT_STUCK_MS, 1..60000: a write of the file that has not returned
  // after this long is a stuck disk, and puts into a full journal drop their
  // lines instead of waiting for room.
  int stuckMs = 50;
  bool signals = true;       // PLWRT_SIGNALS=0 turns the crash handler off
  bool stampCounter = true;  // PLWRT_STAMP_COUNTER=0: stamps from the real-time clock alone
  // PLWRT_TIME=local|utc and PLWRT_TIME_FORMAT=classic|iso: the form of the
  // lines' time (format/LinePrefix.h), published by lineprefix::setWriteForm.
  unsigned timeForm = 0;
};
const Settings& settings();
// Reads the environment again (at the first trace of each start).
void readSettings();

// PLWRT_FILE_MODE, read now: 1 to 4 octal digits up to 0777 that give the
// owner read and write; unset, empty or bad: 0640.
constexpr unsigned kDefaultFileMode = 0640;
unsigned fileModeSetting();

// NO_COLOR, read now: true when it is set and not empty (the console then
// writes no colours, also on a terminal).
bool noColourSetting();

// PLWRT_FORWARD, read now; empty when unset.
std::string forwardSetting();

// PLWRT_KEEP (1 to 1000000) and PLWRT_KEEP_DAYS (1 to 100000), read now;
// 0 when unset, empty or bad: no limit.
struct RetentionSettings {
  long keep = 0;
  long days = 0;
};
RetentionSettings readRetentionSettings();

// PLWRT_RING_SCOPE, read once per process: the scope of ring names
// (os::setRingScope), 1 to 32 characters of A-Z a-z 0-9 _ -; unset, empty
// or bad: "", no scope. The text stays valid for the process.
const char* ringScopeSetting();

// PLWRT_JOURNAL_KIB, read now: the size of a trace's journal in KiB, 64 to
// 1048576; unset, empty or bad: 8192.
constexpr std::uint32_t kDefaultJournalKiB = 8192;
std::uint32_t journalKiB();

}  // namespace plwrt

#endif  // PLWRT_ENVIRONMENT_H
