// ExitStressTest.cpp - the exit table: the exit driver (ExitStress.cpp) ends
// its process in each way while 16 threads put, a later process recovers the
// folder, and the checker reads every put's result the driver kept: each
// line a put accepted is in the files exactly once, and no line a put
// refused is. OXAPLW_EXIT_KINDS (a comma-separated list) picks kinds,
// OXAPLW_EXIT_RUNS sets the runs per kind (default 3; 1 under a slow tool), and
// OXAPLW_EXIT_DRIVER another build of the driver (to compare runtimes).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "TraceFiles.h"

namespace {

constexpr int kThreads = 16;

struct Outcome {
  long accepted = 0;
  long lost = 0;      // accepted, not in the files
  long repeated = 0;  // in the files more than once
  long refusedWritten = 0;
  long foreign = 0;
};

// Numbers from "w<thread> <sequence> ...": false for any other text.
bool numbered(const std::string& text, long& thread, long& sequence) {
  const std::size_t at = text.find(" w");
  if (at == std::string::npos) return false;
  char* end = nullptr;
  thread = std::strtol(text.c_str() + at + 2, &end, 10);
  if (*end != ' ') return false;
  sequence = std::strtol(end + 1, &end, 10);
  return *end == ' ' || *end == '\0';
}

Outcome check(const std::string& folder) {
  Outcome o;
  std::ifstream in(folder + "/results.bin", std::ios::binary);
  const std::string results((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<unsigned char> seen(results.size(), 0);
  // The driver's puts a thread at most, by the size of its results.
  const long kMostPuts = static_cast<long>(results.size()) / kThreads;
  // A line a thread was writing as the process ended may be cut at the
  // files' end: its put had not returned (an accepted line in it is missed
  // all the same).
  bool whole = true;
  std::vector<std::string> lines = tracefiles::traceLines(folder, "stress", &whole);
  if (!whole) lines.pop_back();
  for (const std::string& line : lines) {
    long thread = 0;
    long sequence = 0;
    if (!numbered(line, thread, sequence)) {
      if (line.find("plwrt: ") == std::string::npos) ++o.foreign;
      continue;
    }
    const long index = thread * kMostPuts + sequence;
    if (thread < 0 || thread >= kThreads || sequence < 0 || sequence >= kMostPuts ||
        index >= static_cast<long>(results.size())) {
      ++o.foreign;
      continue;
    }
    if (seen[static_cast<std::size_t>(index)]++ != 0) ++o.repeated;
  }
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (results[i] == 1) {
      ++o.accepted;
      if (seen[i] == 0) ++o.lost;
    } else if (results[i] == 2 && seen[i] != 0) {
      ++o.refusedWritten;
    }
  }
  return o;
}

// Slow tools (OXAPLW_STRESS_DIVISOR) run each kind once, and leave out the
// starved kind, whose files are the largest.
bool slowTool() { return tracefiles::scaled(2) < 2; }

int runsPerKind() {
  const char* runs = std::getenv("OXAPLW_EXIT_RUNS");
  const int n = runs ? std::atoi(runs) : slowTool() ? 1 : 3;
  return n > 0 ? n : 1;
}

// Kinds a build cannot run: the thread sanitizer defers a signal's handler
// to its own points, out of which a jump does not return to the put.
bool runnable(const std::string& kind) {
#if defined(__SANITIZE_THREAD__)
  if (kind == "jump") return false;
#endif
  return !(slowTool() && kind == "starved");
}

// Every way the process ends while its threads put; the jump and the stuck
// kinds end it by exit() once one thread has jumped out of its puts or
// stopped inside one.
TEST(ExitStress, EveryAcceptedLineIsInTheFilesOnceWhateverEndsTheProcess) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer takes the segv kind's fault itself, reports the trace
  // a delete timed out on (kept mapped until the process ends, on purpose)
  // as a leak, and slows the sixteen putters of every kind past the test's
  // time: the table runs in the other builds.
  GTEST_SKIP() << "not under AddressSanitizer";
#endif
  const char* kinds[] = {"exit",   "quick_exit", "return", "exit_other", "sigterm", "sigint",
                         "sighup", "abort",      "segv",   "jump",       "stuck",   "starved"};
  const int runCount = runsPerKind();
  const char* other = std::getenv("OXAPLW_EXIT_DRIVER");
  const char* driver = other && *other ? other : OXAPLW_EXIT_STRESS;
  const char* only = std::getenv("OXAPLW_EXIT_KINDS");
  for (const char* kind : kinds) {
    if (!runnable(kind)) continue;
    if (only && *only &&
        std::string(",").append(only).append(",").find(std::string(",") + kind + ",") ==
            std::string::npos)
      continue;
    SCOPED_TRACE(kind);
    int runsLosing = 0;
    long mostLost = 0;
    long accepted = 0;
    long longestGap = -1;
    long longestDelete = -1;
    for (int run = 0; run < runCount; ++run) {
      tracefiles::TempFolder folder;
      ASSERT_FALSE(folder.path().empty());
      childprocess::run(driver, {folder.path(), kind, std::to_string(kThreads)});
      ASSERT_EQ(0, childprocess::run(driver, {folder.path(), "recover", "0"}));
      const Outcome o = check(folder.path());
      EXPECT_LT(0, o.accepted);
      EXPECT_EQ(0, o.lost);
      EXPECT_EQ(0, o.repeated);
      EXPECT_EQ(0, o.refusedWritten);
      EXPECT_EQ(0, o.foreign);
      bool journalLeft = false;
      for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
        journalLeft = journalLeft || tracefiles::isJournal(entry.path().filename().string());
      EXPECT_FALSE(journalLeft);
      if (std::string(kind) == "stuck") {
        // The other threads' lines go on within the flush bound (the put
        // stays stopped for 5 s), and the delete returns within its bound.
        long gap = -1;
        long deleted = -1;
        std::ifstream(folder.path() + "/gap.txt") >> gap >> deleted;
        EXPECT_LE(0, gap);
        EXPECT_GT(1000, gap);
        EXPECT_LE(0, deleted);
        EXPECT_GT(4000, deleted);
        longestGap = std::max(longestGap, gap);
        longestDelete = std::max(longestDelete, deleted);
      }
      if (std::string(kind) == "jump") {
        // A call left by a jump holds the trace no longer, and the delete
        // returns within its bound (2 s) whatever the calls under way do.
        long deleted = -1;
        std::ifstream(folder.path() + "/delete.txt") >> deleted;
        EXPECT_LE(0, deleted);
        EXPECT_GT(4000, deleted);
        longestDelete = std::max(longestDelete, deleted);
      }
      if (o.lost > 0) ++runsLosing;
      if (o.lost > mostLost) mostLost = o.lost;
      accepted += o.accepted;
    }
    std::cout << kind << ": " << runsLosing << " of " << runCount << " runs lost lines (at most "
              << mostLost << "), " << accepted / runCount << " lines accepted a run";
    if (longestGap >= 0) std::cout << ", files still for " << longestGap << " ms at most";
    if (longestDelete >= 0) std::cout << ", delete " << longestDelete << " ms at most";
    std::cout << "\n";
  }
}

}  // namespace
