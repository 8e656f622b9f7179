// Many threads on one trace, and a trace deleted under a putting thread.
#include <atomic>
#include <csignal>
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
    std::atomic<int> code{0};
    std::vector<std::thread> putters;
    for (int t = 0; t < 4; ++t) {
      putters.emplace_back([&] {
        for (;;) {
          started = true;
          if (PLWR_PutInstanceWithId(h, 0, 0, "racing") == 1) continue;
          // A full journal drops a line (PLWR_E_IO) and the put goes on.
          if (lastError() == PLWR_E_IO) continue;
          if (lastError() != PLWR_E_UNKNOWN_HANDLE) {
            ++unexpected;
            code = lastError();
          }
          break;
        }
      });
    }
    while (!started) std::this_thread::yield();
    ASSERT_EQ(1, PLWR_DeleteInstance(h));
    for (std::thread& t : putters) t.join();
    EXPECT_EQ(0, unexpected.load()) << "code " << code.load();
  }
}

#if !defined(_WIN32)
std::atomic<PlwrHandle> g_signalTarget{0};
void putFromHandler(int) { PLWR_PutInstanceWithId(g_signalTarget.load(), 0, 0, "handler"); }
#endif

// Threads put round-robin into instances that are deleted and made again
// under them: a put either writes or finds the handle unknown, and never
// reaches a trace once its delete has returned (the sanitizer and valgrind
// legs see any such access). The threads hold a trace by a slot of their
// own, or, past the first threads of the process, by a shared one; signal
// handlers put while their thread holds its own.
TEST_F(ConcurrencyTest, PutsIntoInstancesDeletedUnderThemTouchNoDeletedTrace) {
  constexpr int kInstances = 16;
#if defined(__SANITIZE_THREAD__)
  constexpr int kRounds = 6;  // a round takes most of a second under ThreadSanitizer
#else
  constexpr int kRounds = 48;
#endif
  constexpr int kThreads = 32;  // more than the CPUs: puts are preempted inside their use
  struct Case {
    const char* name;
    bool pastOwnSlots;  // first number more threads than have slots of their own
    bool signals;
  };
  const Case cases[] = {
      {"own slots", false, false},
      {"own slots, signal handlers putting", false, true},
      {"shared slots", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
#if defined(_WIN32)
    if (c.signals) continue;
#endif
    std::vector<std::atomic<PlwrHandle>> handles(kInstances);
    auto make = [&](int i) {
      PlwrHandle h = 0;
      const std::string name = "del" + std::to_string(i);
      const PlwrInitRecord r = record(name.c_str());
      ASSERT_EQ(1, PLWR_CreateInstance(&h, &r, folder().c_str()));
      handles[static_cast<std::size_t>(i)] = h;
    };
    for (int i = 0; i < kInstances; ++i) make(i);
    if (c.pastOwnSlots) {
      // A thread is numbered at its first put (one the level filters out).
      for (int t = 0; t < 1100; ++t)
        std::thread([&] { PLWR_PutInstanceWithId(handles[0], 1001, 0, "numbered"); }).join();
    }
#if !defined(_WIN32)
    if (c.signals) {
      g_signalTarget.store(handles[1].load());
      signal(SIGUSR1, putFromHandler);
    }
#endif
    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> putters;
    for (int t = 0; t < kThreads; ++t) {
      putters.emplace_back([&, t] {
        for (unsigned i = static_cast<unsigned>(t); !stop.load(std::memory_order_relaxed); ++i) {
          const PlwrHandle h = handles[i % kInstances].load();
          // Every other put is one the level filters out: it reaches the
          // trace all the same, and the journal fills less.
          const int level = (i & 1u) != 0 ? 1001 : 0;
          // A full journal drops a line (PLWR_E_IO): no matter here.
          const int code = PLWR_PutInstanceWithId(h, level, 0, "racing") == 1 ? 0 : lastError();
          if (code != 0 && code != PLWR_E_UNKNOWN_HANDLE && code != PLWR_E_IO) ++unexpected;
          if ((i & 255u) == 0) std::this_thread::yield();
        }
      });
    }
    for (int round = 0; round < tracefiles::scaled(kRounds) + 1; ++round) {
      const int i = round % kInstances;
      ASSERT_EQ(1, PLWR_DeleteInstance(handles[static_cast<std::size_t>(i)]));
      make(i);
#if !defined(_WIN32)
      if (c.signals) {
        g_signalTarget.store(handles[static_cast<std::size_t>((round + 1) % kInstances)].load());
        for (std::thread& p : putters) pthread_kill(p.native_handle(), SIGUSR1);
      }
#endif
    }
    stop = true;
    for (std::thread& p : putters) p.join();
#if !defined(_WIN32)
    if (c.signals) signal(SIGUSR1, SIG_DFL);
#endif
    for (int i = 0; i < kInstances; ++i) EXPECT_EQ(1, PLWR_DeleteInstance(handles[i]));
    EXPECT_EQ(0, unexpected.load());
  }
}

}  // namespace
