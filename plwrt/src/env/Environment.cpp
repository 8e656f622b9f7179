// Environment.cpp - every PLWRT_* variable, read and checked in one place.
#include "env/Environment.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "env/Reporter.h"
#include "env/TimeRule.h"
#include "env/Variables.h"
#include "format/LinePrefix.h"
#include "format/Names.h"
#include "os/Os.h"
#include "os/SpinLock.h"
#include "plwrtValues.h"

namespace plwrt {

namespace {

// Turns environment text into checked settings for the writer thread, for single traces and for
// retention. Numbers go through readNumber, levels through parseLevel, and the per-trace variables
// through readRules, which parses a rule list and then looks up one trace name in it. A bad value
// is reported and leaves the default or the unset state, so no caller has to handle an error. Only
// the writer's settings are kept, in g_settings, which readSettings must fill before settings()
// shows anything but defaults; the other readers consult the environment at each call.
bool blank(char c) { return c == ' ' || c == '\t'; }

// `text` [begin, end) without the blanks around it.
std::string trimmed(const char* begin, const char* end) {
  while (begin < end && blank(*begin)) ++begin;
  while (end > begin && blank(end[-1])) --end;
  return std::string(begin, end);
}

// The variable read as a number from `least` to `most`: `fallback` when it is
// unset or empty, and when it is bad, after one line.
long long readNumber(const char* variable, long long least, long long most, long long fallback) {
  const char* text = variableText(variable);
  if (!text) return fallback;
  long long value = 0;
  if (parseNumber(text, least, most, value)) return value;
  reportBadValue(
      variable, text,
      "not a whole number from " + std::to_string(least) + " to " + std::to_string(most));
  return fallback;
}

// A per-trace variable's value last read, and what it parsed to.
struct ParsedRules {
  std::string text;
  bool read = false;
  bool wellFormed = false;
  envsettings::Rules rules;
};

// A per-trace variable for `traceName` into `set` and `value`, its values
// parsed by `parser` (`expected` says what the variable holds, for the
// line of a bad value); `cache` holds its last value's rules (a bad value is reported as
// it is first parsed).
void readRules(const char* variable, envsettings::ValueParser parser, const std::string& expected,
               ParsedRules& cache, const std::string& traceName, bool& set, int& value) {
  const char* text = variableText(variable);
  const std::string now = text ? text : "";
  if (!cache.read || cache.text != now) {
    cache.read = true;
    cache.text = now;
    cache.wellFormed = envsettings::parse(text, parser, cache.rules);
    if (!cache.wellFormed) reportBadValue(variable, text, "malformed (want " + expected + ")");
  }
  if (cache.wellFormed) set = envsettings::lookup(cache.rules, traceName, value);
}

bool levelValue(const std::string& text, int& value) {
  return parseLevel(text, LevelScale::kLevel, value);
}
bool fileThresholdValue(const std::string& text, int& value) {
  return parseLevel(text, LevelScale::kFileThreshold, value);
}
// PLWRT_RECORDER's LEVEL:LINES, read for its level and for its lines.
bool recorderParts(const std::string& text, int& level, int& lines) {
  const std::size_t colon = text.rfind(':');
  long long count = 0;
  if (colon == std::string::npos ||
      !parseLevel(trimmed(text.data(), text.data() + colon), LevelScale::kLevel, level) ||
      !parseNumber(trimmed(text.data() + colon + 1, text.data() + text.size()), 1,
                   kMostRecorderLines, count))
    return false;
  lines = static_cast<int>(count);
  return true;
}
bool recorderLevelValue(const std::string& text, int& value) {
  int lines = 0;
  return recorderParts(text, value, lines);
}
bool recorderLinesValue(const std::string& text, int& value) {
  int level = 0;
  return recorderParts(text, level, value);
}
bool rotateValue(const std::string& text, int& value) {
  TimeRule rule;
  if (!TimeRule::parse(text, rule)) return false;
  value = static_cast<int>(rule.word());
  return true;
}

Settings g_settings;

// A variable that names one of two words (any case): true for `second`,
// false for `first`, unset or empty, and for a bad value after one line.
bool readChoice(const char* variable, const char* first, const char* second) {
  const char* text = variableText(variable);
  if (!text) return false;
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == second) return true;
  if (lower != first)
    reportBadValue(variable, text,
                   std::string("not ") + first + " or " + second + "; lines keep " + first);
  return false;
}

}  // namespace

