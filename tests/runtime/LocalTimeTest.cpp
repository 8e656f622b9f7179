// Local time from the runtime's zone table against the C library's own
// conversion, over a year with two changes of offset, as the writer thread
// renews the table while time passes. A process of its own: the table is
// built once per process, here under a zone with daylight saving time.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "os/Os.h"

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
