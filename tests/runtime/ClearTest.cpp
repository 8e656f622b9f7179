// Clearing log files: by age and by number, and hostile names and folders.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include <atomic>
#include <thread>

#include "ChildProcess.h"
#include "ForeignOwner.h"
#include "RuntimeFixture.h"

namespace {

namespace fs = std::filesystem;

using runtimetest::lastError;
using runtimetest::processId;
using runtimetest::readFile;
using runtimetest::record;
using runtimetest::RuntimeTest;

// A file `daysOld` days old holding its own name, read-only when asked.
void plant(const std::string& filePath, int daysOld, bool readOnly = false) {
  std::ofstream(filePath, std::ios::binary) << filePath;
  const auto when =
      fs::file_time_type::clock::now() - std::chrono::hours(24) * daysOld - std::chrono::minutes(1);
  fs::last_write_time(filePath, when);
  if (readOnly)
    fs::permissions(filePath,
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
}

// A process id that no process can have: above Linux's largest, and odd
// where ids are multiples of four (Windows).
constexpr long kDeadPid = 9999999;

// A trace file name of trace `name` with sequence `sequence` of process
// `pid`, started at `start`; by default a process that is gone.
std::string traceFile(const std::string& name, int sequence, long pid = kDeadPid,
                      const char* start = "20260101-120000") {
  char tail[80];
  std::snprintf(tail, sizeof tail, "_%s_%ld_%06d.log", start, pid, sequence);
  return name + tail;
}

// Everything under a folder: relative name -> kind and content.
std::map<std::string, std::string> snapshot(const std::string& root,
                                            const std::string& prefix = std::string()) {
  std::map<std::string, std::string> tree;
  for (const std::string& entry : tracefiles::entries(root + prefix)) {
    const std::string rel = prefix + "/" + entry;
    std::error_code error;
    const fs::file_status status = fs::symlink_status(root + rel, error);
    if (error) continue;
    if (fs::is_symlink(status)) {
      tree[rel] = "link:" + fs::read_symlink(root + rel, error).string();
    } else if (fs::is_directory(status)) {
      tree[rel] = "dir";
      const std::map<std::string, std::string> sub = snapshot(root, rel);
      tree.insert(sub.begin(), sub.end());
    } else {
      tree[rel] = "file:" + readFile(root + rel);
    }
  }
  return tree;
}

// Makes a symbolic link; false where the system does not let this process
// make one (Windows without the privilege, or under wine).
bool makeLink(const std::string& target, const std::string& link, bool toFolder) {
  std::error_code error;
  if (toFolder)
    fs::create_directory_symlink(target, link, error);
  else
    fs::create_symlink(target, link, error);
  return !error;
}

class ClearTest : public RuntimeTest {
 protected:
  void SetUp() override {
    work_ = folder() + "/work";
    ASSERT_TRUE(fs::create_directory(work_));
  }
  std::string work_;
};

TEST_F(ClearTest, ByAgeDeletesFilesOlderThanTheGivenDays) {
  for (int days = 0; days <= 4; ++days) plant(work_ + "/" + traceFile("t", days + 1), days);
  ASSERT_EQ(1, PLWR_LogFileClear((work_ + "/t").c_str(), 1, 2));
  EXPECT_EQ((std::vector<std::string>{traceFile("t", 1), traceFile("t", 2)}),
            tracefiles::entries(work_));
  // Age 0 is every file, also one written this very second.
  std::ofstream(work_ + "/" + traceFile("t", 6)) << "just now";
  ASSERT_EQ(1, PLWR_LogFileClear((work_ + "/t").c_str(), 1, 0));
  EXPECT_EQ(std::vector<std::string>{}, tracefiles::entries(work_));
}

TEST_F(ClearTest, ByNumberKeepsTheNewest) {
  for (int i = 1; i <= 5; ++i) plant(work_ + "/" + traceFile("t", i), 10 - i);  // 5 is the newest
  ASSERT_EQ(1, PLWR_LogFileClear((work_ + "/t").c_str(), 2, 2));
  EXPECT_EQ((std::vector<std::string>{traceFile("t", 4), traceFile("t", 5)}),
            tracefiles::entries(work_));
  ASSERT_EQ(1, PLWR_LogFileClear((work_ + "/t").c_str(), 2, 5));
  EXPECT_EQ(2u, tracefiles::entries(work_).size());
  ASSERT_EQ(1, PLWR_LogFileClear((work_ + "/t").c_str(), 2, 0));
  EXPECT_EQ(std::vector<std::string>{}, tracefiles::entries(work_));
}

TEST_F(ClearTest, NeverDeletesTheLiveFileAndFindsTheLiveTracesFolder) {
  PlwrHandle h = 0;
  const PlwrInitRecord r = record("live");
  ASSERT_EQ(1, PLWR_CreateInstance(&h, &r, work_.c_str()));
  ASSERT_EQ(1, PLWR_PutInstanceWithId(h, 0, 0, "still here"));
  plant(work_ + "/" + traceFile("live", 1), 30);
  // The live file is the newest, but is kept also when nothing is to be kept;
  // with no folder part the live trace's folder is meant.
  ASSERT_EQ(1, PLWR_LogFileClear("live", 2, 0));
  ASSERT_EQ(1, PLWR_LogFileClear("live", 1, 0));
  ASSERT_EQ(1, PLWR_InstanceFileBufferFlush(h));
  ASSERT_EQ(1u, files("live", work_).size());
  EXPECT_EQ(std::vector<std::string>{"still here"},
            fileTexts(work_ + "/" + files("live", work_)[0]));
  EXPECT_EQ(files("live", work_), tracefiles::entries(work_));
  ASSERT_EQ(1, PLWR_DeleteInstance(h));
}

TEST_F(ClearTest, KeepsTheNewestFileOfEachStartOfALiveProcess) {
  // This process is alive; none of these files belongs to one of its live
  // traces, so only the newest-sequence rule keeps them.
  const long self = processId();
  for (int sequence = 1; sequence <= 3; ++sequence)
    plant(work_ + "/" + traceFile("t", sequence, self, "20260101-120000"), 30);
  plant(work_ + "/" + traceFile("t", 7, self, "20260102-080000"), 30);
  plant(work_ + "/" + traceFile("t", 1), 30);
  plant(work_ + "/" + traceFile("t", 2), 30);
  const std::vector<std::string> kept = {traceFile("t", 3, self, "20260101-120000"),
                                         traceFile("t", 7, self, "20260102-080000")};
  for (const int mode : {1, 2}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    ASSERT_EQ(1, PLWR_LogFileClear((work_ + "/t").c_str(), mode, 0));
    EXPECT_EQ(kept, tracefiles::entries(work_));
  }
  // The live files count against the number kept: one more keeps one more.
  plant(work_ + "/" + traceFile("t", 1), 30);
  plant(work_ + "/" + traceFile("t", 2), 29);
  ASSERT_EQ(1, PLWR_LogFileClear((work_ + "/t").c_str(), 2, 3));
  EXPECT_EQ((std::vector<std::string>{kept[0], traceFile("t", 2), kept[1]}),
            tracefiles::entries(work_));
}

// A trace that rotates every few lines while something else keeps clearing
// all its files but the live one: after every line, the trace's newest file
// must be on disk and end with that line.
class ClearWhileWritingTest : public ClearTest {
 protected:
  // Writes until `done`; returns the lines after which the live file was
  // gone (empty when it never was).
  std::vector<int> writeUntil(const std::string& name, PlwrHandle h,
                              const std::atomic<bool>& done) {
    std::vector<int> lost;
    for (int i = 0; !done.load() || i < 200; ++i) {
      const std::string text = "line " + std::to_string(i);
      if (PLWR_PutInstanceWithId(h, 0, 0, text.c_str()) != 1 ||
          PLWR_InstanceFileBufferFlush(h) != 1) {
        lost.push_back(i);
        continue;
      }
      const std::vector<std::string> now = files(name, work_);
      const std::vector<std::string> last =
          now.empty() ? std::vector<std::string>() : fileTexts(work_ + "/" + now.back());
      if (last.empty() || last.back() != text) lost.push_back(i);
    }
    return lost;
  }
};

TEST_F(ClearWhileWritingTest, NeverDeletesTheFileBeingWritten) {
#if defined(_WIN32)
  // Fewer under wine, which is slow to open and delete files. A file that the
  // writer has open to read it back cannot be deleted there, and the clear
  // reports it: only the live file's survival is checked.
  const int clears = 300;
  const bool clearsMustSucceed = false;
#else
  const int clears = 3000;
  const bool clearsMustSucceed = true;
#endif
  std::string name, clearText;
  struct Case {
    const char* clearer;
    const char* name;
    std::function<bool()> clear;
  } cases[] = {
      {"another thread of this process", "thread",
       [&] {
         bool ok = true;
         for (int i = 0; i < clears; ++i)
           ok = PLWR_LogFileClear(clearText.c_str(), 2, 0) == 1 && ok;
         return ok;
       }},
      {"another process", "process",
       [&] {
         return childprocess::run(OXAPLW_RUNTIME_CHILD,
                                  {"clear", clearText, "2", "0", std::to_string(clears)}) == 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clearer);
    name = c.name;
    clearText = work_ + "/" + name;
    PlwrHandle h = 0;
    const PlwrInitRecord r = record(name.c_str(), 1);  // a new file every kibibyte
    ASSERT_EQ(1, PLWR_CreateInstance(&h, &r, work_.c_str()));
    std::atomic<bool> done{false};
    bool cleared = false;
    std::thread clearer([&] {
      cleared = c.clear();
      done = true;
    });
    const std::vector<int> lost = writeUntil(name, h, done);
    clearer.join();
    EXPECT_TRUE(cleared || !clearsMustSucceed);
    EXPECT_EQ(std::vector<int>{}, lost);
    // Files were cleared while the trace rotated: all but the live one go now.
    ASSERT_EQ(1, PLWR_LogFileClear(clearText.c_str(), 2, 0));
    const std::vector<std::string> left = files(name, work_);
    ASSERT_EQ(1u, left.size());
    EXPECT_GT(left[0].substr(left[0].size() - 10), std::string("000005.log"));
    ASSERT_EQ(1, PLWR_DeleteInstance(h));
  }
}

TEST_F(ClearTest, TouchesOnlyRegularFilesOfThatTraceDirectlyInTheFolder) {
  const std::string outside = folder() + "/outside";
  ASSERT_TRUE(fs::create_directory(outside));
  plant(outside + "/victim", 30);
  plant(outside + "/" + traceFile("a", 9), 30);  // a's file, but in another folder

  plant(work_ + "/" + traceFile("a", 1), 30);        // deleted
  plant(work_ + "/" + traceFile("a", 2), 30, true);  // read-only, still a's: deleted
  plant(work_ + "/" + traceFile("a_b", 1), 30);      // trace "a_b", not "a"
  plant(work_ + "/" + traceFile("A", 1), 30);        // another name
  plant(work_ + "/a.log", 30);
  plant(work_ + "/" + traceFile("a", 3) + ".bak", 30);
  plant(work_ + "/" + traceFile("xa", 1), 30);
  plant(work_ + "/a_20260101-1200_4242_000001.log", 30);     // wrong shape
  plant(work_ + "/a_20260101-120000_04242_000001.log", 30);  // pid with a leading zero
  plant(work_ + "/a_20260101-120000_4242_00001.log", 30);    // five-digit sequence
  const bool linked = makeLink(outside + "/victim", work_ + "/" + traceFile("a", 4), false) &&
                      makeLink(outside, work_ + "/" + traceFile("a", 5), true);
#if !defined(_WIN32)
  ASSERT_TRUE(linked);
#else
  if (!linked) std::printf("no symbolic links here: the link cases are left out\n");
#endif
  ASSERT_TRUE(fs::create_directory(work_ + "/" + traceFile("a", 6)));
  plant(work_ + "/" + traceFile("a", 6) + "/" + traceFile("a", 7), 30);
  plant(work_ + "/" + traceFile("a", 8), 30);  // a's file, but another user's
  std::string why;
  const bool given = foreignowner::give(work_ + "/" + traceFile("a", 8), why);
  if (!given) std::printf("another user's file left out: %s\n", why.c_str());

  std::map<std::string, std::string> expected = snapshot(folder());
  expected.erase("/work/" + traceFile("a", 1));
  expected.erase("/work/" + traceFile("a", 2));
  if (!given) expected.erase("/work/" + traceFile("a", 8));

  ASSERT_EQ(1, PLWR_LogFileClear((work_ + "/a").c_str(), 1, 0));
  EXPECT_EQ(expected, snapshot(folder()));
  ASSERT_EQ(1, PLWR_LogFileClear((work_ + "/a").c_str(), 2, 0));
  EXPECT_EQ(expected, snapshot(folder()));
}

TEST_F(ClearTest, RefusesBadNamesModesAndValuesAndDeletesNothing) {
  plant(work_ + "/" + traceFile("a", 1), 30);
  plant(folder() + "/" + traceFile("a", 1), 30);
  const std::map<std::string, std::string> before = snapshot(folder());
  struct Case {
    std::string text;
    int mode;
    long value;
    int error;
  } cases[] = {
      {work_ + "/", 1, 0, PLWR_E_BAD_NAME},  // empty name
      {"", 1, 0, PLWR_E_BAD_NAME},
      {work_ + "/..", 1, 0, PLWR_E_BAD_NAME},
      {work_ + "/.", 2, 0, PLWR_E_BAD_NAME},
      {work_ + "/" + std::string(65, 'a'), 1, 0, PLWR_E_BAD_NAME},
      {work_ + "/a*", 1, 0, PLWR_E_BAD_NAME},
      {work_ + "/a b", 1, 0, PLWR_E_BAD_NAME},
      {work_ + "/a", 0, 0, PLWR_E_BAD_ARGUMENT},
      {work_ + "/a", 3, 0, PLWR_E_BAD_ARGUMENT},
      {work_ + "/a", -1, 0, PLWR_E_BAD_ARGUMENT},
      {work_ + "/a", 1, -1, PLWR_E_BAD_ARGUMENT},
      {work_ + "/a", 2, -5, PLWR_E_BAD_ARGUMENT},
      {work_ + "/missing/a", 1, 0, PLWR_E_IO},
      {work_ + "/" + traceFile("a", 1) + "/a", 1, 0, PLWR_E_IO},  // a file as folder
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " mode " + std::to_string(c.mode) + " value " + std::to_string(c.value));
    EXPECT_EQ(0, PLWR_LogFileClear(c.text.c_str(), c.mode, c.value));
    EXPECT_EQ(c.error, lastError());
    EXPECT_EQ(before, snapshot(folder()));
  }
  EXPECT_EQ(0, PLWR_LogFileClear(nullptr, 1, 0));
  EXPECT_EQ(PLWR_E_NULL_ARGUMENT, lastError());
}

TEST_F(ClearTest, HostileTraceNamesCreateNothing) {
  const std::string root = folder();
  const std::map<std::string, std::string> before = snapshot(root);
  const std::string names[] = {"../x",     "/tmp/abs", root + "/abs", "",     std::string(65, 'n'),
                               ".",        "..",       "a/b",         "a\\b", "tab\tname",
                               "new\nline"};
  for (const std::string& name : names) {
    SCOPED_TRACE("name '" + name + "'");
    const PlwrInitRecord r = record(name.c_str());
    PlwrHandle h = 77;
    EXPECT_EQ(0, PLWR_CreateInstance(&h, &r, work_.c_str()));
    EXPECT_EQ(PLWR_E_BAD_NAME, lastError());
    EXPECT_EQ(0u, h);
    EXPECT_EQ(0, PLWR_Initialize(&r, work_.c_str()));
    EXPECT_EQ(PLWR_E_BAD_NAME, lastError());
    EXPECT_EQ(before, snapshot(root));
  }
  // 64 characters is still a name.
  const std::string longest(64, 'n');
  const PlwrInitRecord r = record(longest.c_str());
  PlwrHandle h = 0;
  ASSERT_EQ(1, PLWR_CreateInstance(&h, &r, work_.c_str()));
  ASSERT_EQ(1, PLWR_DeleteInstance(h));
  EXPECT_EQ(1u, files(longest, work_).size());
}

}  // namespace
