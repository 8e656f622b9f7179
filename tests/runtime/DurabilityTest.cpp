// Durability of accepted lines, in real processes and files: every way to die,
// a recovery killed halfway, an idle trace, forks from a threaded process and
// daemon(), puts from a signal handler, a disk that fails and a ring that
// cannot be made. POSIX only. The program holds the runtime's objects, so that
// it can reach the platform seam's fault injection.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "store/Journal.h"
#include "os/Os.h"
#include "RuntimeFixture.h"
#include "plwrtStats.h"

namespace {

using runtimetest::lastError;
using runtimetest::readFile;
using runtimetest::record;
using runtimetest::splitLines;

const std::regex kLine(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} \d+ \d+ -?\d+ .*)");

// The lines of trace `name` of process `pid` in `folder`, file after file;
// every file must end in a whole line and hold no NUL byte.
std::vector<std::string> linesOf(const std::string& folder, const std::string& name, long pid) {
  const std::regex pattern = runtimetest::fileNamePattern(name, pid);
  std::vector<std::string> all;
  for (const std::string& entry : tracefiles::entries(folder)) {
    if (!std::regex_match(entry, pattern)) continue;
    const std::string content = readFile(folder + "/" + entry);
    EXPECT_EQ(std::string::npos, content.find('\0')) << entry;
    if (!content.empty()) {
      EXPECT_EQ('\n', content.back()) << entry << " ends in a torn line";
    }
    for (const std::string& line : splitLines(content)) {
      // The prefix decides (a regex over a 200 KiB text would overflow the stack).
      EXPECT_TRUE(std::regex_match(line.substr(0, 256), kLine))
          << "torn line: " << line.substr(0, 256);
      all.push_back(line);
    }
  }
  return all;
}

std::vector<std::string> textsOf(const std::vector<std::string>& lines) {
  std::vector<std::string> texts;
  for (const std::string& line : lines) texts.push_back(tracefiles::lineText(line));
  return texts;
}

std::vector<std::string> numbered(const std::string& stem, int count) {
  std::vector<std::string> texts;
  for (int i = 0; i < count; ++i) texts.push_back(stem + " " + std::to_string(i));
  return texts;
}

bool journalsLeft(const std::string& folder) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error))
    if (tracefiles::isJournal(it->path().filename().string())) return true;
  return false;
}

