// Stress through the real runtime on 8 threads: process-wide formatters built
// and destroyed by every constructor and by copying; one formatter carrying
// many distinct records; per-instance formatters beside process-wide ones.
// Every accepted line must land exactly once and whole, and the process must
// end with the descriptors it began with.
//
// OXAPLW_STRESS_DIVISOR (default 1) divides the counts, for slow tools.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "OxaPLWTraceFormatter.h"
#include "OxaPLWTraceFormatter2.h"
#include "TraceFiles.h"
#include "plwrt.h"

namespace {

constexpr int kThreads = 8;

using tracefiles::scaled;

// Splits "<prefix><thread>-<index>" texts by thread and checks that each
// thread's indexes 0..count-1 appear exactly once.
void expectEachOnce(const std::vector<std::string>& lines, const std::string& prefix, int threads,
                    int count) {
  std::vector<std::vector<int>> seen(threads, std::vector<int>(count, 0));
  int foreign = 0;
  for (const std::string& line : lines) {
    const std::string text = tracefiles::lineText(line);
    int thread = -1;
    int index = -1;
    char tail = 0;
    if (text.compare(0, prefix.size(), prefix) != 0 ||
        std::sscanf(text.c_str() + prefix.size(), "%d-%d%c", &thread, &index, &tail) != 2 ||
        thread < 0 || thread >= threads || index < 0 || index >= count) {
      if (++foreign <= 5) ADD_FAILURE() << "line matches no input: [" << line << "]";
      continue;
    }
    ++seen[thread][index];
  }
  int missing = 0;
  int repeated = 0;
  for (const std::vector<int>& row : seen)
    for (int n : row) {
      missing += n == 0;
      repeated += n > 1;
    }
  EXPECT_EQ(foreign, 0);
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(repeated, 0);
}

class Stress : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder.path().empty());
    descriptors = tracefiles::countEntries("/proc/self/fd");
    // A full journal drops lines rather than keep a put waiting: these
    // bursts get a journal that holds all of them, so that every record is
    // in the file however far behind a loaded machine leaves the writer.
    tracefiles::setVariable("PLWRT_JOURNAL_KIB", "131072");
  }
  void TearDown() override {
    tracefiles::setVariable("PLWRT_JOURNAL_KIB", nullptr);
    // With every formatter gone the runtime is finalized and every trace file
    // it opened is closed again.
    EXPECT_EQ(PLWR_PutWithId(0, 0, "after the last formatter"), 0);
    EXPECT_EQ(tracefiles::countEntries("/proc/self/fd"), descriptors) << "a trace file stayed open";
  }
  tracefiles::TempFolder folder;
  int descriptors = 0;
};

TEST_F(Stress, ProcessFormattersBuiltAndDestroyedOnEightThreads) {
  const int cycles = scaled(2000);
  const std::string dir = folder.path();
  const OxaPLWThreshold levels;
  auto worker = [&](int thread) {
    for (int i = 0; i < cycles; ++i) {
      const std::string text = "c" + std::to_string(thread) + "-" + std::to_string(i);
      const int all = OxaPLWTraceFormatter::TL_ALL;
      const int file = OxaPLWTraceFormatter::TT_ALL;
      const int shm = OxaPLWTraceFormatter::ST_ALL;
      switch (i % 6) {
        case 0:
          OxaPLWTraceFormatter(0, 0, "stress", dir).mark(text.c_str());
          break;
        case 1:
          OxaPLWTraceFormatter(0, 0, "stress", dir, all, file, shm).mark(text.c_str());
          break;
        case 2:
          OxaPLWTraceFormatter(0, 0, "stress", dir, levels).mark(text.c_str());
          break;
        case 3:
          OxaPLWTraceFormatter(0, 0, "stress", dir, all, file, shm, levels).mark(text.c_str());
          break;
        case 4:
          OxaPLWTraceFormatter(0, 0, "stress", dir, all, file, shm, levels,
                               OxaPLWTraceFormatter::INIT_ATONCE)
              .mark(text.c_str());
          break;
        default: {
          OxaPLWTraceFormatter original(0, 0, "stress", dir);
          OxaPLWTraceFormatter copy(original);
          OxaPLWTraceFormatter assigned(0, 0, "stress", dir);
          assigned = copy;
          copy.mark(text.c_str());
          break;
        }
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
  for (std::thread& t : threads) t.join();
  expectEachOnce(tracefiles::traceLines(dir, "stress"), "msg c", kThreads, cycles);
}

TEST_F(Stress, DistinctRecordsFromEightThreadsThroughOneFormatter) {
  const int records = scaled(50000);
  {
    OxaPLWTraceFormatter formatter(0, 0, "records", folder.path());
    auto worker = [&](int thread) {
      const std::string prefix = "r" + std::to_string(thread) + "-";
      for (int i = 0; i < records; ++i) formatter.mark((prefix + std::to_string(i)).c_str());
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
    for (std::thread& t : threads) t.join();
  }
  expectEachOnce(tracefiles::traceLines(folder.path(), "records"), "msg r", kThreads, records);
  std::cout << "stress records, each found once: " << kThreads * records << "\n";
}

TEST_F(Stress, InstanceFormattersBesideProcessFormatters) {
  // Eight threads create and delete per-instance formatters while four more
  // cycle process-wide ones.
  const int cycles = scaled(250);
  const int processThreads = kThreads / 2;
  const std::string dir = folder.path();
  auto instances = [&](int thread) {
    for (int i = 0; i < cycles; ++i) {
      const std::string name = "inst" + std::to_string(thread) + "." + std::to_string(i);
      OxaPLWTraceFormatter2 formatter(0, 0, name, dir);
      formatter.mark("one");
      formatter.mark("two");
    }
  };
  auto processWide = [&](int thread) {
    for (int i = 0; i < cycles; ++i) {
      OxaPLWTraceFormatter formatter(0, 0, "beside", dir);
      formatter.mark(("p" + std::to_string(thread) + "-" + std::to_string(i)).c_str());
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(instances, t);
  for (int t = 0; t < processThreads; ++t) threads.emplace_back(processWide, t);
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < cycles; ++i) {
      const std::string name = "inst" + std::to_string(t) + "." + std::to_string(i);
      const std::vector<std::string> lines = tracefiles::traceLines(dir, name);
      ASSERT_EQ(lines.size(), 2u) << name;
      EXPECT_EQ(tracefiles::lineText(lines[0]), "msg one");
      EXPECT_EQ(tracefiles::lineText(lines[1]), "msg two");
    }
  expectEachOnce(tracefiles::traceLines(dir, "beside"), "msg p", processThreads, cycles);
}

}  // namespace
