// The stamp clock of trace lines: close to the real-time clock and never
// backwards for a thread, on the time stamp counter and without it, through
// renewals, stale calibrations and forks; and steps of the clock, through the
// stamp clock's seam, as a trace file shows them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <set>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "output/LineFormat.h"
#include "core/Registry.h"
#include "os/Os.h"
#include "TraceFiles.h"
#include "plwrt.h"

namespace {

using plwrt::os::realTimeNanos;

// A stamp may lie this far from the real-time clock read around it.
constexpr std::int64_t kToleranceMicros = 10;

struct Drift {
  std::int64_t worst = 0;  // microseconds outside the clock reads around a stamp
  int backwards = 0;
  int reads = 0;
};

// Stamps of the calling thread for `millis`, the calibration renewed every
// `renewMs` (0: never, so that reads find it stale and renew it).
void readFor(int millis, int renewMs, Drift& drift) {
  plwrt::ThreadState& thread = plwrt::threadState();
  std::uint64_t last = 0;
  const std::int64_t start = realTimeNanos();
  std::int64_t renewed = start;
  for (;;) {
    const std::int64_t before = realTimeNanos();
    if (before - start > static_cast<std::int64_t>(millis) * 1000000) break;
    if (renewMs > 0 && before - renewed > static_cast<std::int64_t>(renewMs) * 1000000) {
      plwrt::os::refreshStampClock();
      renewed = before;
    }
    const std::uint64_t stamp = plwrt::takeStamp(thread, 0);
    const std::int64_t after = realTimeNanos();
    const std::int64_t s = static_cast<std::int64_t>(stamp);
    std::int64_t off = 0;
    if (s < before / 1000) off = before / 1000 - s;
    if (s > after / 1000 + 1) off = s - after / 1000 - 1;
    if (off > drift.worst) drift.worst = off;
    if (stamp < last) ++drift.backwards;
    last = stamp;
    ++drift.reads;
  }
}

TEST(StampClock, StaysWithTheRealTimeClockAndNeverGoesBackForAThread) {
  plwrt::Registry::instance();
  struct Case {
    const char* name;
    bool counterOff;
    int renewMs;
  };
  const Case cases[] = {
      {"counter, renewed as the writer does", false, 5},
      {"counter, renewed by stale reads", false, 0},
      {"real-time clock alone", true, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plwrt::os::setStampCounterOff(c.counterOff);
    plwrt::os::refreshStampClock();
    Drift drift;
    readFor(300, c.renewMs, drift);
    EXPECT_LE(drift.worst, kToleranceMicros);
    EXPECT_EQ(0, drift.backwards);
    EXPECT_GT(drift.reads, 1000);
    if (c.counterOff) {
      EXPECT_FALSE(plwrt::os::stampClockUsesCounter());
    } else if (plwrt::os::stampCounterUsable()) {
      EXPECT_TRUE(plwrt::os::stampClockUsesCounter());
    }
  }
  plwrt::os::setStampCounterOff(false);
}

TEST(StampClock, ThreadsReadWhileTheCalibrationIsRenewed) {
  plwrt::os::refreshStampClock();
  std::atomic<bool> stop{false};
  std::thread renewer([&] {
    while (!stop.load()) plwrt::os::refreshStampClock();
  });
  Drift drifts[4];
  std::thread readers[4];
  for (int t = 0; t < 4; ++t) readers[t] = std::thread([&, t] { readFor(200, 0, drifts[t]); });
  for (std::thread& r : readers) r.join();
  stop = true;
  renewer.join();
  for (const Drift& d : drifts) {
    EXPECT_LE(d.worst, kToleranceMicros);
    EXPECT_EQ(0, d.backwards);
  }
}

// The clock steps (the seam's step) while four threads put: a step back is
// followed, and marked with one line in the file, the stamps never going
// backwards on either side of it; a step back within the tolerance is
// lifted, and a step forward followed, neither marked.
TEST(StampClock, AStepOfTheClockBackIsFollowedAndMarkedOnceInTheFile) {
  struct Case {
    const char* name;
    bool counterOff;
    std::int64_t stepMs;
    bool marked;
  };
  const Case cases[] = {
      {"back an hour", false, -3600000, true},
      {"back an hour without the counter", true, -3600000, true},
      {"back half a second", false, -500, false},
      {"forward an hour", false, 3600000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const tracefiles::TempFolder folder;
    tracefiles::setVariable("PLWRT_STAMP_COUNTER", c.counterOff ? "0" : nullptr);
    PlwrHandle h = 0;
    PlwrInitRecord r;
    r.text1 = "stepped";
    r.number1 = 0;
    r.number2 = 0;
    ASSERT_EQ(1, PLWR_CreateInstance(&h, &r, folder.path().c_str()));
    tracefiles::setVariable("PLWRT_STAMP_COUNTER", nullptr);
    if (c.counterOff) {
      EXPECT_FALSE(plwrt::os::stampClockUsesCounter());
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        // A line every 50 us at most (a sleep that short may not sleep).
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; !stop.load(); ++i) {
          PLWR_PutInstanceWithId(h, 1000, 0, "line");
          while (std::chrono::steady_clock::now() < start + std::chrono::microseconds(50 * i))
            std::this_thread::yield();
        }
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    plwrt::os::stepStampClock(c.stepMs * 1000000);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    stop = true;
    for (std::thread& thread : threads) thread.join();
    ASSERT_EQ(1, PLWR_DeleteInstance(h));
    plwrt::os::stepStampClock(-c.stepMs * 1000000);
    const std::vector<std::string> lines = tracefiles::traceLines(folder.path(), "stepped");
    ASSERT_GT(lines.size(), 100u);
    // The date and time text of a line ("YYYY-MM-DD HH:MM:SS.micros") sorts
    // as its stamp; a mark starts a new side.
    int marks = 0;
    std::string last;
    std::string mark;
    for (const std::string& line : lines) {
      const std::string stamp = line.substr(0, 26);
      const std::string text = tracefiles::lineText(line);
      if (text.compare(0, 30, "plwrt: the clock went back by ") == 0) {
        ++marks;
        mark = text;
        last = stamp;
        continue;
      }
      EXPECT_LE(last, stamp) << "backwards: " << line;
      last = stamp;
    }
    EXPECT_EQ(c.marked ? 1 : 0, marks) << mark;
    const std::string first = lines.front().substr(0, 26);
    if (c.marked) {
      EXPECT_EQ(0u, mark.find("plwrt: the clock went back by 3")) << mark;
      EXPECT_GT(first, last);  // the stamps followed the clock back
      // The stamps of the lines after the mark did not stand still: four
      // threads may share a microsecond, and a busy machine may run them
      // seldom, but a lifted clock would give them all one stamp.
      std::size_t at = 0;
      while (at < lines.size() && tracefiles::lineText(lines[at]) != mark) ++at;
      ASSERT_LT(at + 10, lines.size());
      std::set<std::string> distinct;
      for (std::size_t i = at + 1; i < lines.size(); ++i) distinct.insert(lines[i].substr(0, 26));
      EXPECT_GE(distinct.size() * 10, lines.size() - at - 1);
    } else {
      EXPECT_LT(first, last);
    }
  }
}

#if !defined(_WIN32)
TEST(StampClock, AForkedChildKeepsAWorkingClockWhenForkedInMidRenewal) {
  plwrt::Registry::instance();  // its fork handlers
  plwrt::os::refreshStampClock();
  // A thread of the C library's own, which leaves no heap block behind in
  // the child for valgrind to count.
  static std::atomic<bool> stop{false};
  pthread_t renewer;
  ASSERT_EQ(0, pthread_create(
                   &renewer, nullptr,
                   [](void*) -> void* {
                     while (!stop.load()) plwrt::os::refreshStampClock();
                     return nullptr;
                   },
                   nullptr));
  for (int round = 0; round < 30; ++round) {
    const pid_t child = fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
      // The writer thread renews the child's calibration too, on its passes.
      Drift drift;
      readFor(20, 2, drift);
      // Back on the counter: at once, or on a loaded machine, where every
      // sample of a renewal may be preempted and the calibration go stale
      // meanwhile, after a later renewal finds a good one. A calibration the
      // fork broke never comes back.
      bool counter = !plwrt::os::stampCounterUsable() || plwrt::os::stampClockUsesCounter();
      for (int i = 0; !counter && i < 2000; ++i) {
        usleep(1000);
        plwrt::os::refreshStampClock();
        counter = plwrt::os::stampClockUsesCounter();
      }
      _exit(drift.worst <= kToleranceMicros && drift.backwards == 0 && counter ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
  }
  stop = true;
  pthread_join(renewer, nullptr);
}
#endif

}  // namespace
