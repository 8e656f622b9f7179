// The journal that holds a trace's accepted lines until they are in its
// file: a name taken by something else, a journal or folder deleted while in
// use (made again, through a kill), recovery once its owner is gone and
// never while it runs (POSIX only: they fork), and deletions again and again
// under puts of four threads.
#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "DurabilityFixture.h"
#include "os/Os.h"
#include "store/Journal.h"

namespace {

using namespace durabilitytest;

#if !defined(_WIN32)
// POSIX only from here to the next case: they fork the process that dies,
// and the last one makes a process of a chosen id with clone3().
TEST_F(DurabilityTest, AJournalNameTakenBySomethingElseGetsAFallbackThatRecoveryFinds) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A folder squats on the journal's name of this process.
    const std::string taken = folder() + "/" + plwrt::Journal::fileName("squat", getpid());
    if (mkdir(taken.c_str(), 0700) != 0) _exit(2);
    setenv("PLWRT_FLUSH_MS", "60000", 1);  // the lines stay in the journal
    PlwrHandle h = 0;
    const PlwrInitRecord r = record("squat");
    if (!PLWR_CreateInstance(&h, &r, folder().c_str())) _exit(3);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (const std::string& text : numbered("line", 500))
      if (!PLWR_PutInstanceWithId(h, 1000, 0, text.c_str())) _exit(4);
    raise(SIGKILL);
  }
  ASSERT_TRUE(WIFSIGNALED(waitFor(child, 60)));
  EXPECT_TRUE(journalsLeft(folder()));
  int failed = -1;
  EXPECT_EQ(1, plwrt::Journal::recoverFolder(folder(), &failed));
  EXPECT_EQ(0, failed);
  EXPECT_EQ(numbered("line", 500), textsOf(linesOf(folder(), "squat", child)));
}

TEST_F(DurabilityTest, AJournalDeletedWhileInUseIsMadeAgainAndKeepsTheLaterLinesThroughAKill) {
  enum class Gone { journal, folder, journalAndNameTaken };
  const struct {
    const char* what;
    Gone gone;
    bool flush;  // a flush notices it, else the writer thread
  } cases[] = {{"the journal deleted", Gone::journal, true},
               {"the folder deleted", Gone::folder, true},
               {"the journal deleted and its name taken", Gone::journalAndNameTaken, true},
               {"the journal deleted, noticed by the writer", Gone::journal, false}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string sub = folder() + "/" + std::to_string(++round);
    const std::string err = folder() + "/stderr" + std::to_string(round);
    ASSERT_TRUE(std::filesystem::create_directory(sub));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || dup2(fd, 2) < 0) _exit(2);
      // The lines stay in the journal (when a flush notices the deletion).
      setenv("PLWRT_FLUSH_MS", c.flush ? "60000" : "100", 1);
      PlwrHandle h = 0;
      const PlwrInitRecord r = record("gone");
      if (!PLWR_CreateInstance(&h, &r, sub.c_str())) _exit(3);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      for (const std::string& text : numbered("before", 200))
        if (!PLWR_PutInstanceWithId(h, 1000, 0, text.c_str())) _exit(4);
      if (PLWR_InstanceFileBufferFlush(h) != 1) _exit(5);
      const std::string journal = sub + "/" + plwrt::Journal::fileName("gone", getpid());
      std::error_code ignored;
      if (c.gone == Gone::folder ? std::filesystem::remove_all(sub, ignored) == 0
                                 : unlink(journal.c_str()) != 0)
        _exit(6);
      if (c.gone == Gone::journalAndNameTaken && mkdir(journal.c_str(), 0700) != 0) _exit(7);
      // Into the deleted journal, until the flush finds it gone.
      for (const std::string& text : numbered("after", 300))
        if (!PLWR_PutInstanceWithId(h, 1000, 0, text.c_str())) _exit(8);
      if (c.flush && PLWR_InstanceFileBufferFlush(h) != 1) _exit(9);
      // Or the writer thread's pass, which says so on stderr.
      for (int i = 0; !c.flush && i < 6000 && readFile(err).find("made again") == std::string::npos;
           ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // Into the journal made again only, when the process is killed.
      for (const std::string& text : numbered("late", 500))
        if (!PLWR_PutInstanceWithId(h, 1000, 0, text.c_str())) _exit(10);
      raise(SIGKILL);
      _exit(11);
    }
    const int status = waitFor(child, 60);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    const std::vector<std::string> said = splitLines(readFile(err));
    ASSERT_EQ(1u, said.size()) << readFile(err);
    EXPECT_NE(std::string::npos, said[0].find("plwrt: trace gone: its journal was deleted: made "
                                              "again as " +
                                              sub + "/.gone_"))
        << said[0];
    EXPECT_EQ(c.gone == Gone::journalAndNameTaken,
              said[0].find(plwrt::Journal::fileName("gone", child)) == std::string::npos)
        << said[0];
    if (c.gone == Gone::journalAndNameTaken) {
      ASSERT_EQ(0, rmdir((sub + "/" + plwrt::Journal::fileName("gone", child)).c_str()));
    }
    int failed = -1;
    EXPECT_EQ(1, plwrt::Journal::recoverFolder(sub, &failed));
    EXPECT_EQ(0, failed);
    // The lines written before the folder went are gone with it.
    std::vector<std::string> expected;
    if (c.gone != Gone::folder) expected = numbered("before", 200);
    for (const char* stem : {"after", "late"})
      for (const std::string& text : numbered(stem, stem[0] == 'a' ? 300 : 500))
        expected.push_back(text);
    EXPECT_EQ(expected, textsOf(linesOf(sub, "gone", child)));
    EXPECT_FALSE(journalsLeft(sub));
  }
}