// Waits for `child` at most `seconds`; kills it and returns -1 when it hangs.
int waitFor(pid_t child, int seconds) {
  int status = 0;
  for (int i = 0; i < seconds * 1000; ++i) {
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  return -1;
}

// True under valgrind (its preloaded library): a child forked from a threaded
// process there reports the other threads' memory as lost and exits with
// the tool's error status.
bool underValgrind() {
  const char* preload = std::getenv("LD_PRELOAD");
  return preload && std::strstr(preload, "vgpreload") != nullptr;
}

enum class Death { abort, segv, terminate, kill };

// In a child: a trace of `count` records, then the death.
// `settle`: waits before the puts until the writer thread, started with the
// trace, has made its first pass and sleeps, so that with a long flush bound
// the lines stay in the journal even on a loaded machine.
[[noreturn]] void traceAndDie(const std::string& folder, int count, Death how,
                              bool settle = false) {
  const struct rlimit noCore = {0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  PlwrHandle h = 0;
  const PlwrInitRecord r = record("die");
  if (!PLWR_CreateInstance(&h, &r, folder.c_str())) _exit(3);
  if (settle) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (const std::string& text : numbered("record", count))
    if (!PLWR_PutInstanceWithId(h, 1000, 0, text.c_str())) _exit(4);
  switch (how) {
    case Death::abort:
      std::abort();
    case Death::segv:
      raise(SIGSEGV);
      break;
    case Death::terminate:
      std::terminate();
    case Death::kill:
      raise(SIGKILL);
      break;
  }
  _exit(5);
}

class DurabilityTest : public ::testing::Test {
 protected:
  const std::string& folder() const { return temp_.path(); }
  tracefiles::TempFolder temp_;
};

TEST_F(DurabilityTest, EveryWayToDieKeepsEveryRecordOnceInOrder) {
  struct Case {
    const char* what;
    Death how;
    int signal;
  };
  const Case cases[] = {{"abort", Death::abort, SIGABRT},
                        {"SIGSEGV", Death::segv, SIGSEGV},
                        {"std::terminate", Death::terminate, SIGABRT},
                        {"SIGKILL", Death::kill, SIGKILL}};
  int round = 0;
  for (const Case& c : cases) {
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer takes SIGSEGV itself and exits with its own status.
    if (c.how == Death::segv) continue;
#endif
    for (const int count : {1000, 10000}) {
      SCOPED_TRACE(std::string(c.what) + " after " + std::to_string(count));
      const std::string sub = folder() + "/" + std::to_string(++round);
      ASSERT_TRUE(std::filesystem::create_directory(sub));
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) traceAndDie(sub, count, c.how);
      const int status = waitFor(child, 60);
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(c.signal, WTERMSIG(status));
      // Recovery: the next trace made in the folder, or plwrt-tail.
      if (round % 2 == 0) {
        PlwrHandle h = 0;
        const PlwrInitRecord r = record("next");
        ASSERT_EQ(1, PLWR_CreateInstance(&h, &r, sub.c_str()));
        ASSERT_EQ(1, PLWR_DeleteInstance(h));
      } else {
        const std::string command =
            std::string(PLWRT_TAIL_PATH) + " --recover " + sub + " > /dev/null";
        ASSERT_EQ(0, std::system(command.c_str()));
      }
      // After the records, a crash's line of how the process ended.
      std::vector<std::string> texts = textsOf(linesOf(sub, "die", child));
      const bool saysEnded =
          !texts.empty() && texts.back().compare(0, 24, "plwrt: process ended by ") == 0;
      EXPECT_EQ(c.how != Death::kill, saysEnded);
      if (saysEnded) texts.pop_back();
      EXPECT_EQ(numbered("record", count), texts);
      EXPECT_FALSE(journalsLeft(sub));
    }
  }
}

// The program's handler: leaves a mark (valgrind replaces a forked child's
// exit status with its own) and ends the process.
char g_handledMark[4096];
void appHandler(int) {
  const int fd = open(g_handledMark, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd >= 0) close(fd);
  _exit(42);
}

// The program's own handler for `signal`.
void installAppHandler(int signal) {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = &appHandler;
  sigaction(signal, &action, nullptr);
}

TEST_F(DurabilityTest, EndingSignalsWriteEveryLineAndKeepTheirStatusAndTheProgramsHandlers) {
  enum class App { none, before, after, signalsOff };
  struct Case {
    int signal;
    App app;
  };
  const Case cases[] = {{SIGTERM, App::none},      {SIGINT, App::none},    {SIGHUP, App::none},
                        {SIGQUIT, App::none},      {SIGTERM, App::before}, {SIGINT, App::after},
                        {SIGTERM, App::signalsOff}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.signal)) + ", program's handler " +
                 std::to_string(static_cast<int>(c.app)));
    const std::string sub = folder() + "/" + std::to_string(++round);
    ASSERT_TRUE(std::filesystem::create_directory(sub));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const struct rlimit noCore = {0, 0};
      setrlimit(RLIMIT_CORE, &noCore);
      // The lines stay pending: only the signal's handling writes them.
      setenv("PLWRT_FLUSH_MS", "60000", 1);
      if (c.app == App::signalsOff) setenv("PLWRT_SIGNALS", "0", 1);
      std::snprintf(g_handledMark, sizeof g_handledMark, "%s/handled", sub.c_str());
      if (c.app == App::before) installAppHandler(c.signal);
      PlwrHandle h = 0;
      const PlwrInitRecord r = record("ending");
      if (!PLWR_CreateInstance(&h, &r, sub.c_str())) _exit(3);
      if (c.app == App::after) installAppHandler(c.signal);
      struct sigaction now;
      if (c.app == App::signalsOff &&
          (sigaction(c.signal, nullptr, &now) != 0 || now.sa_handler != SIG_DFL))
        _exit(4);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the writer's first pass
      for (const std::string& text : numbered("record", 1000))
        if (!PLWR_PutInstanceWithId(h, 1000, 0, text.c_str())) _exit(5);
      raise(c.signal);
      _exit(6);
    }
    const int status = waitFor(child, 60);
    if (c.app == App::before || c.app == App::after) {
      // The program's handler ran, as without the runtime.
      EXPECT_TRUE(std::filesystem::exists(sub + "/handled"));
      ASSERT_TRUE(WIFEXITED(status)) << status;
      if (!underValgrind()) {
        EXPECT_EQ(42, WEXITSTATUS(status));
      }
      continue;
    }
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(c.signal, WTERMSIG(status));
    if (c.app == App::signalsOff) {
      EXPECT_TRUE(journalsLeft(sub));  // nothing ran: the next recovery writes them
      continue;
    }
    // Written before the process ended, with no recovery, and no journal left.
    EXPECT_EQ(numbered("record", 1000), textsOf(linesOf(sub, "ending", child)));
    EXPECT_FALSE(journalsLeft(sub));
  }
}

TEST_F(DurabilityTest, ARecoveryKilledHalfwayStillWritesEachRecordOnce) {
  struct Case {
    const char* what;
    std::size_t partial;  // bytes of the first write before the recovery dies
  };
  const Case cases[] = {{"in the middle of a line", 3001}, {"after a whole write", 1u << 30}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string sub = folder() + "/" + std::to_string(++round);
    ASSERT_TRUE(std::filesystem::create_directory(sub));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // A writer that sleeps: the lines stay in the journal for recovery.
      setenv("PLWRT_FLUSH_MS", "60000", 1);
      traceAndDie(sub, 3000, Death::kill, true);
    }
    ASSERT_TRUE(WIFSIGNALED(waitFor(child, 60)));
    const pid_t recoverer = fork();
    ASSERT_GE(recoverer, 0);
    if (recoverer == 0) {
      plwrt::os::injectWriteFailures(1, -42, c.partial);
      plwrt::Journal::recoverFolder(sub);
      _exit(0);
    }
    const int status = waitFor(recoverer, 60);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(42, WEXITSTATUS(status));  // it died writing
    EXPECT_TRUE(journalsLeft(sub));
    int failed = -1;
    EXPECT_EQ(1, plwrt::Journal::recoverFolder(sub, &failed));
    EXPECT_EQ(0, failed);
    EXPECT_EQ(numbered("record", 3000), textsOf(linesOf(sub, "die", child)));
    EXPECT_FALSE(journalsLeft(sub));
  }
}

