// RecorderTest.cpp - the flight recorder (PLWRT_RECORDER): which records
// it keeps under each level and file rule, the dump on a trigger with the
// lines of many threads (each thread's order, the count, the markers, each
// line once over several triggers, their own stamps inside the block and
// stamps that never go backwards outside it), the program's call, and a
// kill, a crash and an ending signal of a process with recorded lines.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "RuntimeFixture.h"
#include "plwrt.h"
#include "plwrtRecorder.h"
#include "plwrtValues.h"

namespace {

using runtimetest::lastError;
using runtimetest::record;

constexpr char kBegin[] = "plwrt: recorder: ";
constexpr char kBeginTail[] = " lines below the trace's level";
constexpr char kEnd[] = "plwrt: recorder: end";

// The environment's recorder settings while a test's traces open.
class RecorderSettings {
 public:
  RecorderSettings(const char* recorder, const char* trigger) {
    tracefiles::setVariable("PLWRT_RECORDER", recorder);
    tracefiles::setVariable("PLWRT_RECORDER_TRIGGER", trigger);
  }
  ~RecorderSettings() { tracefiles::setVariable("PLWRT_RECORDER_TRIGGER", nullptr); }
};

// A file's lines split into the dump blocks and the lines outside them.
struct Split {
  std::vector<std::vector<std::string>> blocks;  // each block's lines, markers left out
  std::vector<std::size_t> counts;               // each begin marker's count
  std::vector<std::string> outside;              // the lines outside every block
  bool wellFormed = true;                        // markers paired, nothing else amiss
};

Split split(const std::vector<std::string>& lines) {
  Split s;
  bool inside = false;
  for (const std::string& line : lines) {
    const std::string text = tracefiles::lineText(line);
    if (text.compare(0, sizeof kBegin - 1, kBegin) == 0 && text != kEnd) {
      if (inside) s.wellFormed = false;
      inside = true;
      s.blocks.emplace_back();
      const std::size_t tail = text.find(kBeginTail);
      if (tail == std::string::npos) s.wellFormed = false;
      s.counts.push_back(std::stoul(text.substr(sizeof kBegin - 1)));
    } else if (text == kEnd) {
      if (!inside) s.wellFormed = false;
      inside = false;
    } else if (inside) {
      s.blocks.back().push_back(line);
    } else {
      s.outside.push_back(line);
    }
  }
  if (inside) s.wellFormed = false;
  return s;
}

// The line's time as written (classic local form: ordered as text), its
// thread id and level.
std::string timeOf(const std::string& line) { return line.substr(0, 26); }
std::string field(const std::string& line, int index) {
  std::size_t at = 0;
  for (int i = 0; i < index; ++i) at = line.find(' ', at) + 1;
  return line.substr(at, line.find(' ', at) - at);
}

class RecorderTest : public runtimetest::RuntimeTest {};

TEST_F(RecorderTest, KeepsWhatTheFileDoesNotTakeUpToItsLevel) {
  // Records of each level under a log level, a file rule and the recorder's
  // level: which reach the file, which the recorder keeps (dumped by the
  // program's call; no record triggers one: the trigger is below them all).
  struct Case {
    const char* recorder;
    int logLevel;
    int fileThreshold;
    std::vector<int> written;
    std::vector<int> recorded;
  };
  const int levels[] = {0, 10, 20, 30, 1000};
  const Case cases[] = {
      {"all:100", PLWR_LEVEL_WARN, PLWR_FILE_ALL, {0, 10, 20}, {30, 1000}},
      {"30:100", PLWR_LEVEL_WARN, PLWR_FILE_ALL, {0, 10, 20}, {30}},
      {"all:100", PLWR_LEVEL_ALL, PLWR_FILE_UNDER_WARN, {30, 1000}, {0, 10, 20}},
      {"20:100", PLWR_LEVEL_ALL, PLWR_FILE_UNDER_WARN, {30, 1000}, {0, 10, 20}},
      {"all:100", PLWR_LEVEL_WARN, PLWR_FILE_UNDER_WARN, {}, {0, 10, 20, 30, 1000}},
      {"all:100", PLWR_LEVEL_WARN, PLWR_FILE_NONE, {}, {0, 10, 20, 30, 1000}},
      {"all:100", PLWR_LEVEL_ALL, PLWR_FILE_ALL, {0, 10, 20, 30, 1000}, {}},
      {"all:2", PLWR_LEVEL_EXCEPTION, PLWR_FILE_ALL, {0}, {30, 1000}},  // the last 2 kept
  };
  int round = 0;
  for (const Case& c : cases) {
    const std::string name = "table" + std::to_string(++round);
    SCOPED_TRACE(name + " " + c.recorder);
    PlwrHandle h = 0;
    {
      const RecorderSettings settings(c.recorder, "non");
      const PlwrInitRecord r = record(name.c_str());
      ASSERT_EQ(1, PLWR_CreateInstance(&h, &r, folder().c_str()));
    }
    ASSERT_EQ(1, PLWR_SetInstanceLogLevel(h, c.logLevel));
    ASSERT_EQ(1, PLWR_SetInstanceFileThreshold(h, c.fileThreshold));
    for (const int level : levels)
      ASSERT_EQ(1, PLWR_PutInstanceWithId(h, level, 0, ("level " + std::to_string(level)).c_str()));
    ASSERT_EQ(1, PLWR_DumpInstanceRecorder(h));
    ASSERT_EQ(1, PLWR_DeleteInstance(h));
    const Split s = split(lines(name));
    ASSERT_TRUE(s.wellFormed);
    std::vector<std::string> written, recorded;
    for (const int level : c.written) written.push_back("level " + std::to_string(level));
    for (const int level : c.recorded) recorded.push_back("level " + std::to_string(level));
    EXPECT_EQ(written, textsOf(s.outside));
    if (recorded.empty()) {
      EXPECT_TRUE(s.blocks.empty());
    } else {
      ASSERT_EQ(1u, s.blocks.size());
      EXPECT_EQ(recorded, textsOf(s.blocks[0]));
      EXPECT_EQ(recorded.size(), s.counts[0]);
      // Each line under its own level.
      for (std::size_t i = 0; i < recorded.size(); ++i)
        EXPECT_EQ(std::to_string(c.recorded[i]), field(s.blocks[0][i], 4));
    }
  }
}

TEST_F(RecorderTest, ATriggerDumpsTheLinesOfEveryThreadOnceInTheirOrder) {
  // Three rounds of lines below the level, then an error: 8 threads, then 8
  // again, then a pool of 1,000 short-lived threads. Each error follows its
  // block, which holds that round's lines alone, each thread's in its order.
  PlwrHandle h = 0;
  {
    const RecorderSettings settings("recorded=all:2000", nullptr);  // trigger: error
    const PlwrInitRecord r = record("recorded");
    ASSERT_EQ(1, PLWR_CreateInstance(&h, &r, folder().c_str()));
  }
  ASSERT_EQ(1, PLWR_SetInstanceLogLevel(h, PLWR_LEVEL_WARN));
  ASSERT_EQ(1, PLWR_PutInstanceWithId(h, 20, 0, "a warning"));
  struct Round {
    int threads;
    int lines;
  };
  const Round rounds[] = {{8, 200}, {8, 50}, {1000, 1}};
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < rounds[round].threads; ++t)
      threads.emplace_back([h, round, t, &rounds] {
        for (int i = 0; i < rounds[round].lines; ++i) {
          const std::string text =
              "r" + std::to_string(round) + " t" + std::to_string(t) + " " + std::to_string(i);
          PLWR_PutInstanceWithId(h, 1000, 0, text.c_str());
        }
      });
    for (std::thread& thread : threads) thread.join();
    ASSERT_EQ(1, PLWR_PutInstanceWithId(h, 10, 0, ("error " + std::to_string(round)).c_str()));
  }
  ASSERT_EQ(1, PLWR_DeleteInstance(h));

  const std::vector<std::string> all = lines("recorded");
  const Split s = split(all);
  ASSERT_TRUE(s.wellFormed);
  ASSERT_EQ(3u, s.blocks.size());
  EXPECT_EQ((std::vector<std::string>{"a warning", "error 0", "error 1", "error 2"}),
            textsOf(s.outside));
  // The triggering line right after its block's end marker.
  for (std::size_t i = 0; i + 1 < all.size(); ++i)
    if (tracefiles::lineText(all[i]) == kEnd) {
      EXPECT_EQ(0u, tracefiles::lineText(all[i + 1]).compare(0, 6, "error "));
    }
  // Stamps never go backwards outside the blocks, markers among them.
  std::string last;
  bool inside = false;
  for (const std::string& line : all) {
    const std::string text = tracefiles::lineText(line);
    if (text == kEnd) inside = false;
    if (!inside) {
      EXPECT_LE(last, timeOf(line)) << line;
      last = timeOf(line);
    }
    if (text.compare(0, sizeof kBegin - 1, kBegin) == 0 && text != kEnd) inside = true;
  }
  std::set<std::string> seen;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::vector<std::string>& block = s.blocks[static_cast<std::size_t>(round)];
    EXPECT_EQ(static_cast<std::size_t>(rounds[round].threads * rounds[round].lines), block.size());
    EXPECT_EQ(block.size(), s.counts[static_cast<std::size_t>(round)]);
    // Per thread: its lines in order, under its own thread id, their stamps
    // its own (never backwards) and older than the error after the block.
    std::map<std::string, int> next;
    std::map<std::string, std::string> tidOf, lastTime;
    for (const std::string& line : block) {
      const std::string text = tracefiles::lineText(line);
      EXPECT_TRUE(seen.insert(text).second) << "dumped twice: " << text;
      const std::string prefix = "r" + std::to_string(round) + " ";
      ASSERT_EQ(0u, text.compare(0, prefix.size(), prefix)) << text;
      const std::size_t blank = text.rfind(' ');
      const std::string thread = text.substr(0, blank);
      EXPECT_EQ(std::to_string(next[thread]++), text.substr(blank + 1)) << text;
      const std::string tid = field(line, 3);
      if (tidOf.count(thread) != 0) {
        EXPECT_EQ(tidOf[thread], tid);
      }
      tidOf[thread] = tid;
      EXPECT_LE(lastTime[thread], timeOf(line));
      lastTime[thread] = timeOf(line);
      EXPECT_EQ("1000", field(line, 4));
    }
    EXPECT_EQ(static_cast<std::size_t>(rounds[round].threads), next.size());
  }
}

