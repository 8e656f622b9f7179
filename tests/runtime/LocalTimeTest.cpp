// Local time from the runtime's zone table against the C library's own
// conversion, over a year with two changes of offset, as the writer thread
// renews the table while time passes; the writer's line prefix built on it. A process of its own:
// the table is built once per process, here under a zone with daylight saving time.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "os/Os.h"
#include "store/PrefixWriter.h"

namespace {

std::string text(const plwrt::os::Civil& c) {
  char out[40];
  std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour,
                c.minute, c.second);
  return out;
}

TEST(LocalTime, MatchesTheCLibraryAcrossChangesOfOffset) {
#if !defined(_WIN32)
  // Central European rules: +1, +2 from the last Sunday of March 01:00 UTC
  // to the last Sunday of October 01:00 UTC.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
#endif
  const std::int64_t start = 1767225617;  // 2026-01-01 00:00:17 UTC
  int compared = 0;
  for (std::int64_t t = start; t < start + 400 * 86400; t += 3600) {
    plwrt::os::refreshLocalTime(t);
    // The hour itself, the seconds around it, and 20 s before it: just
    // before a change the table was renewed at, as a stamp taken before the
    // renewal and formatted after it.
    for (const std::int64_t at : {t - 20, t - 1, t, t + 1, t + 1799}) {
      plwrt::os::Civil expected;
      ASSERT_TRUE(plwrt::os::systemLocalTime(at, expected));
      ASSERT_EQ(text(expected), text(plwrt::os::localTime(at))) << "at " << at;
      ++compared;
    }
  }
  EXPECT_GT(compared, 9000);
}

TEST(LocalTime, DaysFromCivilCountsFromTheEpoch) {
  EXPECT_EQ(0, plwrt::daysFromCivil(1970, 1, 1));
  EXPECT_EQ(-1, plwrt::daysFromCivil(1969, 12, 31));
  EXPECT_EQ(20454, plwrt::daysFromCivil(2026, 1, 1));
  EXPECT_EQ(11016, plwrt::daysFromCivil(2000, 2, 29));
}

}  // namespace

// The writer's prefix keeps the date text of the last second and the ids'
// text of a few threads by thread id: threads that share a slot, a new
// process id (a forked child's journal) and levels off the table must each
// give the prefix the plain formatting gives.
TEST(LocalTime, TheWritersPrefixMatchesPlainFormattingAcrossItsCaches) {
  struct Case {
    std::uint64_t pid;
    std::uint64_t stamp;  // microseconds
    std::uint64_t tid;
    int level;
  };
  const std::uint64_t second = 1767225617;
  const Case cases[] = {
      {4242, second * 1000000 + 7, 0, 0},
      {4242, second * 1000000 + 999999, 17, 1000},  // 17 shares 0's slot
      {4242, second * 1000000 + 999999, 0, 20},
      {4242, (second + 1) * 1000000, 17, -5},  // the next second
      {4242, (second + 1) * 1000000 + 100, 18446744073709551615ull, 2147483647},
      {4242, (second + 86400) * 1000000 + 123456, 1, -2147483647 - 1},
      {77, (second + 86400) * 1000000 + 123457, 1, 1024},  // a new pid, same tid
      {77, (second + 86400) * 1000000 + 123458, 17, 999},
  };
  plwrt::os::refreshLocalTime(static_cast<std::int64_t>(second));
  plwrt::PrefixWriter prefix;
  for (const Case& c : cases) {
    if (c.pid != prefix.pid()) prefix.setPid(c.pid);
    char out[128];
    const std::size_t length = prefix.length(c.tid, c.level);
    const char* end = prefix.write(out, c.stamp, c.tid, c.level);
    char expected[128];
    const int n = std::snprintf(
        expected, sizeof expected, "%s.%06u %llu %llu %d ",
        text(plwrt::os::localTime(static_cast<std::int64_t>(c.stamp / 1000000))).c_str(),
        static_cast<unsigned>(c.stamp % 1000000), static_cast<unsigned long long>(c.pid),
        static_cast<unsigned long long>(c.tid), c.level);
    EXPECT_EQ(std::string(expected, static_cast<std::size_t>(n)),
              std::string(out, static_cast<std::size_t>(end - out)));
    EXPECT_EQ(static_cast<std::size_t>(n), length);
  }
}