TEST_F(DurabilityTest, AWriterKilledRightAfterALineFeedInsideATextLeavesNoFragment) {
  // Texts as hex dumps carry them: CR LF inside the text, then the line's
  // own line feed. The recovery's first write dies right after a line feed
  // inside a text (and, in the second case, after the text's last one);
  // the next recovery must write every line once, whole, nothing of a
  // fragment kept.
  constexpr int kLines = 400;
  auto text = [](int i) {
    return "dump " + std::to_string(i) + " 0d 0a\r\nrest " + std::to_string(i) + "\r\n";
  };
  struct Case {
    const char* what;
    bool afterSecond;  // cut after the text's second line feed
  };
  const Case cases[] = {{"after the first line feed of a text", false},
                        {"after the last line feed of a text", true}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string sub = folder() + "/crlf" + std::to_string(++round);
    ASSERT_TRUE(std::filesystem::create_directory(sub));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      setenv("PLWRT_FLUSH_MS", "60000", 1);  // the lines stay in the journal
      PlwrHandle h = 0;
      const PlwrInitRecord r = record("dump");
      if (!PLWR_CreateInstance(&h, &r, sub.c_str())) _exit(3);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      for (int i = 0; i < kLines; ++i)
        if (!PLWR_PutInstanceWithId(h, 1000, 0, text(i).c_str())) _exit(4);
      raise(SIGKILL);
    }
    ASSERT_TRUE(WIFSIGNALED(waitFor(child, 60)));
    // Each line: 26 characters of date and time, then " pid tid 1000 ",
    // the text and a line feed (the child's only thread has the id of its
    // process).
    const std::string ids = " " + std::to_string(child) + " " + std::to_string(child) + " 1000 ";
    std::size_t cut = 0;
    for (int i = 0; i < 7; ++i) cut += 26 + ids.size() + text(i).size() + 1;
    const std::string seventh = text(7);
    cut += 26 + ids.size() + seventh.find('\n') + 1;
    if (c.afterSecond) cut += seventh.size() - seventh.find('\n') - 1;
    const pid_t recoverer = fork();
    ASSERT_GE(recoverer, 0);
    if (recoverer == 0) {
      plwrt::os::injectWriteFailures(1, -42, cut);
      plwrt::Journal::recoverFolder(sub);
      _exit(0);
    }
    const int status = waitFor(recoverer, 60);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(42, WEXITSTATUS(status));  // it died writing
    int failed = -1;
    EXPECT_EQ(1, plwrt::Journal::recoverFolder(sub, &failed));
    EXPECT_EQ(0, failed);
    EXPECT_FALSE(journalsLeft(sub));
    const std::vector<std::string> files = tracefiles::traceFiles(sub, "dump");
    ASSERT_EQ(1u, files.size());
    const std::string content = readFile(sub + "/" + files[0]);
    std::size_t at = 0;
    for (int i = 0; i < kLines; ++i) {
      const std::string expected = ids + text(i) + "\n";
      ASSERT_LE(at + 26 + expected.size(), content.size()) << "line " << i;
      ASSERT_EQ(expected, content.substr(at + 26, expected.size())) << "line " << i;
      at += 26 + expected.size();
    }
    EXPECT_EQ(content.size(), at);
  }
}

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

TEST_F(DurabilityTest, AJournalDeletedAgainAndAgainUnderPutsOfFourThreadsLosesAndRepeatsNoLine) {
  PlwrHandle h = 0;
  const PlwrInitRecord r = record("again");
  ASSERT_EQ(1, PLWR_CreateInstance(&h, &r, folder().c_str()));
  const std::string journal = folder() + "/" + plwrt::Journal::fileName("again", getpid());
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
    deleted += unlink(journal.c_str()) == 0;
    PLWR_InstanceFileBufferFlush(h);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_EQ(1, PLWR_DeleteInstance(h));
  EXPECT_GT(deleted, 2) << deleted;
  EXPECT_FALSE(journalsLeft(folder()));
  std::vector<std::vector<std::string>> seen(kThreads);
  for (const std::string& text : textsOf(linesOf(folder(), "again", getpid())))
    seen.at(static_cast<std::size_t>(text.at(7) - '0')).push_back(text);
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(numbered("thread " + std::to_string(t), kLines), seen[static_cast<std::size_t>(t)]);
}

TEST_F(DurabilityTest, AFileSizeLimitAboveTheTraceFileLimitNeverEndsTheProcess) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // 2 MiB, below the default journal: the journal keeps under it.
    const struct rlimit limit = {2 << 20, 2 << 20};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
    PlwrHandle h = 0;
    const PlwrInitRecord r = record("limited", 1024);
    if (!PLWR_CreateInstance(&h, &r, folder().c_str())) _exit(3);
    for (const std::string& text : numbered("line", 5000))
      if (!PLWR_PutInstanceWithId(h, 1000, 0, text.c_str())) _exit(4);
    if (!PLWR_DeleteInstance(h)) _exit(5);
    _exit(0);
  }
  const int status = waitFor(child, 60);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_EQ(numbered("line", 5000), textsOf(linesOf(folder(), "limited", child)));
}

