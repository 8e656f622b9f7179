// A trace whose file or folder changes under it while it is in use: the next
// write notices a deleted file or folder, makes the folder again by its path
// and starts the next file (attempts that fail use up no sequence number); a
// folder renamed away and replaced by a link keeps receiving the files (the
// link is not followed), and a link put where the deleted folder was is
// refused with an I/O error until the folder is back. POSIX only: the folder
// of open files cannot be removed on Windows.
//
// The writer thread makes a deleted folder and the journal in it again by
// their path whenever it looks (every half flush bound): each change of the
// folder is made in one step, never through a moment when its place is
// empty, where the writer would make it again under the test.
#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <string>
#include <vector>

#include "RuntimeFixture.h"

namespace {

using runtimetest::lastError;
using runtimetest::record;
using runtimetest::RuntimeTest;

using RecoveryTest = RuntimeTest;
namespace fs = std::filesystem;

// Puts `replacement` (a plain file or a link) in the place of the folder
// `sub` in one step; the folder ends up under `replacement`'s name.
void swapPlaces(const std::string& replacement, const std::string& sub) {
  ASSERT_EQ(0, renameat2(AT_FDCWD, replacement.c_str(), AT_FDCWD, sub.c_str(), RENAME_EXCHANGE))
      << std::strerror(errno);
}

// Deletes the folder `sub` in one step: renamed away, then removed.
void removeFolder(const std::string& sub) {
  const std::string gone = sub + ".gone";
  fs::rename(sub, gone);
  fs::remove_all(gone);
}

TEST_F(RecoveryTest, ADeletedFolderIsMadeAgainAndALinkInItsPlaceIsRefused) {
  if (std::getenv("OXAPLW_UNDER_VALGRIND"))
    GTEST_SKIP() << "its folder swaps race the writer at native speed";
  const std::string sub = folder() + "/sub";
  const std::string moved = folder() + "/moved";
  const std::string elsewhere = folder() + "/elsewhere";
  const std::string text(600, 'x');
  const std::string second = "second " + std::string(600, 'y');  // does not fit the first file
  ASSERT_TRUE(fs::create_directory(elsewhere));

  // Each case writes "before" into the first 1 KiB file, changes the folder,
  // and puts lines that need a second file.
  struct Case {
    const char* what;
    void (*change)(const std::string& sub, const std::string& moved, const std::string& other);
    bool written;         // the puts that need the new file succeed
    const char* landsIn;  // "sub" or "moved": where the second file is
  };
  const Case cases[] = {
      {"deleted",
       [](const std::string& s, const std::string&, const std::string&) { removeFolder(s); }, true,
       "sub"},
      {"renamed away, a link in its place",
       [](const std::string& s, const std::string& m, const std::string& o) {
         fs::create_directory_symlink(o, m);
         swapPlaces(m, s);
       },
       true, "moved"},
      {"deleted, a link in its place",
       [](const std::string& s, const std::string&, const std::string& o) {
         fs::create_directory_symlink(o, s + ".link");
         swapPlaces(s + ".link", s);
         fs::remove_all(s + ".link");
       },
       false, nullptr},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "lost" + std::to_string(round++);
    PlwrHandle h = 0;
    const PlwrInitRecord r = record(name.c_str(), 1);  // 1 KiB per file
    ASSERT_EQ(1, PLWR_CreateInstance(&h, &r, sub.c_str()));
    ASSERT_EQ(1, PLWR_PutInstanceWithId(h, 1000, 0, "before"));
    ASSERT_EQ(1, PLWR_InstanceFileBufferFlush(h));
    c.change(sub, moved, elsewhere);
    ASSERT_EQ(1, PLWR_PutInstanceWithId(h, 1000, 0, text.c_str()));  // still fits the first file
    // Puts are accepted into the journal; writing them tells.
    ASSERT_EQ(1, PLWR_PutInstanceWithId(h, 1000, 0, second.c_str()));
    EXPECT_EQ(c.written ? 1 : 0, PLWR_InstanceFileBufferFlush(h));
    // Nothing, not even a journal made again, goes through the link.
    EXPECT_TRUE(fs::is_empty(elsewhere));
    if (!c.written) {
      EXPECT_EQ(PLWR_E_IO, lastError());
      fs::remove(sub);  // the link goes: the folder is made again
      ASSERT_EQ(1, PLWR_InstanceFileBufferFlush(h));
    }
    ASSERT_EQ(1, PLWR_DeleteInstance(h));
    EXPECT_TRUE(tracefiles::entries(elsewhere).empty());
    const std::string in = c.landsIn && std::string(c.landsIn) == "moved" ? moved : sub;
    const std::vector<std::string> found = files(name, in);
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(std::vector<std::string>{second}, fileTexts(in + "/" + found.back()));
    fs::remove_all(sub);
    fs::remove_all(moved);
  }
}

TEST_F(RecoveryTest, ADeletedFileOrFolderStartsTheNextFileAndNoLineIsLost) {
  const std::string sub = folder() + "/sub";
  PlwrHandle h = 0;
  const PlwrInitRecord r = record("lost");
  ASSERT_EQ(1, PLWR_CreateInstance(&h, &r, sub.c_str()));
  ASSERT_EQ(1, PLWR_PutInstanceWithId(h, 1000, 0, "before"));
  ASSERT_EQ(1, PLWR_InstanceFileBufferFlush(h));

  // The file alone.
  fs::remove(sub + "/" + files("lost", sub).at(0));
  ASSERT_EQ(1, PLWR_PutInstanceWithId(h, 1000, 0, "file gone"));
  ASSERT_EQ(1, PLWR_InstanceFileBufferFlush(h));
  ASSERT_EQ(1u, files("lost", sub).size());
  EXPECT_NE(std::string::npos, files("lost", sub)[0].find("_000002.log"));

  // The folder, replaced by a plain file for a while: writing fails, the
  // lines wait in the journal, no sequence number is used up.
  std::ofstream(sub + ".plain") << "x";
  swapPlaces(sub + ".plain", sub);
  fs::remove_all(sub + ".plain");
  ASSERT_EQ(1, PLWR_PutInstanceWithId(h, 1000, 0, "folder gone"));
  EXPECT_EQ(0, PLWR_InstanceFileBufferFlush(h));
  EXPECT_EQ(PLWR_E_IO, lastError());
  EXPECT_EQ(0, PLWR_InstanceFileBufferFlush(h));
  fs::remove(sub);
  ASSERT_EQ(1, PLWR_PutInstanceWithId(h, 1000, 0, "back"));
  ASSERT_EQ(1, PLWR_InstanceFileBufferFlush(h));
  const std::vector<std::string> now = files("lost", sub);
  ASSERT_EQ(1u, now.size());
  EXPECT_NE(std::string::npos, now[0].find("_000003.log"));
  ASSERT_EQ(1, PLWR_DeleteInstance(h));
  EXPECT_EQ((std::vector<std::string>{"folder gone", "back"}), fileTexts(sub + "/" + now[0]));
}

}  // namespace
