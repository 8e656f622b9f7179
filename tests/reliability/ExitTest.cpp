// Process exit: a child writes 10,000 records and leaves by returning from
// main, by exit(), or by destroying the last formatter while other threads
// still put. Its trace then holds all 10,000 records, each line whole, and no
// journal is left. exit() and quick_exit() while eight threads put never
// crash. After _exit, what reached the file ends in a whole line. A signal
// handler putting while exit() runs loses no line uncounted.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>

#include "TraceFiles.h"

#if defined(_WIN32)
#include <process.h>
#include <windows.h>
#else
#include <signal.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>
extern char** environ;
#endif

namespace {

constexpr int kHung = -2;

// Runs the child program with `how` and `folder` and waits for it, at most
// `seconds`; returns its exit status (128 + the signal when a signal ended
// it), -1 when it could not be run, or kHung when it had to be ended.
int runChild(const std::string& how, const std::string& folder, int seconds = 120) {
  const char* argv[] = {OXAPLW_EXIT_CHILD, how.c_str(), folder.c_str(), nullptr};
#if defined(_WIN32)
  // The arguments hold no blanks or quotes, so they need no quoting.
  const intptr_t process = _spawnv(_P_NOWAIT, OXAPLW_EXIT_CHILD, argv);
  if (process == -1) return -1;
  const HANDLE handle = reinterpret_cast<HANDLE>(process);
  DWORD code = 0;
  if (WaitForSingleObject(handle, static_cast<DWORD>(seconds) * 1000) != WAIT_OBJECT_0) {
    TerminateProcess(handle, 99);
    WaitForSingleObject(handle, INFINITE);
    CloseHandle(handle);
    return kHung;
  }
  GetExitCodeProcess(handle, &code);
  CloseHandle(handle);
  return static_cast<int>(code);
#else
  pid_t pid = 0;
  if (posix_spawn(&pid, OXAPLW_EXIT_CHILD, nullptr, nullptr, const_cast<char**>(argv), environ) !=
      0)
    return -1;
  int status = 0;
  for (int waited = 0;; ++waited) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0) return -1;
    if (waited >= seconds * 100) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return kHung;
    }
    usleep(10000);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
#endif
}

bool journalLeft(const std::string& folder) {
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (tracefiles::isJournal(entry.path().filename().string())) return true;
  return false;
}

// The 10,000 records of the child, each once and in order, among the lines of
// its other threads. A line those threads were writing as the process ended
// may be cut at the end of the file: it was put after the exit began.
void expectEveryRecordOnceInOrder(const std::string& folder) {
  const std::vector<std::string> lines = tracefiles::traceLines(folder, "exit", nullptr);
  int next = 0;
  for (const std::string& line : lines) {
    const std::string text = tracefiles::lineText(line);
    if (text.compare(0, 11, "msg record ") != 0) continue;
    ASSERT_EQ("msg record " + std::to_string(next), text);
    ++next;
  }
  EXPECT_EQ(10000, next);
}

TEST(Exit, EveryAcceptedRecordIsInTheFile) {
  for (const char* how : {"return", "exit", "last-gone"}) {
    SCOPED_TRACE(how);
    tracefiles::TempFolder folder;
    ASSERT_EQ(runChild(how, folder.path()), 0);
    EXPECT_FALSE(journalLeft(folder.path()));
    bool whole = false;
    const std::vector<std::string> lines = tracefiles::traceLines(folder.path(), "exit", &whole);
    EXPECT_TRUE(whole) << "the last line is torn";
    std::vector<int> seen(10000, 0);
    int others = 0;
    for (const std::string& line : lines) {
      const std::string text = tracefiles::lineText(line);
      int index = -1;
      if (std::sscanf(text.c_str(), "msg record %d", &index) == 1 && index >= 0 && index < 10000 &&
          text == "msg record " + std::to_string(index)) {
        ++seen[index];
      } else if (text.compare(0, 6, "other ") == 0 && text.size() == 7) {
        ++others;
      } else {
        ADD_FAILURE() << "torn or foreign line: [" << line << "]";
        break;
      }
    }
    for (int i = 0; i < 10000; ++i)
      if (seen[i] != 1) {
        ADD_FAILURE() << "record " << i << " found " << seen[i] << " times";
        break;
      }
  }
}