// A file-size limit below the trace's file limit: files rotate under it, a
// line no file can hold is counted, and a limit lowered while a file is open
// moves the lines into the next file. The process is never ended by SIGXFSZ
// and every file holds whole lines (linesOf checks).
TEST_F(DurabilityTest, AFileSizeLimitBelowTheTraceFileLimitRotatesTheFiles) {
  constexpr rlim_t kLimit = 256 << 10;
  struct Case {
    const char* name;
    bool longLine;  // one line longer than the limit amid the others
    bool lowered;   // the limit is 1 MiB at open and kLimit after half the lines
  };
  const Case cases[] = {
      {"below", false, false},
      {"toolong", true, false},
      {"lowered", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const struct rlimit open = {c.lowered ? 1 << 20 : kLimit, RLIM_INFINITY};
      if (setrlimit(RLIMIT_FSIZE, &open) != 0) _exit(2);
      PlwrHandle h = 0;
      const PlwrInitRecord r = record(c.name, 4096);
      if (!PLWR_CreateInstance(&h, &r, folder().c_str())) _exit(3);
      const std::vector<std::string> texts = numbered("line of some length", 10000);
      for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i == texts.size() / 2) {
          PLWR_InstanceFileBufferFlush(h);
          const struct rlimit lowered = {kLimit, RLIM_INFINITY};
          if (c.lowered && setrlimit(RLIMIT_FSIZE, &lowered) != 0) _exit(4);
          if (c.longLine && PLWR_PutInstanceWithId(h, 1000, 0, std::string(kLimit, 'x').c_str()))
            _exit(5);
        }
        if (!PLWR_PutInstanceWithId(h, 1000, 0, texts[i].c_str())) _exit(6);
        if (i % 1000 == 0) PLWR_InstanceFileBufferFlush(h);
      }
      if (!PLWR_DeleteInstance(h)) _exit(7);
      _exit(0);
    }
    const int status = waitFor(child, 60);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(0, WEXITSTATUS(status));
    std::vector<std::string> expected = numbered("line of some length", 10000);
    if (c.longLine)
      expected.insert(expected.begin() + 5000, "plwrt: 1 lines lost (File too large)");
    EXPECT_EQ(expected, textsOf(linesOf(folder(), c.name, child)));
    const std::regex pattern = runtimetest::fileNamePattern(c.name, child);
    int files = 0;
    for (const std::string& entry : tracefiles::entries(folder())) {
      if (!std::regex_match(entry, pattern)) continue;
      ++files;
      const std::uint64_t size = readFile(folder() + "/" + entry).size();
      EXPECT_LE(size, c.lowered && files == 1 ? 1u << 20 : kLimit) << entry;
    }
    EXPECT_GE(files, c.lowered ? 3 : 2);
  }
}

TEST_F(DurabilityTest, AnIdleTracesLinesAreInItsFileWithinTheBound) {
  setenv("PLWRT_FLUSH_MS", "200", 1);
  PlwrHandle h = 0;
  const PlwrInitRecord r = record("idle");
  ASSERT_EQ(1, PLWR_CreateInstance(&h, &r, folder().c_str()));
  unsetenv("PLWRT_FLUSH_MS");
  for (const std::string& text : numbered("idle", 1000))
    ASSERT_EQ(1, PLWR_PutInstanceWithId(h, 1000, 0, text.c_str()));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // Read from outside, no flush.
  EXPECT_EQ(numbered("idle", 1000), textsOf(linesOf(folder(), "idle", getpid())));
  ASSERT_EQ(1, PLWR_DeleteInstance(h));
}

TEST_F(DurabilityTest, AFlushLevelWritesItsLinesAtOnceAfterTheLinesBefore) {
  setenv("PLWRT_FLUSH_MS", "60000", 1);
  setenv("PLWRT_FLUSH_LEVEL", "10", 1);
  PlwrHandle h = 0;
  const PlwrInitRecord r = record("urgent");
  ASSERT_EQ(1, PLWR_CreateInstance(&h, &r, folder().c_str()));
  unsetenv("PLWRT_FLUSH_MS");
  unsetenv("PLWRT_FLUSH_LEVEL");
  ASSERT_EQ(1, PLWR_PutInstanceWithId(h, 1000, 0, "routine"));
  ASSERT_EQ(1, PLWR_PutInstanceWithId(h, 10, 0, "error"));
  EXPECT_EQ((std::vector<std::string>{"routine", "error"}),
            textsOf(linesOf(folder(), "urgent", getpid())));
  ASSERT_EQ(1, PLWR_DeleteInstance(h));
}

TEST_F(DurabilityTest, ForksWhileSevenThreadsTraceNeverHang) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's allocator keeps its own locks, which a parent thread
  // may hold at the fork: the child then hangs in the allocator itself.
  GTEST_SKIP() << "the sanitizer's allocator is not fork safe with threads";
#endif
  if (underValgrind()) GTEST_SKIP() << "valgrind fails forked children of threaded processes";
  const PlwrInitRecord p = record("parent");
  ASSERT_EQ(1, PLWR_Initialize(&p, folder().c_str()));
  PlwrHandle h = 0;
  const PlwrInitRecord r = record("shared");
  ASSERT_EQ(1, PLWR_CreateInstance(&h, &r, folder().c_str()));
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 7; ++t)
    threads.emplace_back([&, t] {
      // Bursts with pauses: puts are under way at every fork, yet the
      // volume stays small enough for 2,000 forks to take seconds.
      while (!stop.load()) {
        for (int i = 0; i < 10; ++i) {
          // The program's own use of the time zone: the C library's lock
          // may be held at the fork.
          const time_t now = time(nullptr);
          struct tm parts;
          localtime_r(&now, &parts);
          PLWR_PutWithId(1000, 0, "thread line");
          PLWR_PutInstanceWithId(h, 1000, 0, t % 2 ? "odd" : "even");
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
  int hung = 0;
  int failed = 0;
  int forks = 0;
  // A few hangs are enough to tell; the test stays short.
  for (; forks < tracefiles::scaled(2000) && hung < 3; ++forks) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const int ok = PLWR_PutWithId(1000, 0, "from a child") &&
                     PLWR_PutInstanceWithId(h, 1000, 0, "from a child");
      std::exit(ok ? 0 : 3);
    }
    // A child that has not ended within a few seconds hangs.
    const int status = waitFor(child, 5);
    if (status == -1)
      ++hung;
    else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      ++failed;
  }
  stop.store(true);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, hung) << "of " << forks << " forks";
  EXPECT_EQ(0, failed);
  ASSERT_EQ(1, PLWR_DeleteInstance(h));
  ASSERT_EQ(1, PLWR_Finalize());
}

