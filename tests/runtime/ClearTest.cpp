// Clearing log files: by age and by number, and hostile names and folders.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "RuntimeFixture.h"

namespace {

namespace fs = std::filesystem;

using runtimetest::lastError;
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

// A trace file name of trace `name` with sequence `sequence` of process 4242.
std::string traceFile(const std::string& name, int sequence) {
  char tail[64];
  std::snprintf(tail, sizeof tail, "_20260101-120000_4242_%06d.log", sequence);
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

  std::map<std::string, std::string> expected = snapshot(folder());
  expected.erase("/work/" + traceFile("a", 1));
  expected.erase("/work/" + traceFile("a", 2));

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