TEST(Exit, ExitAndQuickExitWhileEightThreadsPutNeverCrash) {
  struct Case {
    const char* how;
    int runs;
  };
#if defined(_WIN32)
  const Case cases[] = {{"exit-busy", 20}};
#else
  const Case cases[] = {{"exit-busy", 50}, {"quick-busy", 20}};
#endif
#if defined(__SANITIZE_THREAD__)
  constexpr int kSlowdown = 10;  // each run takes seconds under ThreadSanitizer
#else
  constexpr int kSlowdown = 1;
#endif
  for (const Case& c : cases) {
    for (int run = 0; run < tracefiles::scaled(c.runs) / kSlowdown; ++run) {
      SCOPED_TRACE(std::string(c.how) + " run " + std::to_string(run));
      tracefiles::TempFolder folder;
      ASSERT_EQ(0, runChild(c.how, folder.path()));
      expectEveryRecordOnceInOrder(folder.path());
#if defined(_WIN32)
      // The system ended the other threads wherever they were, one perhaps
      // between its claim and its ready word: that line is counted lost and
      // the journal goes all the same. (On POSIX they still run, and a put
      // preempted past the exit flush's wait keeps the journal.)
      EXPECT_FALSE(journalLeft(folder.path()));
#endif
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// Forwarding on, to a port nobody listens on: the exit neither hangs (on
// Windows the system has ended the sender thread by then) nor keeps the
// records from the file.
TEST(Exit, WithForwardingToAClosedPortTheExitNeverHangsAndWritesEveryRecord) {
  for (int run = 0; run < 4; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    tracefiles::TempFolder folder;
    ASSERT_EQ(0, runChild("forward", folder.path(), 30)) << "(" << kHung << ": hung)";
    expectEveryRecordOnceInOrder(folder.path());
    EXPECT_FALSE(journalLeft(folder.path()));
  }
}

#if !defined(_WIN32)
// A signal handler putting on the main thread all through exit() (the exit
// flush included, which the handler interrupts): each of its lines is in
// the file or counted lost, and the records are all there.
TEST(Exit, AHandlersPutsWhileExitRunsAreInTheFileOrCounted) {
  for (int run = 0; run < tracefiles::scaled(20); ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    tracefiles::TempFolder folder;
    ASSERT_EQ(0, runChild("signalled", folder.path(), 30)) << "(" << kHung << ": hung)";
    expectEveryRecordOnceInOrder(folder.path());
    long tries = -1;
    {
      std::FILE* in = std::fopen((folder.path() + "/tries").c_str(), "rb");
      ASSERT_NE(nullptr, in);
      ASSERT_EQ(1u, std::fread(&tries, sizeof tries, 1, in));
      std::fclose(in);
    }
    EXPECT_GT(tries, 0);
    long inFile = 0;
    long lost = 0;
    const std::regex lostLine(R"(plwrt: (\d+) lines lost \(.*\))");
    std::smatch match;
    for (const std::string& line : tracefiles::traceLines(folder.path(), "exit", nullptr)) {
      const std::string text = tracefiles::lineText(line);
      if (text == "from the handler")
        ++inFile;
      else if (std::regex_match(text, match, lostLine))
        lost += std::stol(match[1]);
    }
    EXPECT_EQ(tries, inFile + lost);
    EXPECT_FALSE(journalLeft(folder.path()));
    if (::testing::Test::HasFailure()) return;
  }
}
#endif

// The crash handler (Windows: the unhandled-exception filter) writes every
// record before the process ends, and removes the journal.
TEST(Exit, AfterACrashEveryRecordIsInTheFileAndNoJournalIsLeft) {
  tracefiles::TempFolder folder;
  const int status = runChild("crash", folder.path(), 60);
  ASSERT_NE(0, status);
  ASSERT_NE(kHung, status);
  expectEveryRecordOnceInOrder(folder.path());
  EXPECT_FALSE(journalLeft(folder.path()));
  // One line of level 0 says how the process ended, after the records.
  const std::vector<std::string> lines = tracefiles::traceLines(folder.path(), "exit", nullptr);
  ASSERT_FALSE(lines.empty());
#if defined(_WIN32)
  const std::regex ended(R"(\S+ \S+ \d+ \d+ 0 plwrt: process ended by exception 0xC0000005 )"
                         R"(\(address 0x[0-9A-F]+\) in thread \d+)");
#else
  const std::regex ended(R"(\S+ \S+ \d+ \d+ 0 plwrt: process ended by SIGABRT in thread \d+)");
#endif
  EXPECT_TRUE(std::regex_match(lines.back(), ended)) << lines.back();
}

#if defined(_WIN32)
// A filter the program set before the trace that lets a fault go on: the
// runtime's filter passes it the fault and the process goes on, with no
// line that says it ended.
TEST(Exit, AFaultThatTheProgramsFilterLetsGoOnIsNotACrash) {
  tracefiles::TempFolder folder;
  ASSERT_EQ(0, runChild("continued", folder.path(), 60));
  expectEveryRecordOnceInOrder(folder.path());
  const std::vector<std::string> lines = tracefiles::traceLines(folder.path(), "exit", nullptr);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(std::string::npos, lines.back().find("after the exception")) << lines.back();
  for (const std::string& line : lines)
    EXPECT_EQ(std::string::npos, line.find("plwrt: process ended by")) << line;
  EXPECT_FALSE(journalLeft(folder.path()));
}
#endif

// Ended from outside at once (TerminateProcess, SIGKILL): the next trace in
// the folder recovers every record, once.
TEST(Exit, AfterBeingEndedFromOutsideRecoveryWritesEveryRecordOnce) {
  tracefiles::TempFolder folder;
  const int status = runChild("killed", folder.path(), 60);
  ASSERT_NE(0, status);
  ASSERT_NE(kHung, status);
  ASSERT_EQ(0, runChild("recover", folder.path()));
  expectEveryRecordOnceInOrder(folder.path());
  EXPECT_FALSE(journalLeft(folder.path()));
}

TEST(Exit, AfterUnderscoreExitRecoveryWritesEveryRecordOnceInWholeLines) {
  tracefiles::TempFolder folder;
  ASSERT_EQ(runChild("_exit", folder.path()), 0);
  // _exit ends the writer thread wherever it is: the kernel may cut a write
  // under way at a page boundary. The next trace opened in the folder
  // recovers the journal: it cuts a torn tail back to the last whole line
  // and writes every record not yet in the file, once.
  ASSERT_EQ(runChild("recover", folder.path()), 0);
  bool whole = false;
  const std::vector<std::string> lines = tracefiles::traceLines(folder.path(), "exit", &whole);
  EXPECT_TRUE(whole) << "torn last line: [" << (lines.empty() ? "" : lines.back()) << "]";
  ASSERT_EQ(lines.size(), 10000u);
  for (std::size_t i = 0; i < lines.size(); ++i)
    ASSERT_EQ(tracefiles::lineText(lines[i]), "msg record " + std::to_string(i));
}

}  // namespace
