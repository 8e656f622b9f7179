// Trace files: line format, level filtering, rotation, flush, finalize and
// restart.
#include <regex>
#include <string>
#include <vector>

#include "RuntimeFixture.h"

namespace {

using runtimetest::lastError;
using runtimetest::record;
using runtimetest::RuntimeTest;

using FilesTest = RuntimeTest;

// Writes records through instance traces and the process-wide trace, then reads the files back and
// compares them with what was put. Most tests follow one path: make a trace from a record, put
// texts, delete or finalize it, and then read, because lines can sit in a buffer until a flush or
// the close. The flush test is the exception and reads while the trace is open. Trace names differ
// so that a name picks out one trace's files; the restart test reuses its name on purpose to get
// two.
TEST_F(FilesTest, LineHoldsLocalTimePidTidLevelAndTextAsIs) {
  PlwrHandle h = 0;
  const PlwrInitRecord r = record("Order.v2-x_y");
  ASSERT_EQ(1, PLWR_CreateInstance(&h, &r, folder().c_str()));
  ASSERT_EQ(1, PLWR_PutInstanceWithId(h, 1000, 0, "enter Order::submit()"));
  // The line break and the trailing tab are part of the text: nothing is escaped or trimmed, so
  // one record can span several lines of the file.
  ASSERT_EQ(1, PLWR_PutInstanceWithId(h, -5, 0, "arg data=\r\n\t00 01 \t"));
  ASSERT_EQ(1, PLWR_PutInstanceWithId(h, 20, 0, ""));
  ASSERT_EQ(1, PLWR_DeleteInstance(h));

  // The local variable hides the fixture's files() in its own initializer, so this-> is needed to
  // call it.
  const std::vector<std::string> files = this->files("Order.v2-x_y");
  ASSERT_EQ(1u, files.size());
  const std::string pid = std::to_string(runtimetest::processId());
  const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} )" + pid + R"( \d+ )";
  const std::regex expected(stamp + "1000 enter Order::submit\\(\\)\n" + stamp +
                            "-5 arg data=\r\n\t00 01 \t\n" + stamp + "20 \n");
  EXPECT_TRUE(std::regex_match(runtimetest::readFile(path(files[0])), expected))
      << runtimetest::readFile(path(files[0]));
}

// One record of `level` through a trace with the given settings: is it in
// the file?
struct FilterCase {
  int logLevel, fileThreshold, level;
  bool written;
};

// The rows together give the rule: level must be at most logLevel, and it must pass fileThreshold.
// There, 0 and -3 let even -7 through, 30 lets 1000 through but not 20, and 1000 stops 1500
// although it is higher.
TEST_F(FilesTest, LevelFiltersDecideWhatReachesTheFile) {
  const FilterCase cases[] = {
      // logLevel: accepted when level <= logLevel
      {1000, 0, 1000, true},  // TL_ALL accepts the default levels
      {1000, 0, 1001, false},
      {20, 0, 20, true},  // TL_WARN: warnings and more severe
      {20, 0, 21, false},
      {10, 0, 20, false},  // TL_ERROR drops a warning
      {0, 0, 0, true},     // TL_EXCEPTION keeps exceptions
      {0, 0, 10, false},
      {-1, 0, 0, false},  // TL_NON accepts none of the default levels
      // fileThreshold: TT_ALL writes every accepted record, TT_NON none,
      // values between write the levels at or above them
      {1000, 0, 0, true},
      {1000, 0, -7, true},
      {1000, -3, -7, true},
      {1000, 30, 1000, true},  // TT_UNDER_WARN: records below a warning's severity
      {1000, 30, 20, false},
      {1000, 20, 20, true},  // TT_UNDER_ERROR: warnings and below
      {1000, 20, 10, false},
      {1000, 10, 10, true},  // TT_UNDER_EXCEPTION: errors and below
      {1000, 10, 0, false},
      {1000, 1000, 1000, false},  // TT_NON writes none
      {1000, 1000, 0, false},
      {2000, 1000, 1500, false},
      {2000, 500, 1500, true},
  };
  int n = 0;
  for (const FilterCase& c : cases) {
    SCOPED_TRACE("logLevel " + std::to_string(c.logLevel) + " fileThreshold " +
                 std::to_string(c.fileThreshold) + " level " + std::to_string(c.level));
    const std::string name = "filter" + std::to_string(n++);
    PlwrHandle h = 0;
    const PlwrInitRecord r = record(name.c_str());
    ASSERT_EQ(1, PLWR_CreateInstance(&h, &r, folder().c_str()));
    ASSERT_EQ(1, PLWR_SetInstanceLogLevel(h, c.logLevel));
    ASSERT_EQ(1, PLWR_SetInstanceFileThreshold(h, c.fileThreshold));
    // The put reports success for filtered records too; a filter is not an error.
    EXPECT_EQ(1, PLWR_PutInstanceWithId(h, c.level, 0, "the record"));
    ASSERT_EQ(1, PLWR_DeleteInstance(h));
    EXPECT_EQ(c.written ? std::vector<std::string>{"the record"} : std::vector<std::string>{},
              texts(name));
  }
}

