// Settings.cpp - trace settings from the environment.
#include "env/Settings.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "format/Names.h"

namespace plwrt {

namespace envsettings {

namespace {

// Only space and tab count as blank; a newline inside an entry stays and makes the name or the
// number invalid.
bool blank(char c) { return c == ' ' || c == '\t'; }

// `text` [begin, end) without the blanks around it.
std::string trimmed(const char* begin, const char* end) {
  while (begin < end && blank(*begin)) ++begin;
  while (end > begin && blank(end[-1])) --end;
  // A range of blanks alone shrinks to an empty string, which parse() then refuses, as a name and
  // as a value.
  return std::string(begin, end);
}

bool parseInt(const std::string& text, int& value) {
  if (text.empty()) return false;
  std::size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
  if (i == text.size()) return false;
  // Checked before the conversion because strtoll stops silently at the first character it cannot
  // use: "12x" would read as 12.
  for (std::size_t j = i; j < text.size(); ++j)
    if (text[j] < '0' || text[j] > '9') return false;
  errno = 0;
  const long long parsed = std::strtoll(text.c_str(), nullptr, 10);
  // ERANGE catches text too long for long long, the bounds catch what fits there but not in an
  // int, such as 3000000000.
  if (errno == ERANGE || parsed < INT_MIN || parsed > INT_MAX) return false;
  value = static_cast<int>(parsed);
  return true;
}

}  // namespace

// On false, `rules` may still hold the entries read before the bad one, so a caller must not use
// them; readVariable returns without a lookup.
bool parse(const char* text, std::vector<Rule>& rules) {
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
      // A bare value is stored as a "*" rule, so "20,*=5" names "*" twice and is refused below.
      rule.name = "*";
      value = trimmed(p, end);
    } else {
      rule.name = trimmed(p, equals);
      value = trimmed(equals + 1, end);
      if (rule.name != "*" && !validTraceName(rule.name.c_str())) return false;
    }
    if (!parseInt(value, rule.value)) return false;
    for (const Rule& other : rules)
      if (other.name == rule.name) return false;
    rules.push_back(rule);
    if (*end == '\0') return true;
    // After a trailing comma p stands on the terminator; the next round reads an empty entry and
    // fails, so "a=1," is malformed.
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
    // Only remembered, not returned: the trace's own entry may come later. In "*=20,orders=1000",
    // orders gets 1000.
    if (rule.name == "*") every = &rule;
  }
  if (!every) return false;
  value = every->value;
  return true;
}

}  // namespace envsettings

namespace {

// Reads `variable` for `traceName` into `set` and `value`. A malformed value
// is reported once per process (`reported`) and sets nothing.
void readVariable(const char* variable, const std::string& traceName, std::atomic<bool>& reported,
                  bool& set, int& value) {
  const char* text = std::getenv(variable);
  std::vector<envsettings::Rule> rules;
  if (!envsettings::parse(text, rules)) {
    // exchange lets exactly one caller see false, so traces opened at the same time on several
    // threads print one line.
    if (!reported.exchange(true))
      std::fprintf(stderr,
                   "plwrt: %s=\"%s\" is malformed and ignored (expected a number, or "
                   "name=number,...,*=number)\n",
                   variable, text);
    return;
  }
  // Without a matching rule `set` becomes false and `value` keeps what it held.
  set = envsettings::lookup(rules, traceName, value);
}

// One flag per variable, shared by all traces, so that a bad variable does not hide the report of
// another.
std::atomic<bool> g_levelReported{false};
std::atomic<bool> g_fileReported{false};
std::atomic<bool> g_shmReported{false};

}  // namespace

Overrides environmentOverrides(const std::string& traceName) {
  Overrides o;
  readVariable("PLWRT_LEVEL", traceName, g_levelReported, o.logLevel, o.logLevelValue);
  readVariable("PLWRT_FILE_THRESHOLD", traceName, g_fileReported, o.fileThreshold,
               o.fileThresholdValue);
  readVariable("PLWRT_SHM_THRESHOLD", traceName, g_shmReported, o.shmThreshold,
               o.shmThresholdValue);
  return o;
}

std::uint32_t journalKiB() {
  static std::atomic<bool> reported{false};
  const char* text = std::getenv("PLWRT_JOURNAL_KIB");
  if (!text || !*text) return 8192;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  // `end != text` refuses text without a number. An overflowing number comes back from strtoll as
  // the largest or smallest long long, which the range refuses without a look at errno.
  if (end != text && *end == 0 && value >= 64 && value <= 1048576)
    return static_cast<std::uint32_t>(value);
  if (!reported.exchange(true))
    std::fprintf(stderr,
                 "plwrt: PLWRT_JOURNAL_KIB=\"%.40s\" is malformed and ignored (expected a whole "
                 "number of KiB from 64 to 1048576)\n",
                 text);
  return 8192;
}

}  // namespace plwrt