TEST_F(DurabilityTest, ADaemonLosesNothingPutBeforeIt) {
#if defined(__SANITIZE_ADDRESS__)
  // The daemon, forked from a process with the writer thread, writes the
  // lines: AddressSanitizer's allocator may hang in it (see the fork test).
  GTEST_SKIP() << "the sanitizer's allocator is not fork safe with threads";
#endif
  if (underValgrind()) GTEST_SKIP() << "valgrind fails forked children of threaded processes";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const PlwrInitRecord r = record("daemon");
    if (!PLWR_Initialize(&r, folder().c_str())) _exit(3);
    for (const std::string& text : numbered("before", 100)) PLWR_PutWithId(1000, 0, text.c_str());
    if (daemon(1, 1) != 0) _exit(4);
    PLWR_PutWithId(1000, 0, "in the daemon");
    // A daemon lives on: its writer finds the parent ended meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::exit(0);
  }
  const int status = waitFor(child, 20);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(0, WEXITSTATUS(status));
  // The daemon's own line, in its own file. The fork wrote nothing: the
  // lines put before it are written by the daemon, which recovers the
  // journal its parent left once that parent has ended (within a pass of
  // its writer).
  bool found = false;
  std::vector<std::string> before;
  for (int i = 0; i < 5000 && (!found || before.size() < 100); ++i) {
    for (const std::string& entry : tracefiles::entries(folder()))
      if (entry.find("daemon_") == 0 &&
          entry.find("_" + std::to_string(child) + "_") == std::string::npos &&
          readFile(folder() + "/" + entry).find("in the daemon\n") != std::string::npos)
        found = true;
    before = textsOf(linesOf(folder(), "daemon", child));
    if (!found || before.size() < 100) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(numbered("before", 100), before);
}

PlwrHandle g_signalled = 0;
std::atomic<int> g_signalPuts{0};
std::atomic<int> g_signalTries{0};
void putFromSignal(int) {
  g_signalTries.fetch_add(1, std::memory_order_relaxed);
  if (PLWR_PutInstanceWithId(g_signalled, 1000, 0, "from the signal handler"))
    g_signalPuts.fetch_add(1, std::memory_order_relaxed);
}

TEST_F(DurabilityTest, PutsFromASignalHandlerEveryHundredMicrosecondsNeverDeadlock) {
  g_signalPuts.store(0);
  g_signalTries.store(0);
  const PlwrInitRecord r = record("signalled");
  ASSERT_EQ(1, PLWR_CreateInstance(&g_signalled, &r, folder().c_str()));
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = &putFromSignal;
  action.sa_flags = SA_RESTART;
  ASSERT_EQ(0, sigaction(SIGALRM, &action, nullptr));
  const struct itimerval every = {{0, 100}, {0, 100}};
  ASSERT_EQ(0, setitimer(ITIMER_REAL, &every, nullptr));
  const std::vector<std::string> texts = numbered("main", tracefiles::scaled(50000));
  int failedPuts = 0;
  for (const std::string& text : texts)
    if (PLWR_PutInstanceWithId(g_signalled, 1000, 0, text.c_str()) != 1) ++failedPuts;
  const struct itimerval off = {{0, 0}, {0, 0}};
  setitimer(ITIMER_REAL, &off, nullptr);
  // Left ignored: a signal still on its way (valgrind delivers them late)
  // must not end the test program.
  struct sigaction ignore;
  std::memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGALRM, &ignore, nullptr);
  EXPECT_EQ(0, failedPuts);
  ASSERT_EQ(1, PLWR_DeleteInstance(g_signalled));
  // A handler's put that finds its segment full while the interrupted put
  // writes the journal is dropped and counted.
  std::vector<std::string> mainTexts;
  int fromHandler = 0;
  long lost = 0;
  const std::regex lostLine(R"(plwrt: (\d+) lines lost \(.*\))");
  std::smatch match;
  for (const std::string& text : textsOf(linesOf(folder(), "signalled", getpid()))) {
    if (text == "from the signal handler")
      ++fromHandler;
    else if (std::regex_match(text, match, lostLine))
      lost += std::stol(match[1]);
    else
      mainTexts.push_back(text);
  }
  EXPECT_EQ(g_signalTries.load(), g_signalPuts.load() + lost);
  ASSERT_EQ(texts.size(), mainTexts.size());
  for (std::size_t i = 0; i < texts.size(); ++i)
    ASSERT_EQ(texts[i], mainTexts[i]) << "line " << i << " of the main thread";
  EXPECT_EQ(g_signalPuts.load(), fromHandler);
  EXPECT_GT(fromHandler, 0);
}

