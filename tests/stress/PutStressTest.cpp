// PutStressTest.cpp - the stress table: the driver (PutStress.cpp) in its own
// process over thread counts, a pool of short-lived threads, preemption
// between a put's clock and its claim (a shim that sleeps in clock_gettime,
// and one CPU for all threads) and a slow disk (a shim that sleeps in
// write()); the checker reads the trace file: every accepted line once, each
// writer's lines in its put order, stamps never going backwards, and every
// dropped line counted in a "plwrt: N lines lost" line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "TraceFiles.h"

namespace {

struct Row {
  const char* what;
  int threads;
  int puts;
  int generations;
  int cpu;
  bool other;
  std::vector<std::string> env;
  bool busy = false;  // every CPU kept busy by busy-loop processes
};

struct Checked {
  long lines = 0;
  long lost = 0;
  long outOfOrder = 0;
  long inversions = 0;
  long repeated = 0;
  long foreign = 0;
};

// The checker: every line of trace "stress" in `folder`.
Checked check(const std::string& folder) {
  Checked c;
  const std::regex line(R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}) \d+ \d+ -?\d+ (.*))");
  const std::regex numbered(R"(w(\d+) (\d+) [a-z]*)");
  const std::regex loss(R"(plwrt: (\d+) lines lost \(.*\))");
  std::map<long, long> next;  // writer -> the sequence number it puts next
  std::string lastStamp;
  std::smatch m;
  std::smatch n;
  for (const std::string& text : tracefiles::traceLines(folder, "stress")) {
    if (!std::regex_match(text, m, line)) {
      ++c.foreign;
      continue;
    }
    const std::string stamp = m[1];
    if (stamp < lastStamp) ++c.inversions;
    lastStamp = stamp;
    const std::string body = m[2];
    if (std::regex_match(body, n, loss)) {
      c.lost += std::stol(n[1]);
      continue;
    }
    if (!std::regex_match(body, n, numbered)) {
      ++c.foreign;
      continue;
    }
    ++c.lines;
    long& expected = next[std::stol(n[1])];
    const long sequence = std::stol(n[2]);
    // A dropped line leaves a gap; a line before one already seen is out of
    // order (or written twice).
    if (sequence < expected)
      ++(sequence + 1 == expected ? c.repeated : c.outOfOrder);
    else
      expected = sequence + 1;
  }
  return c;
}

std::map<std::string, long> results(const std::string& folder) {
  std::ifstream in(folder + "/result.txt");
  std::map<std::string, long> values;
  std::string key;
  long value = 0;
  while (in >> key >> value) values[key] = value;
  return values;
}

int scaledPuts(int puts) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  puts /= 10;  // the sanitizers' legs run the table smaller
#endif
  puts = tracefiles::scaled(puts);
  return puts > 0 ? puts : 1;
}

// Runs the table's rows and checks each one's file. With `everyLineKept`
// no line may be dropped either; with `keptAfterFirst`, lines of the first
// generation must have been dropped and none of the later ones.
void runRows(std::vector<Row> rows, bool everyLineKept, bool keptAfterFirst = false) {
#if defined(__SANITIZE_ADDRESS__)
  // The shim is loaded before AddressSanitizer's run-time in the child,
  // which the run-time refuses unless told that this is meant.
  const char* inherited = std::getenv("ASAN_OPTIONS");
  for (Row& row : rows)
    if (!row.env.empty())
      row.env.push_back(std::string("ASAN_OPTIONS=") + (inherited ? inherited : "") +
                        (inherited && *inherited ? ":" : "") + "verify_asan_link_order=0");
#endif
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    tracefiles::TempFolder folder;
    ASSERT_FALSE(folder.path().empty());
    const int puts = scaledPuts(row.puts);
    const int status =
        childprocess::run(OXAPLW_PUT_STRESS,
                          {folder.path(), std::to_string(row.threads), std::to_string(puts),
                           std::to_string(row.generations), std::to_string(row.cpu),
                           row.other ? "1" : "0", row.busy ? "1" : "0"},
                          row.env);
    ASSERT_EQ(0, status);
    std::map<std::string, long> result = results(folder.path());
    const Checked c = check(folder.path());
    const long total = static_cast<long>(row.threads) * row.generations * puts;
    EXPECT_EQ(total, result["accepted"] + result["dropped"]);
    EXPECT_EQ(result["accepted"], c.lines);
    EXPECT_EQ(result["dropped"], c.lost);
    if (everyLineKept) {
      EXPECT_EQ(0, result["dropped"]);
    }
    if (keptAfterFirst) {
      EXPECT_LT(0, result["dropped_first"]);
      EXPECT_EQ(result["dropped_first"], result["dropped"]);
    }
    EXPECT_EQ(0, c.outOfOrder);
    EXPECT_EQ(0, c.repeated);
    EXPECT_EQ(0, c.inversions);
    EXPECT_EQ(0, c.foreign);
    std::cout << row.what << ": " << c.lines << " lines, " << c.lost << " lost, longest put "
              << result["longest_put_ns"] / 1000 << " us, p99.9 " << result["p999_put_ns"] / 1000
              << " us";
    if (row.other)
      std::cout << ", other trace's longest flush " << result["longest_other_flush_ns"] / 1000
                << " us";
    std::cout << "\n";
  }
}

