// TimeRule.h - how often a trace's files start by the clock (PLWRT_ROTATE):
// its text, as the environment gives it, and its one word, as a journal's
// header keeps it. store/Rotation.h applies it to the lines.
#ifndef PLWRT_TIME_RULE_H
#define PLWRT_TIME_RULE_H

#include <cstdint>
#include <string>

namespace plwrt {

// How often files start by the clock.
struct TimeRule {
  enum Kind : std::uint32_t { kNone = 0, kEvery = 1, kDaily = 2 };
  Kind kind = kNone;
  // kEvery: the interval in minutes, 1 to 1440, its boundaries counted from
  // each midnight (an interval that does not divide the day ends its last
  // file of the day at midnight). kDaily: the minute of the day, 0 to 1439.
  std::uint32_t minutes = 0;

  // "hourly", "daily", "daily@HH:MM", or an interval "<N>m" (1 to 1440) or
  // "<N>h" (1 to 24); false when `text` is none of them.
  static bool parse(const std::string& text, TimeRule& out);
  // As one word (the journal's header keeps it; 0 = none), and back: false
  // for a word no rule gives.
  std::uint32_t word() const { return kind == kNone ? 0 : kind << 16 | minutes; }
  static bool fromWord(std::uint32_t word, TimeRule& out);
};

}  // namespace plwrt

#endif  // PLWRT_TIME_RULE_H