// A handler putting on every signal, a 200 KiB line on every fourth when
// `g_longFromHandler` is set.
std::string g_longText;
bool g_longFromHandler = false;
std::atomic<int> g_childTries{0};
std::atomic<int> g_childPuts{0};
void putFromSignalInChild(int) {
  const int n = g_childTries.fetch_add(1, std::memory_order_relaxed);
  const char* text =
      g_longFromHandler && n % 4 == 0 ? g_longText.c_str() : "from the signal handler";
  if (PLWR_PutInstanceWithId(g_signalled, 1000, 0, text))
    g_childPuts.fetch_add(1, std::memory_order_relaxed);
}

TEST_F(DurabilityTest, PutsFromAHandlerSignalledAtHighRateNeverWaitForALock) {
  struct Case {
    const char* what;
    const char* flushLevel;  // PLWRT_FLUSH_LEVEL, or none
    const char* flushMs;     // PLWRT_FLUSH_MS, or none
    bool longLines;          // 200 KiB lines from the main thread and the handler
    bool forward;            // PLWRT_FORWARD to a port nobody listens on
  };
  const Case cases[] = {{"flush level", "1000", nullptr, false, false},
                        {"200 KiB lines", nullptr, "20", true, false},
                        {"forwarding to a closed port", nullptr, nullptr, false, true},
                        {"flush level and forwarding", "1000", nullptr, false, true}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string sub = folder() + "/" + std::to_string(++round);
    ASSERT_TRUE(std::filesystem::create_directory(sub));
    // The handler's long line; the main thread's carry their number first.
    const std::string longText(200 * 1024, 'H');
    const int count = tracefiles::scaled(20000);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (c.flushLevel) setenv("PLWRT_FLUSH_LEVEL", c.flushLevel, 1);
      if (c.flushMs) setenv("PLWRT_FLUSH_MS", c.flushMs, 1);
      // Port 9 (discard) has no listener here: every record stays queued
      // or is dropped, and the drain at the delete gives up at once.
      if (c.forward) {
        setenv("PLWRT_FORWARD", "tcp://127.0.0.1:9?flush_ms=0", 1);
        setenv("PLWRT_QUIET", "1", 1);
      }
      g_longText = longText;
      g_longFromHandler = c.longLines;
      const PlwrInitRecord r = record("signalled");
      if (!PLWR_CreateInstance(&g_signalled, &r, sub.c_str())) _exit(3);
      struct sigaction action;
      std::memset(&action, 0, sizeof action);
      action.sa_handler = &putFromSignalInChild;
      action.sa_flags = SA_RESTART;
      sigaction(SIGUSR1, &action, nullptr);
      // Far faster than a timer: a thread signals the main thread in a loop.
      const pthread_t main = pthread_self();
      std::atomic<bool> stop{false};
      std::thread signaller([&] {
        while (!stop.load()) {
          pthread_kill(main, SIGUSR1);
          std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
      });
      for (int i = 0; i < count; ++i) {
        std::string text = "main " + std::to_string(i);
        if (c.longLines && i % 100 == 0) text += " " + std::string(200 * 1024, 'L');
        if (!PLWR_PutInstanceWithId(g_signalled, 1000, 0, text.c_str())) _exit(4);
      }
      stop.store(true);
      signaller.join();
      struct sigaction ignore;
      std::memset(&ignore, 0, sizeof ignore);
      ignore.sa_handler = SIG_IGN;
      sigaction(SIGUSR1, &ignore, nullptr);
      if (!PLWR_DeleteInstance(g_signalled)) _exit(5);
      std::FILE* out = std::fopen((sub + "/counts").c_str(), "w");
      if (!out) _exit(6);
      std::fprintf(out, "%d %d\n", g_childTries.load(), g_childPuts.load());
      std::fclose(out);
      _exit(0);
    }
    // A deadlock shows as a child that does not end.
    const int status = waitFor(child, 30);
    ASSERT_NE(-1, status) << "deadlocked";
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(0, WEXITSTATUS(status));
    int tries = 0;
    int puts = 0;
    ASSERT_EQ(2, std::sscanf(readFile(sub + "/counts").c_str(), "%d %d", &tries, &puts));
    EXPECT_GT(tries, 0);
    // Every handler line is in the file or counted lost; the main thread's
    // lines are all there, in order. Every forwarded record (none can be
    // sent) is counted in the notices.
    int fromHandler = 0;
    long lost = 0;
    long notSent = 0;
    int nextMain = 0;
    const std::regex lostLine(R"(plwrt: (\d+) lines lost \(.*\))");
    const std::regex droppedLine(R"(plwrt: (\d+) records dropped)");
    std::smatch match;
    for (const std::string& text : textsOf(linesOf(sub, "signalled", child))) {
      if (text == "from the signal handler" || text == longText) {
        ++fromHandler;
      } else if (std::regex_match(text, match, lostLine)) {
        lost += std::stol(match[1]);
      } else if (c.forward && std::regex_match(text, match, droppedLine)) {
        notSent += std::stol(match[1]);
      } else {
        const std::string expected = "main " + std::to_string(nextMain++);
        ASSERT_EQ(expected, text.substr(0, text.find(' ', 5))) << "the main thread's order";
      }
    }
    EXPECT_EQ(count, nextMain);
    EXPECT_EQ(puts, fromHandler);
    EXPECT_EQ(tries, puts + lost);
    if (c.forward) {
      EXPECT_EQ(count + tries, notSent);
    }
  }
}