const std::string kShim = "LD_PRELOAD=" OXAPLW_SLOW_SHIM;

// A disk that hangs in a write until told: the puts into the full journal
// drop their lines once the write has been under way for PLWRT_STUCK_MS,
// and count them; once the write returns, the next burst keeps every line.
TEST(PutStress, AStuckDiskDropsAfterTheBoundAndKeepsLinesOnceItReturns) {
  tracefiles::TempFolder control;
  ASSERT_FALSE(control.path().empty());
  const std::string hold = control.path() + "/hold";
  std::ofstream(hold) << "held\n";
  runRows({{"a disk that hangs for the first burst",
            4,
            20000,
            2,
            -1,
            false,
            {kShim, "OXAPLW_SHIM_WRITE_HOLD=" + hold, "OXAPLW_SHIM_WRITE_MATCH=/stress_",
             "PLWRT_JOURNAL_KIB=64", "PLWRT_STUCK_MS=30"}}},
          false, true);
}

TEST(PutStress, EveryLineOnceInPutOrderWithStampsForwardAndEveryLossCounted) {
  runRows(
      {
          {"1 thread", 1, 20000, 1, -1, false, {}},
          {"8 threads", 8, 10000, 1, -1, false, {}},
          {"32 threads", 32, 3000, 1, -1, false, {}},
          {"64 threads", 64, 1500, 1, -1, false, {}},
          {"a pool of short-lived threads", 8, 200, 25, -1, false, {}},
          {"1000 threads at once", 1000, 40, 1, -1, false, {}},
          {"preempted between clock and claim",
           8,
           3000,
           1,
           -1,
           false,
           // The stamps from clock_gettime, where the shim sleeps, instead of
           // the time stamp counter.
           {kShim, "OXAPLW_SHIM_CLOCK_EVERY=97", "OXAPLW_SHIM_CLOCK_US=300",
            "PLWRT_STAMP_COUNTER=0"}},
          {"32 threads on one CPU", 32, 1000, 1, 0, false, {}},
          {"a disk of 20 ms per write, another trace flushing",
           4,
           2000,
           1,
           -1,
           true,
           {kShim, "OXAPLW_SHIM_WRITE_MS=20", "OXAPLW_SHIM_WRITE_MATCH=/stress_",
            "PLWRT_FLUSH_MS=100"}},
          {"8 threads on a disk of 200 ms per write",
           8,
           10000,
           1,
           -1,
           false,
           {kShim, "OXAPLW_SHIM_WRITE_MS=200", "OXAPLW_SHIM_WRITE_MATCH=/stress_"}},
      },
      false);
}

// Bursts on a disk that keeps up, where the writer thread is only behind on
// CPU: every line is kept (the puts wait for room instead of dropping).
// Default settings: beside the rest of the suite, with every CPU busy, the
// writer thread may be off its CPU in the middle of a write for longer than
// the stuck bound; waiting for a CPU is not a stuck disk.
TEST(PutStress, EveryLineKeptWhileTheDiskKeepsUp) {
  runRows(
      {
          {"8 threads, every CPU busy", 8, 100000, 1, -1, false, {}, true},
          {"256 threads", 256, 4000, 1, -1, false, {}},
      },
      true);
}

}  // namespace