TEST_F(FilesTest, ProcessWideTraceStartsWithDefaultsAndTakesItsSettings) {
  const PlwrInitRecord r = record("proc");
  ASSERT_EQ(1, PLWR_Initialize(&r, folder().c_str()));
  EXPECT_EQ(1, PLWR_PutWithId(1000, 0, "default accepts 1000"));
  EXPECT_EQ(1, PLWR_PutWithId(0, 0, "default accepts 0"));
  // A setting acts on records put after it, so the two texts above stay in the file while the next
  // record at 1000 is dropped.
  ASSERT_EQ(1, PLWR_SetLogLevel(20));
  EXPECT_EQ(1, PLWR_PutWithId(1000, 0, "dropped by log level"));
  EXPECT_EQ(1, PLWR_PutWithId(20, 0, "warning kept"));
  ASSERT_EQ(1, PLWR_SetFileThreshold(1000));
  EXPECT_EQ(1, PLWR_PutWithId(10, 0, "not written at TT_NON"));
  ASSERT_EQ(1, PLWR_SetShmThreshold(-1));
  ASSERT_EQ(1, PLWR_Finalize());
  EXPECT_EQ((std::vector<std::string>{"default accepts 1000", "default accepts 0", "warning kept"}),
            texts("proc"));
}

TEST_F(FilesTest, RotatesToTheNextFileAtTheSizeLimit) {
  PlwrHandle h = 0;
  const PlwrInitRecord r = record("rot", 1);  // 1 KiB per file
  ASSERT_EQ(1, PLWR_CreateInstance(&h, &r, folder().c_str()));
  std::vector<std::string> sent;
  for (int i = 0; i < 60; ++i) {
    // The text is at least 47 characters, and the line with its stamp, ids, level and line break
    // at least 84 bytes. At most 12 such lines fit in 1024 bytes, so these 60 need 5 files or
    // more.
    sent.push_back("line " + std::to_string(i) + " " + std::string(40, 'x'));
    ASSERT_EQ(1, PLWR_PutInstanceWithId(h, 1000, 0, sent.back().c_str()));
  }
  const std::string big(3000, 'B');  // longer than a file: a file of its own
  sent.push_back(big);
  ASSERT_EQ(1, PLWR_PutInstanceWithId(h, 1000, 0, big.c_str()));
  sent.push_back("after");
  ASSERT_EQ(1, PLWR_PutInstanceWithId(h, 1000, 0, "after"));
  ASSERT_EQ(1, PLWR_DeleteInstance(h));

  const std::vector<std::string> files = this->files("rot");
  ASSERT_GE(files.size(), 5u);
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i]);
    char sequence[32];
    // Sequence numbers start at 1 and are padded to six digits, so the first file has _000001.log
    // in its name.
    std::snprintf(sequence, sizeof sequence, "_%06zu.log", i + 1);
    EXPECT_NE(std::string::npos, files[i].find(sequence));
    const std::string content = runtimetest::readFile(path(files[i]));
    EXPECT_FALSE(content.empty());
    EXPECT_EQ('\n', content.back());
    // The big line cannot respect the limit, so its file is held to one line instead: its
    // neighbours must be in other files.
    if (content.find(big) == std::string::npos)
      EXPECT_LE(content.size(), 1024u);
    else
      EXPECT_EQ(1u, runtimetest::splitLines(content).size());
  }
  // Comparing the joined texts in order shows that no record was lost, split or repeated at a file
  // change.
  EXPECT_EQ(sent, texts("rot"));
}