// The first journal in `folder`, by path; empty when there is none.
std::string journalIn(const std::string& folder) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error))
    if (tracefiles::isJournal(it->path().filename().string())) return it->path().string();
  return std::string();
}

// A child that puts `count` lines into trace "owner" with its writer asleep
// (they stay in the journal), says so on `ready` and waits: killed with
// SIGKILL (`die`), or told to go on, when it deletes the trace and exits.
[[noreturn]] void traceAndWait(const std::string& folder, int count, int ready, int go) {
  setenv("PLWRT_FLUSH_MS", "60000", 1);
  PlwrHandle h = 0;
  const PlwrInitRecord r = record("owner");
  if (!PLWR_CreateInstance(&h, &r, folder.c_str())) _exit(3);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (const std::string& text : numbered("line", count))
    if (!PLWR_PutInstanceWithId(h, 1000, 0, text.c_str())) _exit(4);
  char byte = 1;
  if (write(ready, &byte, 1) != 1) _exit(5);
  if (read(go, &byte, 1) != 1) _exit(6);
  _exit(PLWR_DeleteInstance(h) == 1 ? 0 : 7);
}

// A process of id `pid` that waits to be killed, made with clone3() and its
// chosen id (root in its pid namespace only); -1 when that is not possible.
pid_t processWithId(pid_t pid) {
#if defined(SYS_clone3)
  struct CloneArgs {  // struct clone_args up to set_tid_size
    std::uint64_t flags, pidfd, childTid, parentTid, exitSignal, stack, stackSize, tls, setTid,
        setTidSize;
  } args = {};
  args.exitSignal = SIGCHLD;
  args.setTid = reinterpret_cast<std::uintptr_t>(&pid);
  args.setTidSize = 1;
  const long made = syscall(SYS_clone3, &args, sizeof args);
  if (made == 0)
    for (;;) pause();
  return made > 0 ? static_cast<pid_t>(made) : -1;
#else
  (void)pid;
  return -1;
#endif
}

