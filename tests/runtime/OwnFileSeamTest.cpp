// The platform seam's openOwnFile on each kind of entry, on POSIX and on
// Windows: our own regular file opens (for reading, or for appending at its
// end); a missing name, a folder and a link do not, each said as what it is;
// on POSIX also a FIFO (never opened, so never waited for) and a file whose
// mode is wider than the mode expected. Another user's file is neither
// opened nor listed for clearing, and not deleted when it changed hands
// after it was listed; making one needs root, or on Windows the restore
// privilege (ForeignOwner.h says how it is done under wine).
// Beside it, processStart, by which recovery tells a journal's owner that
// still runs from one that ended.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include "Win32.h"
#else
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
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

// A process's start: the same each time it is read while it runs, and 0
// once it has ended, before it is reaped (or,
// on Windows, while a handle to it is held) and after.
TEST(ProcessStartSeam, TellsARunningProcessFromAnEndedOne) {
  const std::uint64_t self = plwrt::os::processStart(plwrt::os::processId());
  ASSERT_NE(0u, self);
  ASSERT_NE(plwrt::os::kUnknownStart, self);
  EXPECT_EQ(self, plwrt::os::processStart(plwrt::os::processId()));
#if defined(_WIN32)
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child = {};
  char command[] = "cmd.exe /c exit 0";
  ASSERT_TRUE(CreateProcessA(nullptr, command, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                             nullptr, &startup, &child));
  const std::uint64_t pid = child.dwProcessId;
  const std::uint64_t running = plwrt::os::processStart(pid);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(child.hProcess, 30000));
  EXPECT_EQ(0u, plwrt::os::processStart(pid)) << "ended, its handle still held";
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
#else
  int go[2];
  ASSERT_EQ(0, pipe(go));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char byte = 0;
    _exit(read(go[0], &byte, 1) == 1 ? 0 : 1);
  }
  const std::uint64_t pid = static_cast<std::uint64_t>(child);
  const std::uint64_t running = plwrt::os::processStart(pid);
  ASSERT_EQ(1, write(go[1], "x", 1));
  // Ended but not reaped: a zombie, which runs no more.
  siginfo_t info;
  ASSERT_EQ(0, waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT));
  EXPECT_EQ(0u, plwrt::os::processStart(pid)) << "ended, not yet reaped";
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  close(go[0]);
  close(go[1]);
#endif
  // A child that ended at once may have been read as ended already. (Its
  // start may equal ours: starts are counted in clock ticks.)
  if (running != 0) {
    EXPECT_NE(plwrt::os::kUnknownStart, running);
  }
  EXPECT_EQ(0u, plwrt::os::processStart(pid)) << "gone";
  EXPECT_EQ(0u, plwrt::os::processStart(0));
}

}  // namespace
