// Rotation by the clock (PLWRT_ROTATE) beside rotation by size: the rule's
// texts, its boundaries around each line's own stamp (stepped back, stepped
// forward, a gap with no line), and a journal drained into files by the
// stamps it holds, written in UTC so that no test depends on the zone.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "TraceFiles.h"
#include "env/TimeRule.h"
#include "format/LinePrefix.h"
#include "store/Journal.h"
#include "store/Rotation.h"
#include "store/TraceFile.h"

namespace {

using plwrt::Rotation;
using plwrt::TimeRule;

// Microseconds since 1970 UTC of 2027-01-04 at `hh:mm:ss`.
std::uint64_t at(int hh, int mm, int ss, int day = 0) {
  const std::int64_t jan4 = 1798934400;  // 2027-01-04T00:00:00Z
  return static_cast<std::uint64_t>(jan4 + day * 86400 + hh * 3600 + mm * 60 + ss) * 1000000u;
}

TEST(TimeRule, ReadsEachFormAndRefusesTheRest) {
  struct Case {
    const char* text;
    bool ok;
    TimeRule::Kind kind = TimeRule::kNone;
    std::uint32_t minutes = 0;
  };
  const Case cases[] = {
      {"hourly", true, TimeRule::kEvery, 60},
      {"daily", true, TimeRule::kDaily, 0},
      {"daily@06:30", true, TimeRule::kDaily, 390},
      {"daily@23:59", true, TimeRule::kDaily, 1439},
      {"15m", true, TimeRule::kEvery, 15},
      {"6h", true, TimeRule::kEvery, 360},
      {"24h", true, TimeRule::kEvery, 1440},
      {"1440m", true, TimeRule::kEvery, 1440},
      {"0m", false, TimeRule::kNone, 0},
      {"25h", false, TimeRule::kNone, 0},
      {"1441m", false, TimeRule::kNone, 0},
      {"daily@24:00", false, TimeRule::kNone, 0},
      {"daily@6:30", false, TimeRule::kNone, 0},
      {"daily@06:60", false, TimeRule::kNone, 0},
      {"Hourly", false, TimeRule::kNone, 0},
      {"15", false, TimeRule::kNone, 0},
      {"m", false, TimeRule::kNone, 0},
      {"-5m", false, TimeRule::kNone, 0},
      {"", false, TimeRule::kNone, 0},
      {"weekly", false, TimeRule::kNone, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TimeRule rule;
    ASSERT_EQ(c.ok, TimeRule::parse(c.text, rule));
    if (!c.ok) continue;
    EXPECT_EQ(c.kind, rule.kind);
    EXPECT_EQ(c.minutes, rule.minutes);
    // Its word, as a journal keeps it, gives it back.
    TimeRule back;
    ASSERT_TRUE(TimeRule::fromWord(rule.word(), back));
    EXPECT_EQ(rule.kind, back.kind);
    EXPECT_EQ(rule.minutes, back.minutes);
  }
  // A damaged word is refused; 0 is no rule.
  TimeRule rule;
  for (const std::uint32_t word : {3u << 16, 1u << 16, (1u << 16) | 1441, (2u << 16) | 1440, 7u})
    EXPECT_FALSE(TimeRule::fromWord(word, rule)) << word;
  ASSERT_TRUE(TimeRule::fromWord(0, rule));
  EXPECT_EQ(TimeRule::kNone, rule.kind);
}

// Lines one after another into one trace: each row says whether the line
// starts a new file.
TEST(Rotation, EachLinesOwnStampDecidesOnceAtEachBoundary) {
  struct Line {
    std::uint64_t stamp;
    bool starts;
  };
  struct Case {
    const char* name;
    const char* rule;
    std::vector<Line> lines;
  };
  const Case cases[] = {
      {"hourly at the boundary",
       "hourly",
       {{at(10, 59, 58), false},
        {at(10, 59, 59) + 999999, false},
        {at(11, 0, 0), true},
        {at(11, 30, 0), false},
        {at(12, 0, 0), true}}},
      {"a clock stepped back rotates no second time",
       "hourly",
       {{at(10, 59, 0), false},
        {at(11, 0, 1), true},
        {at(10, 30, 0), false},
        {at(11, 0, 5), false},
        {at(11, 59, 59), false},
        {at(12, 0, 0), true}}},
      {"a clock stepped forward rotates once",
       "hourly",
       {{at(11, 10, 0), false},
        {at(15, 20, 0), true},
        {at(15, 40, 0), false},
        {at(16, 0, 0), true}}},
      {"hours with no line make no file",
       "hourly",
       {{at(9, 0, 0), false}, {at(13, 5, 0), true}, {at(13, 6, 0), false}}},
      {"daily at a time",
       "daily@06:30",
       {{at(6, 29, 59), false},
        {at(6, 30, 0), true},
        {at(23, 0, 0), false},
        {at(6, 29, 0, 1), false},
        {at(6, 30, 0, 1), true}}},
      {"daily at midnight",
       "daily",
       {{at(23, 59, 59), false}, {at(0, 0, 0, 1), true}, {at(12, 0, 0, 1), false}}},
      {"an interval counted from midnight",
       "15m",
       {{at(10, 7, 0), false},
        {at(10, 14, 59), false},
        {at(10, 15, 0), true},
        {at(10, 29, 0), false},
        {at(10, 45, 0), true}}},
      {"an interval that does not divide the day ends at midnight",
       "7h",
       {{at(20, 0, 0), false},
        {at(21, 0, 0), true},
        {at(23, 59, 0), false},
        {at(0, 0, 0, 1), true},
        {at(6, 59, 0, 1), false},
        {at(7, 0, 0, 1), true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimeRule time;
    ASSERT_TRUE(TimeRule::parse(c.rule, time));
    const Rotation rule(0, time);
    std::uint64_t boundary = 0;
    std::uint64_t fileBytes = 0;
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      const bool starts = rule.startsNewFile(fileBytes, 50, c.lines[i].stamp, true, boundary);
      EXPECT_EQ(c.lines[i].starts, starts) << "line " << i;
      fileBytes = starts ? 50 : fileBytes + 50;
    }
  }
}

TEST(Rotation, SizeAndClockWhicheverComesFirstAndAnEmptyFileNeverRotates) {
  TimeRule hourly;
  ASSERT_TRUE(TimeRule::parse("hourly", hourly));
  const Rotation rule(100, hourly);
  std::uint64_t boundary = 0;
  EXPECT_FALSE(rule.startsNewFile(0, 60, at(10, 0, 0), true, boundary));
  EXPECT_TRUE(rule.startsNewFile(60, 60, at(10, 1, 0), true, boundary));  // by size
  EXPECT_TRUE(rule.startsNewFile(60, 10, at(11, 0, 0), true, boundary));  // by the clock
  // A file with nothing in it yet takes the line that crosses a boundary;
  // the boundary moves on all the same.
  EXPECT_FALSE(rule.startsNewFile(0, 10, at(12, 0, 0), true, boundary));
  EXPECT_FALSE(rule.startsNewFile(10, 10, at(12, 30, 0), true, boundary));
  EXPECT_TRUE(rule.startsNewFile(20, 10, at(13, 0, 0), true, boundary));
  // Without a rule of time, only the size counts.
  std::uint64_t none = 0;
  EXPECT_FALSE(Rotation(0).startsNewFile(1000, 10, at(13, 0, 0), true, none));
  EXPECT_EQ(0u, none);
}

// Records put with chosen stamps and drained as the writer does: the files
// split where the stamps cross the boundaries, every line in one of them.
TEST(Rotation, AJournalIsDrainedIntoAFileForEachPeriod) {
  tracefiles::TempFolder folder;
  plwrt::lineprefix::setWriteForm(plwrt::lineprefix::kUtc);
  plwrt::TraceFile file;
  file.folder = folder.path() + "/";
  file.name = "clocked";
  file.pid = 4242;
  file.start = plwrt::os::Civil{2027, 1, 4, 10, 0, 0};
  ASSERT_TRUE(TimeRule::parse("hourly", file.rotateTime));
  plwrt::Journal journal;
  ASSERT_EQ(0, journal.create(file, 64 * 1024));
  const std::uint64_t stamps[] = {at(10, 15, 0), at(10, 59, 59), at(11, 0, 0), at(11, 20, 0),
                                  at(14, 0, 1),  at(14, 2, 0),   at(14, 3, 0)};
  for (std::size_t i = 0; i < sizeof stamps / sizeof stamps[0]; ++i) {
    std::uint64_t chosen = stamps[i];
    const plwrt::Journal::StampSource clock{
        [](void* context) { return *static_cast<std::uint64_t*>(context); }, &chosen};
    bool wake = false;
    std::uint64_t stamp = 0;
    const std::string text = "line " + std::to_string(i);
    ASSERT_EQ(plwrt::Journal::kPlaced,
              journal.put(clock, 7, 1000, text.c_str(), text.size(), 0, wake, stamp));
  }
  std::vector<char> buffer(plwrt::journal::kBufferBytes);
  ASSERT_EQ(0, journal.drain(file, buffer.data(), buffer.size(), plwrt::journal::Pass::final));
  file.close();
  journal.close(plwrt::journal::OnClose::removeFile);
  plwrt::lineprefix::setWriteForm(plwrt::lineprefix::kClassicLocal);
  std::vector<std::vector<std::string>> files;
  for (const std::string& entry : tracefiles::entries(folder.path())) {
    files.emplace_back();
    std::ifstream in(folder.path() + "/" + entry);
    for (std::string line; std::getline(in, line);)
      files.back().push_back(tracefiles::lineText(line));
  }
  const std::vector<std::vector<std::string>> expected = {
      {"line 0", "line 1"}, {"line 2", "line 3"}, {"line 4", "line 5", "line 6"}};
  EXPECT_EQ(expected, files);
}

}  // namespace
