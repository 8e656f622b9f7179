// TimeRule.cpp - PLWRT_ROTATE's text and its word.
#include "env/TimeRule.h"

namespace plwrt {

namespace {

// Digits of `text` from `at` to `end` as a number; false when empty or not
// all digits (or more than six of them).
bool digits(const std::string& text, std::size_t at, std::size_t end, std::uint32_t& value) {
  // The cap of six digits keeps the value at or below 999999, so the multiplication by 60 in
  // TimeRule::parse cannot wrap a 32-bit number.
  if (at >= end || end - at > 6) return false;
  value = 0;
  for (std::size_t i = at; i < end; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(text[i] - '0');
  }
  return true;
}

}  // namespace

// Fills a local rule and copies it to `out` only at the end, so a refused text leaves the caller's
// rule as it was.
bool TimeRule::parse(const std::string& text, TimeRule& out) {
  TimeRule rule;
  if (text == "hourly") {
    rule.kind = kEvery;
    rule.minutes = 60;
  } else if (text == "daily") {
    rule.kind = kDaily;
    rule.minutes = 0;
  } else if (text.compare(0, 6, "daily@") == 0) {
    // "daily@HH:MM"
    std::uint32_t hour = 0;
    std::uint32_t minute = 0;
    // The size is tested first, which keeps text[8] and both digit ranges inside the string.
    // "daily@06:30" gives 6 * 60 + 30 = 390.
    if (text.size() != 11 || text[8] != ':' || !digits(text, 6, 8, hour) ||
        !digits(text, 9, 11, minute) || hour > 23 || minute > 59)
      return false;
    rule.kind = kDaily;
    rule.minutes = hour * 60 + minute;
  } else {
    if (text.size() < 2) return false;
    const char unit = text.back();
    std::uint32_t count = 0;
    if ((unit != 'm' && unit != 'h') || !digits(text, 0, text.size() - 1, count)) return false;
    const std::uint32_t minutes = unit == 'h' ? count * 60 : count;
    // The limit applies after conversion to minutes: "24h" gives 1440 and passes, "25h" gives 1500
    // and fails.
    if (count == 0 || minutes > 1440) return false;
    rule.kind = kEvery;
    rule.minutes = minutes;
  }
  out = rule;
  return true;
}

bool TimeRule::fromWord(std::uint32_t word, TimeRule& out) {
  const std::uint32_t kind = word >> 16;
  const std::uint32_t minutes = word & 0xffff;
  if (kind == kNone && minutes == 0) {
    out = TimeRule();
    return true;
  }
  // A daily rule may have minute 0 (midnight), an interval may not. Word 131462 is 2 << 16 | 390,
  // daily at 06:30.
  if ((kind == kEvery && minutes >= 1 && minutes <= 1440) || (kind == kDaily && minutes < 1440)) {
    out.kind = static_cast<Kind>(kind);
    out.minutes = minutes;
    return true;
  }
  return false;
}

}  // namespace plwrt