TEST_F(DurabilityTest, AFailingDiskKeepsLinesWholeAndCountsWhatItDrops) {
  PlwrHandle h = 0;
  const PlwrInitRecord r = record("full");
  setenv("PLWRT_JOURNAL_KIB", "256", 1);  // the flood below is larger
  ASSERT_EQ(1, PLWR_CreateInstance(&h, &r, folder().c_str()));
  unsetenv("PLWRT_JOURNAL_KIB");
  for (const std::string& text : numbered("first", 100))
    ASSERT_EQ(1, PLWR_PutInstanceWithId(h, 1000, 0, text.c_str()));
  ASSERT_EQ(1, PLWR_InstanceFileBufferFlush(h));
  // Every write fails after 10 bytes, as on a full disk.
  plwrt::os::injectWriteFailures(1 << 30, ENOSPC, 10);
  for (const std::string& text : numbered("kept", 100))
    ASSERT_EQ(1, PLWR_PutInstanceWithId(h, 1000, 0, text.c_str()));
  EXPECT_EQ(0, PLWR_InstanceFileBufferFlush(h));
  EXPECT_EQ(PLWR_E_IO, lastError());
  {
    // The writer thread keeps trying meanwhile: a failing write's first
    // bytes stand at the file's end until it cuts them back, so a tail
    // without its line feed is left out here; every line before it must be
    // whole.
    const std::regex pattern = runtimetest::fileNamePattern("full", getpid());
    std::vector<std::string> texts;
    for (const std::string& entry : tracefiles::entries(folder())) {
      if (!std::regex_match(entry, pattern)) continue;
      std::string content = readFile(folder() + "/" + entry);
      content.erase(content.find_last_of('\n') + 1);
      for (const std::string& line : splitLines(content)) {
        EXPECT_TRUE(std::regex_match(line.substr(0, 256), kLine)) << "torn line: " << line;
        texts.push_back(tracefiles::lineText(line));
      }
    }
    EXPECT_EQ(numbered("first", 100), texts);
  }
  plwrt::os::injectWriteFailures(0, 0, 0);
  ASSERT_EQ(1, PLWR_InstanceFileBufferFlush(h));
  std::vector<std::string> expected = numbered("first", 100);
  for (const std::string& text : numbered("kept", 100)) expected.push_back(text);
  EXPECT_EQ(expected, textsOf(linesOf(folder(), "full", getpid())));

  // Beyond the journal's bound lines are dropped and counted in one line.
  plwrt::os::injectWriteFailures(1 << 30, ENOSPC, 10);
  int accepted = 0;
  const std::vector<std::string> flood = numbered("flood", 20000);
  for (const std::string& text : flood)
    accepted += PLWR_PutInstanceWithId(h, 1000, 0, text.c_str());
  EXPECT_LT(accepted, 20000);
  // Writing works again: what the journal kept goes out, then the gap's
  // count with the next line.
  plwrt::os::injectWriteFailures(0, 0, 0);
  ASSERT_EQ(1, PLWR_InstanceFileBufferFlush(h));
  ASSERT_EQ(1, PLWR_PutInstanceWithId(h, 1000, 0, "after"));
  ASSERT_EQ(1, PLWR_DeleteInstance(h));
  const std::vector<std::string> texts = textsOf(linesOf(folder(), "full", getpid()));
  const std::regex lost(R"(plwrt: (\d+) lines lost \(No space left on device\))");
  std::smatch match;
  int losses = 0;
  long lostCount = 0;
  std::size_t floods = 0;
  for (const std::string& text : texts) {
    if (std::regex_match(text, match, lost)) {
      ++losses;
      lostCount += std::stol(match[1]);
    } else if (text.compare(0, 6, "flood ") == 0) {
      ++floods;
    }
  }
  EXPECT_EQ(1, losses);
  EXPECT_EQ(20000 - accepted, lostCount);
  EXPECT_EQ(static_cast<std::size_t>(accepted), floods);
  EXPECT_EQ("after", texts.back());
}

TEST_F(DurabilityTest, LinesDroppedAndStillPendingAtDeleteAreCounted) {
  PlwrHandle h = 0;
  const PlwrInitRecord r = record("fulldel");
  // A small journal, so that the flood fills it while the disk is full.
  tracefiles::setVariable("PLWRT_JOURNAL_KIB", "64");
  ASSERT_EQ(1, PLWR_CreateInstance(&h, &r, folder().c_str()));
  tracefiles::setVariable("PLWRT_JOURNAL_KIB", nullptr);
  plwrt::os::injectWriteFailures(1 << 30, ENOSPC, 10);
  int accepted = 0;
  for (const std::string& text : numbered("flood", 20000))
    accepted += PLWR_PutInstanceWithId(h, 1000, 0, text.c_str());
  ASSERT_LT(accepted, 20000);
  // The disk is still full at the delete: the count goes to stderr.
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, PLWR_DeleteInstance(h));
  const std::string err = testing::internal::GetCapturedStderr();
  plwrt::os::injectWriteFailures(0, 0, 0);
  EXPECT_NE(std::string::npos,
            err.find("plwrt: trace fulldel: " + std::to_string(20000 - accepted) +
                     " lines lost (No space left on device) as it closed; the lines not yet "
                     "written stay in its journal for recovery\n"))
      << err;
  // The lines accepted are recovered, and the count of the lost ones at
  // their place.
  EXPECT_EQ(1, plwrt::Journal::recoverFolder(folder()));
  std::size_t flood = 0;
  std::size_t lossLines = 0;
  for (const std::string& text : textsOf(linesOf(folder(), "fulldel", getpid()))) {
    if (text.compare(0, 5, "flood") == 0) ++flood;
    if (text.find(" lines lost (") != std::string::npos) ++lossLines;
  }
  EXPECT_EQ(static_cast<std::size_t>(accepted), flood);
  EXPECT_EQ(1u, lossLines);
}

