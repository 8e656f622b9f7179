// The platform seam's openOwnFile on each kind of entry, on POSIX and on
// Windows: our own regular file opens (for reading, or for appending at its
// end); a missing name, a folder and a link do not, each said as what it is;
// on POSIX also a FIFO (never opened, so never waited for) and a file whose
// mode is wider than the mode expected. Another user's file is neither
// opened nor listed for clearing, and not deleted when it changed hands
// after it was listed; making one needs root, or on Windows the restore
// privilege (ForeignOwner.h says how it is done under wine).
#include <gtest/gtest.h>

#if defined(_WIN32)
#include "Win32.h"
#else
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ForeignOwner.h"
#include "TraceFiles.h"
#include "os/Os.h"

namespace {

using plwrt::os::OwnFileResult;

std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(OwnFileSeam, OnlyOurOwnRegularFileWithinItsModeOpens) {
  tracefiles::TempFolder temp;
  const std::string folder = temp.path();
  const std::string own = folder + "/own.log";
  std::ofstream(own, std::ios::binary) << "first\n";
#if !defined(_WIN32)
  ASSERT_EQ(0, chmod(own.c_str(), 0600));
#endif

  // Appending goes to the end, whatever the position.
  plwrt::os::FileHandle file = plwrt::os::kNoFile;
  ASSERT_EQ(OwnFileResult::opened, plwrt::os::openOwnFile(folder, "own.log", true, 0640, file));
  EXPECT_EQ(6, plwrt::os::fileSize(file));
  EXPECT_TRUE(plwrt::os::writeAll(file, "second\n", 7));
  plwrt::os::closeFile(file);
  EXPECT_EQ("first\nsecond\n", contentOf(own));
  ASSERT_EQ(OwnFileResult::opened, plwrt::os::openOwnFile(folder, "own.log", false, 0640, file));
  char head[5] = {};
  EXPECT_EQ(5, plwrt::os::readAt(file, 0, head, 5));
  EXPECT_EQ("first", std::string(head, 5));
  plwrt::os::closeFile(file);

  std::filesystem::create_directory(folder + "/folder.log");
  std::error_code linked;
  std::filesystem::create_symlink(own, folder + "/link.log", linked);
  const struct {
    const char* name;
    OwnFileResult expected;
    bool run;
  } cases[] = {
      {"missing.log", OwnFileResult::missing, true},
      {"folder.log", OwnFileResult::folder, true},
      // Making a link may need a privilege on Windows.
      {"link.log", OwnFileResult::link, !linked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.run) {
      std::printf("skipped: %s cannot be made here\n", c.name);
      continue;
    }
    for (const bool forAppend : {false, true}) {
      file = plwrt::os::kNoFile;
      EXPECT_EQ(c.expected, plwrt::os::openOwnFile(folder, c.name, forAppend, 0640, file));
      EXPECT_EQ(plwrt::os::kNoFile, file);
    }
  }
  EXPECT_EQ("first\nsecond\n", contentOf(own));
  EXPECT_EQ("a link", plwrt::os::ownFileProblem(OwnFileResult::link, 0640));
  EXPECT_EQ("its mode gives more than 0640",
            plwrt::os::ownFileProblem(OwnFileResult::tooWide, 0640));

#if !defined(_WIN32)
  // A FIFO is never opened, so the look cannot block; a wider mode is not ours.
  ASSERT_EQ(0, mkfifo((folder + "/fifo.log").c_str(), 0600));
  EXPECT_EQ(OwnFileResult::notRegular,
            plwrt::os::openOwnFile(folder, "fifo.log", false, 0640, file));
  ASSERT_EQ(0, chmod(own.c_str(), 0644));
  EXPECT_EQ(OwnFileResult::tooWide, plwrt::os::openOwnFile(folder, "own.log", true, 0640, file));
  EXPECT_EQ(OwnFileResult::opened, plwrt::os::openOwnFile(folder, "own.log", true, 0644, file));
  plwrt::os::closeFile(file);
#endif
}

TEST(OwnFileSeam, AnotherUsersFileIsNeitherOpenedNorListedNorDeleted) {
  tracefiles::TempFolder temp;
  const std::string folder = temp.path();
  std::ofstream(folder + "/own.log", std::ios::binary) << "ours\n";
  std::ofstream(folder + "/theirs.log", std::ios::binary) << "theirs\n";
  plwrt::os::Folder dir;
  ASSERT_TRUE(dir.open(folder));
  std::vector<plwrt::os::FolderEntry> before;
  ASSERT_TRUE(dir.list(before));
  ASSERT_EQ(2u, before.size());
  std::string why;
  if (!foreignowner::give(folder + "/theirs.log", why)) GTEST_SKIP() << why;

  for (const bool forAppend : {false, true}) {
    plwrt::os::FileHandle file = plwrt::os::kNoFile;
    EXPECT_EQ(OwnFileResult::foreignOwner,
              plwrt::os::openOwnFile(folder, "theirs.log", forAppend, 0644, file));
    EXPECT_EQ(plwrt::os::kNoFile, file);
  }
  std::vector<plwrt::os::FolderEntry> after;
  ASSERT_TRUE(dir.list(after));
  ASSERT_EQ(1u, after.size());
  EXPECT_EQ("own.log", after[0].name);
  // Listed while it was ours, given away since: the deletion looks again.
  for (const plwrt::os::FolderEntry& e : before)
    EXPECT_EQ(e.name == "own.log", dir.remove(e)) << e.name;
  EXPECT_EQ("theirs\n", contentOf(folder + "/theirs.log"));
  EXPECT_FALSE(std::filesystem::exists(folder + "/own.log"));
}

}  // namespace