TEST_F(RecorderTest, TheProgramsCallDumpsWhatIsRecordedSinceTheLastDump) {
  // Without a trace, and on a trace without a recorder: 0 with a code.
  EXPECT_EQ(0, PLWR_DumpRecorder());
  EXPECT_EQ(PLWR_E_NOT_INITIALIZED, lastError());
  EXPECT_EQ(0, PLWR_DumpInstanceRecorder(12345));
  EXPECT_EQ(PLWR_E_UNKNOWN_HANDLE, lastError());
  PlwrHandle plain = 0;
  const PlwrInitRecord p = record("plain");
  ASSERT_EQ(1, PLWR_CreateInstance(&plain, &p, folder().c_str()));
  EXPECT_EQ(0, PLWR_DumpInstanceRecorder(plain));
  EXPECT_EQ(PLWR_E_BAD_ARGUMENT, lastError());
  ASSERT_EQ(1, PLWR_DeleteInstance(plain));

  // The process-wide trace: each call dumps what came since the last one,
  // and nothing when nothing did; the lines are in the file once the call
  // returns and the file is flushed.
  {
    const RecorderSettings settings("calls=all:10", nullptr);
    const PlwrInitRecord r = record("calls");
    ASSERT_EQ(1, PLWR_Initialize(&r, folder().c_str()));
  }
  ASSERT_EQ(1, PLWR_SetLogLevel(PLWR_LEVEL_WARN));
  for (int i = 0; i < 15; ++i)
    ASSERT_EQ(1, PLWR_PutWithId(1000, 0, ("first " + std::to_string(i)).c_str()));
  EXPECT_EQ(1, PLWR_DumpRecorder());
  EXPECT_EQ(1, PLWR_DumpRecorder());  // nothing new: no block
  ASSERT_EQ(1, PLWR_PutWithId(1000, 0, "second"));
  EXPECT_EQ(1, PLWR_DumpRecorder());
  ASSERT_EQ(1, PLWR_FileBufferFlush());
  const Split s = split(lines("calls"));
  ASSERT_TRUE(s.wellFormed);
  ASSERT_EQ(2u, s.blocks.size());
  std::vector<std::string> first;
  for (int i = 5; i < 15; ++i) first.push_back("first " + std::to_string(i));  // the last 10
  EXPECT_EQ(first, textsOf(s.blocks[0]));
  EXPECT_EQ(std::vector<std::string>{"second"}, textsOf(s.blocks[1]));
  ASSERT_EQ(1, PLWR_Finalize());
}