// Dropped lines are told on stderr too: the first drop at once, with its
// count, and then no more than one line a minute; PLWR_GetStats returns the
// counts by cause.
TEST_F(DurabilityTest, DropsAreToldOnStderrAndCountedByCause) {
  PlwrHandle h = 0;
  const PlwrInitRecord r = record("told");
  tracefiles::setVariable("PLWRT_JOURNAL_KIB", "64");
  ASSERT_EQ(1, PLWR_CreateInstance(&h, &r, folder().c_str()));
  tracefiles::setVariable("PLWRT_JOURNAL_KIB", nullptr);
  ASSERT_EQ(1, PLWR_PutInstanceWithId(h, 1000, 0, "before"));
  ASSERT_EQ(1, PLWR_InstanceFileBufferFlush(h));
  testing::internal::CaptureStderr();
  plwrt::os::injectWriteFailures(1 << 30, ENOSPC, 10);
  int accepted = 0;
  for (int round = 0; round < 2; ++round) {
    for (const std::string& text : numbered("flood", 10000))
      accepted += PLWR_PutInstanceWithId(h, 1000, 0, text.c_str());
    PLWR_InstanceFileBufferFlush(h);  // tells, the second time within the minute not
  }
  plwrt::os::injectWriteFailures(0, 0, 0);
  ASSERT_EQ(1, PLWR_InstanceFileBufferFlush(h));
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_LT(accepted, 20000);
  const std::regex told(R"(plwrt: trace told: (\d+) lines dropped so far \((\d+) journal full, )"
                        R"((\d+) file not writable, 0 in a signal handler\); .*)");
  int lines = 0;
  for (const std::string& line : splitLines(err)) {
    std::smatch match;
    if (!std::regex_match(line, match, told)) continue;
    ++lines;
    EXPECT_GE(std::stol(match[1]), 1);
    EXPECT_LE(std::stol(match[1]), 20000 - accepted);
  }
  EXPECT_EQ(1, lines) << err;
  PlwrStats stats;
  stats.size = sizeof stats;
  ASSERT_EQ(1, PLWR_GetStats(h, &stats));
  EXPECT_EQ(static_cast<std::uint64_t>(accepted) + 1, stats.written);
  EXPECT_EQ(static_cast<std::uint64_t>(20000 - accepted),
            stats.droppedWriteFailing + stats.droppedJournalFull);
  EXPECT_GT(stats.droppedWriteFailing, 0u);
  EXPECT_EQ(0u, stats.droppedInHandler);
  EXPECT_EQ(0u, stats.cutOff);
  // A struct of an older, shorter layout gets the fields it has room for.
  PlwrStats shorter;
  std::memset(&shorter, 0xff, sizeof shorter);
  shorter.size = offsetof(PlwrStats, droppedJournalFull);
  ASSERT_EQ(1, PLWR_GetStats(h, &shorter));
  EXPECT_EQ(stats.written, shorter.written);
  EXPECT_EQ(~std::uint64_t{0}, shorter.droppedJournalFull);
  ASSERT_EQ(1, PLWR_DeleteInstance(h));
  // Refused: no struct, one too small to hold a count, a trace that is gone.
  EXPECT_EQ(0, PLWR_GetStats(h, nullptr));
  EXPECT_EQ(PLWR_E_NULL_ARGUMENT, lastError());
  shorter.size = 8;
  EXPECT_EQ(0, PLWR_GetStats(h, &shorter));
  EXPECT_EQ(PLWR_E_BAD_ARGUMENT, lastError());
  EXPECT_EQ(0, PLWR_GetStats(h, &stats));
  EXPECT_EQ(PLWR_E_UNKNOWN_HANDLE, lastError());
  EXPECT_EQ(0, PLWR_GetStats(0, &stats));
  EXPECT_EQ(PLWR_E_NOT_INITIALIZED, lastError());
}

TEST_F(DurabilityTest, ARingThatCannotBeMadeLeavesTheTraceWorking) {
  plwrt::os::injectSharedFailures(1);
  PlwrHandle h = 0;
  const PlwrInitRecord r = record("noring", 0, 4);
  ASSERT_EQ(1, PLWR_CreateInstance(&h, &r, folder().c_str()));
  EXPECT_EQ(PLWR_E_NO_SPACE, lastError());
  ASSERT_NE(0u, h);
  ASSERT_EQ(1, PLWR_PutInstanceWithId(h, 1000, 0, "without a ring"));
  EXPECT_EQ(PLWR_E_NONE, lastError());
  ASSERT_EQ(1, PLWR_DeleteInstance(h));
  EXPECT_EQ(std::vector<std::string>{"without a ring"},
            textsOf(linesOf(folder(), "noring", getpid())));
}

}  // namespace