namespace {

struct LevelName {
  const char* name;
  int value;
};
// The class constants' names without their prefix (TL_*/ST_*, TT_*), and
// their values as plwrtValues.h gives them.
constexpr LevelName kLevelNames[] = {{"all", PLWR_LEVEL_ALL},
                                     {"warn", PLWR_LEVEL_WARN},
                                     {"error", PLWR_LEVEL_ERROR},
                                     {"exception", PLWR_LEVEL_EXCEPTION},
                                     {"non", PLWR_LEVEL_NONE}};
constexpr LevelName kFileThresholdNames[] = {{"all", PLWR_FILE_ALL},
                                             {"under_warn", PLWR_FILE_UNDER_WARN},
                                             {"under_error", PLWR_FILE_UNDER_ERROR},
                                             {"under_exception", PLWR_FILE_UNDER_EXCEPTION},
                                             {"non", PLWR_FILE_NONE}};

// Only the input is lowered before comparing, so the table's names must be in lower case or they
// would never match.
template <std::size_t N>
bool findName(const LevelName (&names)[N], const std::string& text, int& value) {
  for (const LevelName& entry : names) {
    const std::size_t length = std::strlen(entry.name);
    if (text.size() != length) continue;
    // The cast keeps bytes above 127 from reaching tolower as negative ints, which is undefined.
    // Lengths are equal by now, so one index serves both strings.
    std::size_t i = 0;
    while (i < length && std::tolower(static_cast<unsigned char>(text[i])) == entry.name[i]) ++i;
    if (i == length) {
      value = entry.value;
      return true;
    }
  }
  return false;
}

template <std::size_t N>
std::string nameList(const LevelName (&names)[N]) {
  std::string list = "a number or ";
  for (std::size_t i = 0; i < N; ++i) list += (i ? ", " : "") + std::string(names[i].name);
  return list;
}

}  // namespace

bool parseLevel(const std::string& text, LevelScale scale, int& value) {
  long long parsed = 0;
  // The int bounds make the cast below lossless. Numbers are tried first, names only after that.
  if (parseNumber(text, INT_MIN, INT_MAX, parsed)) {
    value = static_cast<int>(parsed);
    return true;
  }
  // The scale matters because the tables share names with different values: "all" is 1000 as a
  // level but 0 as a file threshold.
  return scale == LevelScale::kLevel ? findName(kLevelNames, text, value)
                                     : findName(kFileThresholdNames, text, value);
}

std::string expectedLevel(LevelScale scale) {
  return scale == LevelScale::kLevel ? nameList(kLevelNames) : nameList(kFileThresholdNames);
}

namespace envsettings {

bool parse(const char* text, LevelScale scale, Rules& rules) {
  return parse(text, scale == LevelScale::kLevel ? &levelValue : &fileThresholdValue, rules);
}

bool parse(const char* text, ValueParser parser, Rules& rules) {
  rules = Rules();
  if (!text) return true;
  const char* p = text;
  while (blank(*p)) ++p;
  if (*p == '\0') return true;
  while (true) {
    const char* end = p;
    while (*end != '\0' && *end != ',') ++end;
    const char* equals = p;
    while (equals < end && *equals != '=') ++equals;
    std::string name = "*";
    std::string level;
    if (equals == end) {
      level = trimmed(p, end);
    } else {
      name = trimmed(p, equals);
      level = trimmed(equals + 1, end);
      if (name != "*" && !validTraceName(name.c_str())) return false;
    }
    int value = 0;
    if (!parser(level, value)) return false;
    if (name == "*") {
      if (rules.hasEvery) return false;
      rules.hasEvery = true;
      rules.every = value;
    } else if (!rules.byName.emplace(std::move(name), value).second) {
      return false;
    }
    if (*end == '\0') return true;
    p = end + 1;
  }
}

bool lookup(const Rules& rules, const std::string& name, int& value) {
  const auto own = rules.byName.find(name);
  if (own != rules.byName.end()) {
    value = own->second;
    return true;
  }
  if (!rules.hasEvery) return false;
  value = rules.every;
  return true;
}

}  // namespace envsettings

namespace {

// The per-trace variables' last values and rules, made at the first trace
// and freed when the runtime ends with no trace left (releaseSettingCaches),
// so that an unloaded runtime leaves nothing behind; a trace made after
// that, by an exit handler, makes them again.
constexpr int kPerTraceVariables = 8;
ParsedRules* g_rulesCache = nullptr;
SpinLock& rulesLock() {
  static SpinLock lock;
  return lock;
}

}  // namespace