TEST_F(RecorderTest, AKillOrACrashKeepsTheRecordedLinesOnce) {
  // A kill leaves them in the journal, whose recovery (the next trace made
  // in the folder) writes them after the recovered lines; a crash writes
  // them before its own line; an ending signal dumps nothing.
  struct Case {
    const char* how;
    bool dumped;
    bool crashLine;
  };
  std::vector<Case> cases = {{"kill", true, false}};
#if !defined(__SANITIZE_THREAD__)
  // ThreadSanitizer defers the fault's handler to its own points: the crash
  // case runs in the other builds.
  cases.push_back({"fault", true, true});
#endif
#if !defined(_WIN32)
  cases.push_back({"term", false, false});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    const std::string sub = path(c.how);
    ASSERT_TRUE(std::filesystem::create_directory(sub));
    std::vector<std::string> env = {"PLWRT_RECORDER=dying=all:100", "PLWRT_FLUSH_MS=60000"};
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer would take the child's SIGSEGV itself, before the
    // runtime's crash handler.
    const char* inherited = std::getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (inherited ? inherited : "") +
                  (inherited && *inherited ? ":" : "") + "handle_segv=0");
#endif
    EXPECT_NE(0,
              childprocess::run(OXAPLW_RUNTIME_CHILD, {"die-recorded", sub, "dying", c.how}, env));
    PlwrHandle h = 0;
    const PlwrInitRecord r = record("next");
    ASSERT_EQ(1, PLWR_CreateInstance(&h, &r, sub.c_str()));
    ASSERT_EQ(1, PLWR_DeleteInstance(h));
    const std::vector<std::string> lines = tracefiles::traceLines(sub, "dying");
    std::vector<std::string> texts = textsOf(lines);
    if (c.crashLine) {
      ASSERT_FALSE(texts.empty());
      EXPECT_EQ(0u, texts.back().compare(0, 24, "plwrt: process ended by ")) << texts.back();
      texts.pop_back();
    }
    std::vector<std::string> expected = {"written 0", "written 1", "written 2"};
    if (c.dumped) {
      expected.push_back("plwrt: recorder: 60 lines below the trace's level");
      for (int i = 0; i < 60; ++i) expected.push_back("kept " + std::to_string(i));
      expected.push_back(kEnd);
    }
    EXPECT_EQ(expected, texts);
    // The kept lines under their own level and stamps, put after the
    // written ones.
    for (std::size_t i = 4; c.dumped && i < 64 && i < lines.size(); ++i) {
      EXPECT_EQ("1000", field(lines[i], 4)) << lines[i];
      EXPECT_LE(timeOf(lines[i - 1 == 3 ? 2 : i - 1]), timeOf(lines[i])) << lines[i];
    }
  }
}

}  // namespace