// A journal is recovered once its owner is gone and never while it runs:
// not while its process runs (another process, or this one), and once it is
// gone, also when its id already belongs to another process (which started
// later). A journal of the earlier format, whose owner held a lock on it, is
// left alone while that lock is held.
TEST_F(DurabilityTest, AJournalIsRecoveredOnceItsOwnerIsGoneAndNeverWhileItRuns) {
  {
    SCOPED_TRACE("its owner runs, then ends");
    int ready[2], go[2];
    ASSERT_EQ(0, pipe(ready));
    ASSERT_EQ(0, pipe(go));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) traceAndWait(folder(), 200, ready[1], go[0]);
    char byte = 0;
    ASSERT_EQ(1, read(ready[0], &byte, 1));
    EXPECT_EQ(0, plwrt::Journal::recoverFolder(folder()));
    ASSERT_EQ(1, write(go[1], &byte, 1));
    const int status = waitFor(child, 60);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
    EXPECT_EQ(numbered("line", 200), textsOf(linesOf(folder(), "owner", child)));
    EXPECT_FALSE(journalsLeft(folder()));
  }
  {
    SCOPED_TRACE("this process's own trace");
    PlwrHandle h = 0;
    const PlwrInitRecord r = record("mine");
    ASSERT_EQ(1, PLWR_CreateInstance(&h, &r, folder().c_str()));
    ASSERT_EQ(1, PLWR_PutInstanceWithId(h, 1000, 0, "mine"));
    EXPECT_EQ(0, plwrt::Journal::recoverFolder(folder()));
    ASSERT_EQ(1, PLWR_DeleteInstance(h));
    EXPECT_EQ(std::vector<std::string>{"mine"}, textsOf(linesOf(folder(), "mine", getpid())));
  }
  // Killed with lines in its journal.
  const auto killedOwner = [&](const std::string& sub) {
    int ready[2], go[2];
    if (pipe(ready) != 0 || pipe(go) != 0) return pid_t{-1};
    const pid_t child = fork();
    if (child == 0) traceAndWait(sub, 300, ready[1], go[0]);
    char byte = 0;
    const bool put = child > 0 && read(ready[0], &byte, 1) == 1;
    if (child > 0) kill(child, SIGKILL);
    if (child > 0) waitFor(child, 60);
    for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
    return put ? child : pid_t{-1};
  };
  {
    SCOPED_TRACE("its id taken by a later process");
    const std::string sub = folder() + "/reused";
    ASSERT_TRUE(std::filesystem::create_directory(sub));
    const pid_t dead = killedOwner(sub);
    ASSERT_GT(dead, 0);
    const pid_t later = processWithId(dead);
    if (later > 0) {
      EXPECT_TRUE(plwrt::os::processAlive(dead));
      EXPECT_EQ(1, plwrt::Journal::recoverFolder(sub));
      kill(later, SIGKILL);
      waitFor(later, 60);
      EXPECT_EQ(numbered("line", 300), textsOf(linesOf(sub, "owner", dead)));
    } else {
      std::printf(
          "[   NOTE   ] no process of a chosen id can be made here (%s): the id "
          "taken over is not tried\n",
          std::strerror(errno));
    }
  }
  {
    SCOPED_TRACE("the earlier format, held locked, then not");
    const std::string sub = folder() + "/locked";
    ASSERT_TRUE(std::filesystem::create_directory(sub));
    const pid_t dead = killedOwner(sub);
    ASSERT_GT(dead, 0);
    const std::string journal = journalIn(sub);
    ASSERT_FALSE(journal.empty());
    const int fd = open(journal.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::uint32_t version = 2;  // after the 8 bytes of the magic
    ASSERT_EQ(4, pwrite(fd, &version, sizeof version, 8));
    ASSERT_EQ(0, flock(fd, LOCK_EX));
    EXPECT_EQ(0, plwrt::Journal::recoverFolder(sub));
    ASSERT_EQ(0, flock(fd, LOCK_UN));
    EXPECT_EQ(1, plwrt::Journal::recoverFolder(sub));
    close(fd);
    EXPECT_EQ(numbered("line", 300), textsOf(linesOf(sub, "owner", dead)));
    EXPECT_FALSE(journalsLeft(sub));
  }
}
#endif

TEST_F(DurabilityTest, AJournalDeletedAgainAndAgainUnderPutsOfFourThreadsLosesAndRepeatsNoLine) {
  PlwrHandle h = 0;
  const PlwrInitRecord r = record("again");
  ASSERT_EQ(1, PLWR_CreateInstance(&h, &r, folder().c_str()));
  const std::string journal =
      folder() + "/" + plwrt::Journal::fileName("again", runtimetest::processId());
  constexpr int kThreads = 4;
  constexpr int kLines = 20000;
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([h, t, &finished] {
      for (const std::string& text : numbered("thread " + std::to_string(t), kLines))
        PLWR_PutInstanceWithId(h, 1000, 0, text.c_str());
      finished.fetch_add(1);
    });
  // Deleted again and again while the threads put: claims under way in the
  // old journal as it is sealed, puts holding it after.
  int deleted = 0;
  for (int round = 0; finished.load() < kThreads || (deleted < 3 && round < 2000); ++round) {
    std::error_code error;
    deleted += std::filesystem::remove(journal, error);
    PLWR_InstanceFileBufferFlush(h);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_EQ(1, PLWR_DeleteInstance(h));
  EXPECT_GT(deleted, 2) << deleted;
  EXPECT_FALSE(journalsLeft(folder()));
  std::vector<std::vector<std::string>> seen(kThreads);
  for (const std::string& text : textsOf(linesOf(folder(), "again", runtimetest::processId())))
    seen.at(static_cast<std::size_t>(text.at(7) - '0')).push_back(text);
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(numbered("thread " + std::to_string(t), kLines), seen[static_cast<std::size_t>(t)]);
}

}  // namespace
