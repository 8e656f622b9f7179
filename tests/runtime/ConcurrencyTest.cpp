// Many threads on one trace, and a trace deleted under a putting thread.
#include <atomic>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "RuntimeFixture.h"

namespace {

using runtimetest::lastError;
using runtimetest::record;
using runtimetest::RuntimeTest;

using ConcurrencyTest = RuntimeTest;

TEST_F(ConcurrencyTest, EightThreadsLeaveEveryLineWholeAndOnce) {
  constexpr int kThreads = 8;
  constexpr int kPuts = 20000;
  PlwrHandle h = 0;
  const PlwrInitRecord r = record("many", 256);  // rotation during the run, too
  // A journal that holds the whole burst: a full one would drop lines
  // (counted) rather than keep the puts waiting for a writer that a loaded
  // machine leaves behind.
  tracefiles::setVariable("PLWRT_JOURNAL_KIB", "65536");
  ASSERT_EQ(1, PLWR_CreateInstance(&h, &r, folder().c_str()));
  // Removed again so that traces made by later tests in this process do not inherit the large
  // journal.
  tracefiles::setVariable("PLWRT_JOURNAL_KIB", nullptr);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string text;
      for (int i = 0; i < kPuts; ++i) {
        // The filler can be recomputed from the two numbers: put 100 of thread 2 ends in "ccc",
        // since 100 % 97 is 3 and 'a' + 2 is 'c'.
        text = "thread " + std::to_string(t) + " put " + std::to_string(i) + " " +
               std::string(i % 97, 'a' + t);
        if (PLWR_PutInstanceWithId(h, 1000, 0, text.c_str()) != 1) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // Deleted after the joins, so that no put meets a dead handle, and before the files are read,
  // since nothing here flushes them.
  ASSERT_EQ(1, PLWR_DeleteInstance(h));
  EXPECT_EQ(0, failures.load());

  // The last group may be empty: every put whose number is a multiple of 97 has no filler.
  const std::regex whole(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} \d+ \d+ 1000 thread (\d) put (\d+) ([a-h]*))");
  const std::vector<std::string> lines = this->lines("many");
  EXPECT_EQ(static_cast<std::size_t>(kThreads * kPuts), lines.size());
  std::set<std::pair<int, int>> seen;
  int bad = 0;
  for (const std::string& line : lines) {
    std::smatch m;
    if (!std::regex_match(line, m, whole)) {
      if (++bad < 5) ADD_FAILURE() << "torn line: " << line;
      continue;
    }
    const int t = std::stoi(m[1]);
    const int i = std::stoi(m[2]);
    // Catches a line that fits the pattern but mixes the bytes of two puts.
    if (m[3].str() != std::string(i % 97, static_cast<char>('a' + t))) ++bad;
    seen.insert({t, i});
  }
  EXPECT_EQ(0, bad);
  // With the line count above this proves "once": a repeated line standing in for a missing one
  // keeps the total at 160000 but leaves fewer distinct pairs.
  EXPECT_EQ(static_cast<std::size_t>(kThreads * kPuts), seen.size());
}

TEST_F(ConcurrencyTest, PutsRacingADeleteEndWithUnknownHandle) {
  for (int round = 0; round < 20; ++round) {
    PlwrHandle h = 0;
    const PlwrInitRecord r = record("race");
    ASSERT_EQ(1, PLWR_CreateInstance(&h, &r, folder().c_str()));
    std::atomic<bool> started{false};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> putters;
    for (int t = 0; t < 4; ++t) {
      putters.emplace_back([&] {
        for (;;) {
          // Set before the put, so the delete may meet even a thread's first put.
          started = true;
          // Only a refused put leaves the loop, so the joins below return only once the deleted
          // handle is refused in all four threads.
          if (PLWR_PutInstanceWithId(h, 0, 0, "racing") == 1) continue;
          if (lastError() != PLWR_E_UNKNOWN_HANDLE) ++unexpected;
          break;
        }
      });
    }
    while (!started) std::this_thread::yield();
    ASSERT_EQ(1, PLWR_DeleteInstance(h));
    for (std::thread& t : putters) t.join();
    EXPECT_EQ(0, unexpected.load());
  }
}

}  // namespace
