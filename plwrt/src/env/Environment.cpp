// Environment.cpp - every PLWRT_* variable, read and checked in one place.
#include "env/Environment.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "env/Reporter.h"
#include "env/Variables.h"
#include "format/Names.h"
#include "plwrtValues.h"

namespace plwrt {

namespace {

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

// A per-trace variable for `traceName` into `set` and `value`.
void readRules(const char* variable, LevelScale scale, const std::string& traceName, bool& set,
               int& value) {
  const char* text = std::getenv(variable);
  std::vector<envsettings::Rule> rules;
  if (!envsettings::parse(text, scale, rules)) {
    reportBadValue(
        variable, text,
        "malformed (want LEVEL or name=LEVEL,...,*=LEVEL; LEVEL " + expectedLevel(scale) + ")");
    return;
  }
  set = envsettings::lookup(rules, traceName, value);
}

Settings g_settings;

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

template <std::size_t N>
bool findName(const LevelName (&names)[N], const std::string& text, int& value) {
  for (const LevelName& entry : names) {
    const std::size_t length = std::strlen(entry.name);
    if (text.size() != length) continue;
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
  if (parseNumber(text, INT_MIN, INT_MAX, parsed)) {
    value = static_cast<int>(parsed);
    return true;
  }
  return scale == LevelScale::kLevel ? findName(kLevelNames, text, value)
                                     : findName(kFileThresholdNames, text, value);
}

std::string expectedLevel(LevelScale scale) {
  return scale == LevelScale::kLevel ? nameList(kLevelNames) : nameList(kFileThresholdNames);
}

namespace envsettings {

bool parse(const char* text, LevelScale scale, std::vector<Rule>& rules) {
  rules.clear();
  if (!text) return true;
  const char* p = text;
  while (blank(*p)) ++p;
  if (*p == '\0') return true;
  while (true) {
    const char* end = p;
    while (*end != '\0' && *end != ',') ++end;
    const char* equals = p;
    while (equals < end && *equals != '=') ++equals;
    Rule rule;
    std::string value;
    if (equals == end) {
      rule.name = "*";
      value = trimmed(p, end);
    } else {
      rule.name = trimmed(p, equals);
      value = trimmed(equals + 1, end);
      if (rule.name != "*" && !validTraceName(rule.name.c_str())) return false;
    }
    if (!parseLevel(value, scale, rule.value)) return false;
    for (const Rule& other : rules)
      if (other.name == rule.name) return false;
    rules.push_back(rule);
    if (*end == '\0') return true;
    p = end + 1;
  }
}

bool lookup(const std::vector<Rule>& rules, const std::string& name, int& value) {
  const Rule* every = nullptr;
  for (const Rule& rule : rules) {
    if (rule.name == name) {
      value = rule.value;
      return true;
    }
    if (rule.name == "*") every = &rule;
  }
  if (!every) return false;
  value = every->value;
  return true;
}

}  // namespace envsettings

Overrides environmentOverrides(const std::string& traceName) {
  Overrides o;
  readRules("PLWRT_LEVEL", LevelScale::kLevel, traceName, o.logLevel, o.logLevelValue);
  readRules("PLWRT_FILE_THRESHOLD", LevelScale::kFileThreshold, traceName, o.fileThreshold,
            o.fileThresholdValue);
  readRules("PLWRT_SHM_THRESHOLD", LevelScale::kLevel, traceName, o.shmThreshold,
            o.shmThresholdValue);
  return o;
}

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
  s.signals = readNumber("PLWRT_SIGNALS", 0, 1, 1) == 1;
  s.stampCounter = readNumber("PLWRT_STAMP_COUNTER", 0, 1, 1) == 1;
  // A bad PLWRT_QUIET is told at the start, not at the first failure.
  readNumber("PLWRT_QUIET", 0, 1, 0);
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
  if ((mode & 0600) != 0600) {
    reportBadValue("PLWRT_FILE_MODE", text,
                   "the owner could not read and write its trace files; they get 0640");
    return kDefaultFileMode;
  }
  return mode;
}

std::string forwardSetting() {
  const char* text = std::getenv("PLWRT_FORWARD");
  return text ? text : "";
}

RetentionSettings readRetentionSettings() {
  RetentionSettings s;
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
