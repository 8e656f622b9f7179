// Puts from signal handlers: every hundred microseconds, and at a high rate
// with long lines, never a deadlock and never a wait for a lock. POSIX only.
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
      // The signals are coming before the puts begin (on a loaded machine
      // the signaller may start late).
      while (g_childTries.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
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

}  // namespace