void releaseSettingCaches() {
  std::lock_guard<SpinLock> held(rulesLock());
  delete[] g_rulesCache;
  g_rulesCache = nullptr;
}

Overrides environmentOverrides(const std::string& traceName) {
  std::lock_guard<SpinLock> held(rulesLock());
  if (!g_rulesCache) g_rulesCache = new ParsedRules[kPerTraceVariables];
  ParsedRules* const cache = g_rulesCache;
  Overrides o;
  const std::string rules = "LEVEL or name=LEVEL,...,*=LEVEL; LEVEL ";
  const std::string level = rules + expectedLevel(LevelScale::kLevel);
  readRules("PLWRT_LEVEL", &levelValue, level, cache[0], traceName, o.logLevel, o.logLevelValue);
  readRules("PLWRT_FILE_THRESHOLD", &fileThresholdValue,
            rules + expectedLevel(LevelScale::kFileThreshold), cache[1], traceName, o.fileThreshold,
            o.fileThresholdValue);
  readRules("PLWRT_SHM_THRESHOLD", &levelValue, level, cache[2], traceName, o.shmThreshold,
            o.shmThresholdValue);
  int rotate = 0;
  readRules("PLWRT_ROTATE", &rotateValue,
            "RULE or name=RULE,...,*=RULE; RULE hourly, daily, daily@HH:MM, <N>m or <N>h", cache[3],
            traceName, o.rotate, rotate);
  o.rotateWord = static_cast<std::uint32_t>(rotate);
  readRules("PLWRT_CONSOLE", &levelValue, level, cache[4], traceName, o.console, o.consoleValue);
  // PLWRT_RECORDER, read for its level and for its lines (a bad value is
  // told once), and its trigger.
  const std::string recorder = "LEVEL:LINES or name=LEVEL:LINES,...,*=LEVEL:LINES; LEVEL " +
                               expectedLevel(LevelScale::kLevel) + ", LINES 1 to " +
                               std::to_string(kMostRecorderLines);
  bool lines = false;
  readRules("PLWRT_RECORDER", &recorderLevelValue, recorder, cache[5], traceName, o.recorder,
            o.recorderLevel);
  readRules("PLWRT_RECORDER", &recorderLinesValue, recorder, cache[6], traceName, lines,
            o.recorderLines);
  o.recorder = o.recorder && lines;
  bool trigger = false;
  readRules("PLWRT_RECORDER_TRIGGER", &levelValue, level, cache[7], traceName, trigger,
            o.recorderTrigger);
  return o;
}