TEST_F(FilesTest, FlushPushesBufferedLinesWhileTheTraceStaysOpen) {
  PlwrHandle h = 0;
  const PlwrInitRecord r = record("flush");
  ASSERT_EQ(1, PLWR_CreateInstance(&h, &r, folder().c_str()));
  ASSERT_EQ(1, PLWR_PutInstanceWithId(h, 1000, 0, "one"));
  ASSERT_EQ(1, PLWR_InstanceFileBufferFlush(h));
  EXPECT_EQ(std::vector<std::string>{"one"}, texts("flush"));
  ASSERT_EQ(1, PLWR_PutInstanceWithId(h, 1000, 0, "two"));
  ASSERT_EQ(1, PLWR_InstanceFileBufferFlush(h));
  EXPECT_EQ((std::vector<std::string>{"one", "two"}), texts("flush"));
  ASSERT_EQ(1, PLWR_DeleteInstance(h));

  const PlwrInitRecord p = record("pflush");
  ASSERT_EQ(1, PLWR_Initialize(&p, folder().c_str()));
  ASSERT_EQ(1, PLWR_PutWithId(0, 0, "process line"));
  ASSERT_EQ(1, PLWR_FileBufferFlush());
  EXPECT_EQ(std::vector<std::string>{"process line"}, texts("pflush"));
  ASSERT_EQ(1, PLWR_Finalize());
}

TEST_F(FilesTest, FinalizeClosesAndARestartWritesANewFile) {
  const std::string sub = folder() + "/made/on/demand";  // created when missing
  const PlwrInitRecord r = record("again");
  ASSERT_EQ(1, PLWR_Initialize(&r, sub.c_str()));
  ASSERT_EQ(1, PLWR_PutWithId(1000, 0, "first run"));
  ASSERT_EQ(1, PLWR_Finalize());
  EXPECT_EQ(0, PLWR_PutWithId(1000, 0, "after finalize"));
  EXPECT_EQ(PLWR_E_NOT_INITIALIZED, lastError());
  ASSERT_EQ(1, PLWR_Initialize(&r, sub.c_str()));
  ASSERT_EQ(1, PLWR_PutWithId(1000, 0, "second run"));
  ASSERT_EQ(1, PLWR_Finalize());

  const std::vector<std::string> files = this->files("again", sub);
  // The restart uses the same record and folder, yet must not append to the first file.
  ASSERT_EQ(2u, files.size());
  EXPECT_EQ(std::vector<std::string>{"first run"}, fileTexts(sub + "/" + files[0]));
  EXPECT_EQ(std::vector<std::string>{"second run"}, fileTexts(sub + "/" + files[1]));
}

TEST_F(FilesTest, EmptyFolderMeansTheCurrentFolder) {
  char previous[4096];
  ASSERT_NE(nullptr, getcwd(previous, sizeof previous));
  ASSERT_EQ(0, chdir(folder().c_str()));
  PlwrHandle h = 0;
  const PlwrInitRecord r = record("here");
  // The result is kept instead of asserted here: a failed ASSERT returns from the test at once and
  // would leave the process in the wrong folder for the tests after it.
  const int made = PLWR_CreateInstance(&h, &r, "");
  if (made) {
    PLWR_PutInstanceWithId(h, 0, 0, "in the current folder");
    PLWR_DeleteInstance(h);
  }
  ASSERT_EQ(0, chdir(previous));
  ASSERT_EQ(1, made);
  EXPECT_EQ(std::vector<std::string>{"in the current folder"}, texts("here"));
}

}  // namespace
