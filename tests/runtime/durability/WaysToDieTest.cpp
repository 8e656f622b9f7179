// Every way a traced process dies keeps every accepted line once and in
// order: abort, SIGSEGV, std::terminate, SIGKILL, the ending signals (with
// their exit status and the program's own handlers), a recovery killed
// halfway, a writer killed right after a line feed inside a text. POSIX
// only: built on fork() and POSIX signals (on Windows the exit tests of
// tests/reliability die the Windows ways).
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

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "DurabilityFixture.h"
#include "os/Os.h"
#include "store/Journal.h"

namespace {

using namespace durabilitytest;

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

}  // namespace