namespace {

// Every variable this runtime reads (a new one goes here too, or it is told
// as no setting; SettingsTest's table of good values holds each).
constexpr const char* kKnownVariables[] = {
    "PLWRT_LEVEL",       "PLWRT_FILE_THRESHOLD", "PLWRT_SHM_THRESHOLD",
    "PLWRT_FLUSH_MS",    "PLWRT_FLUSH_LEVEL",    "PLWRT_STUCK_MS",
    "PLWRT_SIGNALS",     "PLWRT_STAMP_COUNTER",  "PLWRT_TIME",
    "PLWRT_TIME_FORMAT", "PLWRT_QUIET",          "PLWRT_FILE_MODE",
    "PLWRT_FORWARD",     "PLWRT_KEEP",           "PLWRT_KEEP_DAYS",
    "PLWRT_JOURNAL_KIB", "PLWRT_RING_SCOPE",     "PLWRT_ROTATE",
    "PLWRT_CONSOLE",     "PLWRT_RECORDER",       "PLWRT_RECORDER_TRIGGER"};

// Edits (insert, delete, replace, swap of neighbours) from `a` to `b`.
std::size_t editDistance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> before(b.size() + 1), row(b.size() + 1), last(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    last.swap(before);
    before.swap(row);
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({before[j] + 1, row[j - 1] + 1, before[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        row[j] = std::min(row[j], last[j - 2] + 1);
    }
  }
  return row[b.size()];
}

// One line for each PLWRT_* variable that is no setting (a misspelling
// would otherwise be ignored without a word), naming the setting it is
// closest to when one is near.
void reportUnknownVariables() {
  for (const std::string& name : os::environmentNames("PLWRT_")) {
    const char* nearest = nullptr;
    std::size_t distance = 3;  // at most two edits away
    bool known = false;
    for (const char* setting : kKnownVariables) {
      const std::size_t d = editDistance(name, setting);
      if (d == 0) known = true;
      if (d < distance) {
        distance = d;
        nearest = setting;
      }
    }
    if (known) continue;
    const char* text = std::getenv(name.c_str());
    reportBadValue(name.c_str(), text ? text : "",
                   std::string("no such setting") +
                       (nearest ? std::string(" (did you mean ") + nearest + "?)" : ""));
  }
}

}  // namespace

const Settings& settings() { return g_settings; }

void readSettings() {
  Settings s;
  s.flushMs = static_cast<int>(readNumber("PLWRT_FLUSH_MS", 10, 60000, s.flushMs));
  if (const char* text = variableText("PLWRT_FLUSH_LEVEL")) {
    if (parseLevel(text, LevelScale::kLevel, s.flushLevel))
      s.flushLevelSet = true;
    else
      reportBadValue("PLWRT_FLUSH_LEVEL", text,
                     "not a level: " + expectedLevel(LevelScale::kLevel));
  }
  s.stuckMs = static_cast<int>(readNumber("PLWRT_STUCK_MS", 1, 60000, s.stuckMs));
  s.signals = readNumber("PLWRT_SIGNALS", 0, 1, 1) == 1;
  s.stampCounter = readNumber("PLWRT_STAMP_COUNTER", 0, 1, 1) == 1;
  s.timeForm = (readChoice("PLWRT_TIME", "local", "utc") ? lineprefix::kUtc : 0u) |
               (readChoice("PLWRT_TIME_FORMAT", "classic", "iso") ? lineprefix::kIso : 0u);
  lineprefix::setWriteForm(s.timeForm);
  // A bad PLWRT_QUIET is told at the start, not at the first failure.
  readNumber("PLWRT_QUIET", 0, 1, 0);
  // Unknown names once per process: the environment rarely changes them.
  static std::atomic<bool> looked{false};
  if (!looked.exchange(true)) {
    try {
      reportUnknownVariables();
    } catch (...) {
      // Out of memory: nothing is set by those names all the same.
    }
  }
  g_settings = s;
}

unsigned fileModeSetting() {
  const char* text = variableText("PLWRT_FILE_MODE");
  if (!text) return kDefaultFileMode;
  const std::size_t length = std::strlen(text);
  if (length > 4 || std::strspn(text, "01234567") != length) {
    reportBadValue("PLWRT_FILE_MODE", text,
                   "not an octal mode from 0 to 0777; trace files get 0640");
    return kDefaultFileMode;
  }
  const unsigned mode = static_cast<unsigned>(std::strtoul(text, nullptr, 8));
  // Both owner bits must be present: 0440 & 0600 is 0400 and is refused, while 0640 & 0600 is 0600
  // and passes.
  if ((mode & 0600) != 0600) {
    reportBadValue("PLWRT_FILE_MODE", text,
                   "the owner could not read and write its trace files; they get 0640");
    return kDefaultFileMode;
  }
  return mode;
}

bool noColourSetting() { return variableText("NO_COLOR") != nullptr; }

std::string forwardSetting() {
  const char* text = std::getenv("PLWRT_FORWARD");
  // A std::string must not be built from null, so unset becomes empty and callers cannot tell the
  // two apart.
  return text ? text : "";
}

RetentionSettings readRetentionSettings() {
  RetentionSettings s;
  // The fallback 0 lies outside the accepted range, so it can only mean no limit; a written "0" is
  // reported as bad, then has the same effect.
  s.keep = static_cast<long>(readNumber("PLWRT_KEEP", 1, 1000000, 0));
  s.days = static_cast<long>(readNumber("PLWRT_KEEP_DAYS", 1, 100000, 0));
  return s;
}

namespace {
// The scope as read, in static storage: reading it allocates nothing.
struct RingScope {
  char text[33] = {0};
};
RingScope readRingScope() {
  RingScope scope;
  const char* text = variableText("PLWRT_RING_SCOPE");
  if (!text) return scope;
  const std::size_t length = std::strlen(text);
  if (length > sizeof scope.text - 1 ||
      std::strspn(text, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-") !=
          length) {
    reportBadValue("PLWRT_RING_SCOPE", text,
                   "not 1 to 32 characters of A-Z a-z 0-9 _ -; rings get no scope");
    return scope;
  }
  std::memcpy(scope.text, text, length);
  return scope;
}
}  // namespace

const char* ringScopeSetting() {
  static const RingScope scope = readRingScope();
  return scope.text;
}

std::uint32_t journalKiB() {
  return static_cast<std::uint32_t>(
      readNumber("PLWRT_JOURNAL_KIB", 64, 1048576, kDefaultJournalKiB));
}

}  // namespace plwrt
