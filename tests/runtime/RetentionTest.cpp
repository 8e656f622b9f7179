// Retention from the environment: PLWRT_KEEP and PLWRT_KEEP_DAYS, applied at
// start and at each rotation of a trace in a second process (the variables
// are read once per process), and bad values.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "RuntimeFixture.h"

namespace {

using runtimetest::fileNamePattern;
using runtimetest::readFile;
using runtimetest::RuntimeTest;
using runtimetest::splitLines;

class RetentionTest : public RuntimeTest {
 protected:
  // A file `daysOld` days old of trace `name` of a process that is gone.
  void plant(const std::string& name, int sequence, int daysOld) {
    const std::string file =
        path(name + "_20260101-120000_9999999_00000" + std::to_string(sequence) + ".log");
    std::ofstream(file) << "planted\n";
    namespace fs = std::filesystem;
    std::error_code error;
    fs::last_write_time(file,
                        fs::file_time_type::clock::now() - std::chrono::hours(24 * daysOld) -
                            std::chrono::minutes(1),
                        error);
    ASSERT_FALSE(error) << error.message();
  }

  // Runs the child's "write" with the 1 KiB file limit (about twenty lines
  // a file) and the given environment.
  int write(const std::string& name, int lines, int ageAt, const std::vector<std::string>& env) {
    return childprocess::run(
        OXAPLW_RUNTIME_CHILD,
        {"write", folder(), name, "1", std::to_string(lines), std::to_string(ageAt)}, env);
  }

  // Names of the files of trace `name`, of any process, in name order.
  std::vector<std::string> anyFiles(const std::string& name) const {
    const std::regex pattern(name + "_\\d{8}-\\d{6}_\\d+_\\d{6,}\\.log");
    std::vector<std::string> found;
    for (const std::string& entry : tracefiles::entries(folder()))
      if (std::regex_match(entry, pattern)) found.push_back(entry);
    return found;
  }

  // The line texts of those files, file after file.
  std::vector<std::string> anyTexts(const std::string& name) const {
    std::vector<std::string> texts;
    for (const std::string& file : anyFiles(name))
      for (const std::string& line : splitLines(readFile(path(file))))
        texts.push_back(tracefiles::lineText(line));
    return texts;
  }

  // "line from" .. "line to".
  static std::vector<std::string> numbered(int from, int to) {
    std::vector<std::string> texts;
    for (int i = from; i <= to; ++i) texts.push_back("line " + std::to_string(i));
    return texts;
  }
};

TEST_F(RetentionTest, KeepByNumberAtEveryRotation) {
  for (int sequence = 1; sequence <= 4; ++sequence) plant("kept", sequence, 10 + sequence);
  plant("kept_b", 1, 30);  // another trace
  std::ofstream(path("notes.txt")) << "foreign\n";
  const std::vector<std::string> others = {"kept_b_20260101-120000_9999999_000001.log",
                                           "notes.txt"};

  ASSERT_EQ(0, write("kept", 300, -1, {"PLWRT_KEEP=3"}));
  // Over a dozen files were written; each rotation left the newest three.
  const std::vector<std::string> kept = anyFiles("kept");
  ASSERT_EQ(3u, kept.size());
  for (const std::string& file : kept) EXPECT_EQ(std::string::npos, file.find("_9999999_"));
  const std::vector<std::string> texts = anyTexts("kept");
  ASSERT_FALSE(texts.empty());
  const int first = std::atoi(texts.front().c_str() + 5);
  EXPECT_GT(first, 200);
  EXPECT_EQ(numbered(first, 299), texts);
  for (const std::string& other : others) EXPECT_TRUE(std::ifstream(path(other)).good()) << other;
}

TEST_F(RetentionTest, RotationsByAnExplicitFlushAreKeptToo) {
  // The writer thread sleeps for half a minute and the child ends with
  // _exit: only the flushes, which did every rotation, can have applied it.
  ASSERT_EQ(0, childprocess::run(OXAPLW_RUNTIME_CHILD,
                                 {"write-and-vanish", folder(), "flushed", "1", "300", "-1"},
                                 {"PLWRT_KEEP=2", "PLWRT_FLUSH_MS=60000"}));
  EXPECT_EQ(2u, anyFiles("flushed").size());
}

TEST_F(RetentionTest, ExitWithALiveTraceThatRotatedIsSafe) {
  // Each child rotates its instance and calls exit() with it live, so that
  // the exit flush applies retention after the runtime's other static
  // objects are gone.
  for (const char* setting : {"PLWRT_KEEP=2", "PLWRT_KEEP_DAYS=1"})
    EXPECT_EQ(0, childprocess::run(OXAPLW_RUNTIME_CHILD, {"exit-live", folder(), "40"}, {setting}))
        << setting;
}

TEST_F(RetentionTest, KeepByAgeAtStartAndAtRotation) {
  plant("aged", 1, 10);  // older than two days: gone at the start
  plant("aged", 2, 1);   // younger: kept until the child makes it old
  plant("aged_b", 1, 30);

  // After line 30 the child sets all the trace's files a month back, its live
  // one too, which the lines after make young again; the next rotation
  // deletes the others, which no start saw old.
  ASSERT_EQ(0, write("aged", 100, 30, {"PLWRT_KEEP_DAYS=2"}));
  const std::vector<std::string> left = anyFiles("aged");
  ASSERT_GE(left.size(), 2u);
  for (const std::string& file : left) EXPECT_EQ(std::string::npos, file.find("_9999999_"));
  const std::vector<std::string> texts = anyTexts("aged");
  ASSERT_FALSE(texts.empty());
  const int first = std::atoi(texts.front().c_str() + 5);
  EXPECT_GT(first, 0);
  EXPECT_LE(first, 30);
  EXPECT_EQ(numbered(first, 99), texts);
  EXPECT_TRUE(std::ifstream(path("aged_b_20260101-120000_9999999_000001.log")).good());
}

TEST_F(RetentionTest, BadValuesAreIgnoredWithOneLineEach) {
  plant("bad", 1, 30);
  const std::string errors = path("stderr.txt");
  ASSERT_EQ(0, childprocess::run(OXAPLW_RUNTIME_CHILD, {"write", folder(), "bad", "1", "100", "-1"},
                                 {"PLWRT_KEEP=3x", "PLWRT_KEEP_DAYS=0"}, "", errors));
  EXPECT_EQ((std::vector<std::string>{
                "plwrt: PLWRT_KEEP=3x ignored: not a whole number from 1 to 1000000",
                "plwrt: PLWRT_KEEP_DAYS=0 ignored: not a whole number from 1 to 100000"}),
            splitLines(readFile(errors)));
  EXPECT_TRUE(std::ifstream(path("bad_20260101-120000_9999999_000001.log")).good());
  EXPECT_GT(anyFiles("bad").size(), 4u);
}

}  // namespace
