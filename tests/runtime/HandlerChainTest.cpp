// The crash handler beside the program's own fault handlers, the line a
// crash leaves in the trace, and threads cancelled inside the runtime. Each
// case runs in a forked child, which ends as the fault or the cancellation
// lets it. POSIX only.
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "RuntimeFixture.h"

namespace {

using runtimetest::record;

// Waits for `child` at most `seconds`; kills it and returns -1 when it hangs.
int waitFor(pid_t child, int seconds) {
  int status = 0;
  for (int i = 0; i < seconds * 1000; ++i) {
    if (waitpid(child, &status, WNOHANG) == child) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  return -1;
}

std::string describe(int status) {
  if (status == -1) return "hung";
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("killed by ") + strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

std::vector<std::string> texts(const std::string& folder, const std::string& name) {
  std::vector<std::string> all;
  for (const std::string& line : tracefiles::traceLines(folder, name))
    all.push_back(tracefiles::lineText(line));
  return all;
}

std::vector<std::string> crashLines(const std::string& folder, const std::string& name) {
  std::vector<std::string> found;
  for (const std::string& line : tracefiles::traceLines(folder, name))
    if (tracefiles::lineText(line).compare(0, 24, "plwrt: process ended by ") == 0)
      found.push_back(line);
  return found;
}

// --- The program's own fault handlers --------------------------------------

enum class Program { siginfo, stackOverflow, roomyStackOverflow, guardPage };
enum class Runtime { none, before, after, signalsOff };

char* g_page = nullptr;  // PROT_NONE until the guard-page handler opens it
std::size_t g_pageSize = 0;

// Checks the siginfo the kernel made: the fault's own code and address.
void siginfoHandler(int, siginfo_t* info, void*) {
  _exit(info->si_code > 0 && info->si_addr == g_page + 16 ? 42 : 43);
}

void stackHandler(int, siginfo_t*, void*) { _exit(42); }

// Opens the page and returns: the store is made again and succeeds.
void guardHandler(int, siginfo_t* info, void*) {
  char* at = static_cast<char*>(info->si_addr);
  if (info->si_code <= 0 || at < g_page || at >= g_page + g_pageSize) _exit(44);
  if (mprotect(g_page, g_pageSize, PROT_READ | PROT_WRITE) != 0) _exit(45);
}

void installProgramHandler(Program program) {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO;
  action.sa_sigaction = program == Program::siginfo     ? &siginfoHandler
                        : program == Program::guardPage ? &guardHandler
                                                        : &stackHandler;
  if (program == Program::stackOverflow || program == Program::roomyStackOverflow) {
    // The usual size of an alternate stack, less than the runtime's crash
    // write takes (which then leaves the lines to recovery), or one with
    // room for it.
    static std::vector<char> stack(program == Program::stackOverflow
                                       ? static_cast<std::size_t>(SIGSTKSZ)
                                       : std::size_t{256} * 1024);
    stack_t alt;
    alt.ss_sp = stack.data();
    alt.ss_size = stack.size();
    alt.ss_flags = 0;
    if (sigaltstack(&alt, nullptr) != 0) _exit(6);
    action.sa_flags |= SA_ONSTACK;
  }
  sigaction(SIGSEGV, &action, nullptr);
  if (program == Program::siginfo) sigaction(SIGBUS, &action, nullptr);
}

// Recurses until the stack ends (the limit only keeps the compiler from
// seeing an endless recursion).
volatile long g_depthLimit = LONG_MAX;
[[gnu::noinline]] int overflow(long depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (depth >= g_depthLimit) return frame[0];
  return overflow(depth + 1) + frame[0];
}

[[noreturn]] void runProgram(Program program, Runtime runtime, const std::string& folder) {
  const struct rlimit noCore = {0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  setenv("PLWRT_FLUSH_MS", "60000", 1);  // the lines stay pending until the fault
  if (runtime == Runtime::signalsOff) setenv("PLWRT_SIGNALS", "0", 1);
  g_pageSize = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void* page = mmap(nullptr, g_pageSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) _exit(7);
  g_page = static_cast<char*>(page);
  if (runtime != Runtime::after) installProgramHandler(program);
  PlwrHandle h = 0;
  const PlwrInitRecord r = record("chain");
  if (runtime != Runtime::none && PLWR_CreateInstance(&h, &r, folder.c_str()) != 1) _exit(8);
  if (runtime == Runtime::after) installProgramHandler(program);
  if (h != 0 && PLWR_PutInstanceWithId(h, 0, 0, "before the fault") != 1) _exit(9);
  if (program == Program::stackOverflow || program == Program::roomyStackOverflow)
    _exit(overflow(0) == 0 ? 10 : 11);
  *static_cast<volatile char*>(g_page + 16) = 7;
  // Only the guard page's handler returns here.
  if (*static_cast<volatile char*>(g_page + 16) != 7) _exit(12);
  if (h != 0 &&
      (PLWR_PutInstanceWithId(h, 0, 0, "after the fault") != 1 || PLWR_DeleteInstance(h) != 1))
    _exit(13);
  _exit(0);
}

TEST(HandlerChain, TheProgramsFaultHandlersWorkAsWithoutATrace) {
  if (std::getenv("OXAPLW_UNDER_VALGRIND")) GTEST_SKIP() << "children end under valgrind";
  struct Case {
    const char* what;
    Program program;
    int exitCode;
  };
  const Case cases[] = {{"SA_SIGINFO handler", Program::siginfo, 42},
                        {"stack overflow on sigaltstack", Program::stackOverflow, 42},
                        {"stack overflow on a roomy sigaltstack", Program::roomyStackOverflow, 42},
                        {"guard page opened by the handler", Program::guardPage, 0}};
  const struct {
    const char* what;
    Runtime runtime;
  } runtimes[] = {{"without a trace", Runtime::none},
                  {"handler before the trace", Runtime::before},
                  {"handler after the trace", Runtime::after},
                  {"PLWRT_SIGNALS=0", Runtime::signalsOff}};
  for (const Case& c : cases) {
    for (const auto& runtime : runtimes) {
      SCOPED_TRACE(std::string(c.what) + ", " + runtime.what);
      tracefiles::TempFolder folder;
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) runProgram(c.program, runtime.runtime, folder.path());
      const std::string outcome = describe(waitFor(child, 60));
      EXPECT_EQ("exit " + std::to_string(c.exitCode), outcome);
      if (runtime.runtime == Runtime::none || outcome != "exit " + std::to_string(c.exitCode))
        continue;
      // The program's handler decided: no line says the process ended.
      EXPECT_TRUE(crashLines(folder.path(), "chain").empty());
      if (c.program == Program::guardPage) {
        const std::vector<std::string> expected = {"before the fault", "after the fault"};
        EXPECT_EQ(expected, texts(folder.path(), "chain"));
      } else if ((c.program == Program::siginfo || c.program == Program::roomyStackOverflow) &&
                 runtime.runtime == Runtime::before) {
        // Written by the runtime's handler before the program's ended the
        // process, or, when the writer thread held the trace's write lock
        // just then (a busy machine), kept in the journal: a trace opened in
        // the folder recovers it.
        PlwrHandle recoverer = 0;
        const PlwrInitRecord r = record("recoverer");
        ASSERT_EQ(1, PLWR_CreateInstance(&recoverer, &r, folder.path().c_str()));
        ASSERT_EQ(1, PLWR_DeleteInstance(recoverer));
        const std::vector<std::string> expected = {"before the fault"};
        EXPECT_EQ(expected, texts(folder.path(), "chain"));
      }
    }
  }
}

// --- The line a crash leaves ------------------------------------------------

enum class Crash { nullStore, abort };

[[noreturn]] void crashTwoTraces(Crash how, const std::string& folder) {
  const struct rlimit noCore = {0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  setenv("PLWRT_FLUSH_MS", "60000", 1);
  const PlwrInitRecord first = record("first");
  PlwrHandle h = 0;
  const PlwrInitRecord second = record("second");
  if (PLWR_Initialize(&first, folder.c_str()) != 1 ||
      PLWR_CreateInstance(&h, &second, folder.c_str()) != 1)
    _exit(3);
  if (PLWR_PutWithId(0, 0, "first record") != 1 ||
      PLWR_PutInstanceWithId(h, 0, 0, "second record") != 1)
    _exit(4);
  // Another thread crashes: the line names it.
  std::thread([how] {
    if (how == Crash::abort) std::abort();
    *static_cast<volatile int*>(nullptr) = 1;
  }).join();
  _exit(5);
}

TEST(HandlerChain, ACrashLeavesOneLineOfLevelZeroInEachTrace) {
  struct Case {
    const char* what;
    Crash how;
    int signal;
    const char* line;
  };
  const Case cases[] = {
      {"SIGSEGV", Crash::nullStore, SIGSEGV,
       R"(plwrt: process ended by SIGSEGV \(address 0x0\) in thread (\d+))"},
      {"abort", Crash::abort, SIGABRT, R"(plwrt: process ended by SIGABRT in thread (\d+))"}};
  for (const Case& c : cases) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizer's handler, there before the runtime's, takes SIGSEGV.
    if (c.how == Crash::nullStore) continue;
#endif
    SCOPED_TRACE(c.what);
    tracefiles::TempFolder folder;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) crashTwoTraces(c.how, folder.path());
    const int status = waitFor(child, 60);
    // The fault still ends the process as it would have.
    ASSERT_TRUE(WIFSIGNALED(status)) << describe(status);
    EXPECT_EQ(c.signal, WTERMSIG(status));
    for (const char* name : {"first", "second"}) {
      SCOPED_TRACE(name);
      const std::vector<std::string> lines = tracefiles::traceLines(folder.path(), name);
      ASSERT_EQ(2u, lines.size());
      EXPECT_EQ(std::string(name) + " record", tracefiles::lineText(lines[0]));
      // "<date> <time> <pid> <tid> <level> <text>"
      const std::regex crash(R"(\S+ \S+ (\d+) (\d+) 0 )" + std::string(c.line));
      std::smatch match;
      ASSERT_TRUE(std::regex_match(lines[1], match, crash)) << lines[1];
      EXPECT_EQ(std::to_string(child), match[1].str());
      EXPECT_NE(match[1].str(), match[2].str());  // not the main thread: the one that crashed
      EXPECT_EQ(match[2].str(), match[3].str());  // the line names the thread that wrote it
    }
  }
}

// A handler the program installs after the trace, which hands the fault on
// to the one it replaced (the runtime's), as a careful handler does.
struct sigaction g_replaced;
void chainingHandler(int signal, siginfo_t* info, void* context) {
  if (g_replaced.sa_handler == SIG_DFL || g_replaced.sa_handler == SIG_IGN)
    sigaction(signal, &g_replaced, nullptr);  // the fault comes again
  else if ((g_replaced.sa_flags & SA_SIGINFO) != 0)
    g_replaced.sa_sigaction(signal, info, context);
  else
    g_replaced.sa_handler(signal);
}

[[noreturn]] void crashThroughAChain(const std::string& folder) {
  const struct rlimit noCore = {0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  setenv("PLWRT_FLUSH_MS", "60000", 1);
  const PlwrInitRecord r = record("again");
  PlwrHandle h = 0;
  if (PLWR_CreateInstance(&h, &r, folder.c_str()) != 1) _exit(3);
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO;
  action.sa_sigaction = &chainingHandler;
  sigaction(SIGSEGV, &action, &g_replaced);
  // The last trace closes and a new one opens: the runtime's handler,
  // below the program's, must not be put over it again (each would call
  // the other for ever).
  if (PLWR_DeleteInstance(h) != 1 || PLWR_CreateInstance(&h, &r, folder.c_str()) != 1) _exit(4);
  if (PLWR_PutInstanceWithId(h, 0, 0, "before the fault") != 1) _exit(5);
  *static_cast<volatile int*>(nullptr) = 1;
  _exit(6);
}

TEST(HandlerChain, AProgramsHandlerThatChainsToTheRuntimesKeepsWorkingWhenTheTraceIsMadeAgain) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's handler, there before the runtime's, takes SIGSEGV";
#endif
  tracefiles::TempFolder folder;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) crashThroughAChain(folder.path());
  const int status = waitFor(child, 60);
  ASSERT_TRUE(WIFSIGNALED(status)) << describe(status);
  EXPECT_EQ(SIGSEGV, WTERMSIG(status));
  const std::vector<std::string> all = texts(folder.path(), "again");
  ASSERT_EQ(2u, all.size());
  EXPECT_EQ("before the fault", all[0]);
  EXPECT_EQ(0u, all[1].find("plwrt: process ended by SIGSEGV (address 0x0) in thread ")) << all[1];
}

// --- Cancellation inside the runtime ----------------------------------------

enum class InCall { flush, flushLevelPut };

[[noreturn]] void cancelInside(InCall call, const std::string& folder) {
  if (call == InCall::flushLevelPut) setenv("PLWRT_FLUSH_LEVEL", "0", 1);
  PlwrHandle h = 0;
  const PlwrInitRecord r = record("cancel");
  if (PLWR_CreateInstance(&h, &r, folder.c_str()) != 1) _exit(3);
  std::atomic<long> puts{0};
  struct Loop {
    PlwrHandle h;
    InCall call;
    std::atomic<long>* puts;
  } loop{h, call, &puts};
  pthread_t thread;
  const auto body = [](void* argument) -> void* {
    Loop& l = *static_cast<Loop*>(argument);
    const std::string text(200, 'x');
    for (;;) {
      // Every line is written by the call itself: the thread spends its time
      // inside the runtime's writes.
      PLWR_PutInstanceWithId(l.h, 0, 0, text.c_str());
      if (l.call == InCall::flush) PLWR_InstanceFileBufferFlush(l.h);
      l.puts->fetch_add(1);
      // A put leaves a cancellation pending: this is the thread's own point.
      if (l.call == InCall::flushLevelPut) pthread_testcancel();
    }
    return nullptr;
  };
  if (pthread_create(&thread, nullptr, body, &loop) != 0) _exit(4);
  while (puts.load() < 200) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  pthread_cancel(thread);
  void* result = nullptr;
  if (pthread_join(thread, &result) != 0 || result != PTHREAD_CANCELED) _exit(5);
  // Every lock was let go: this thread puts, flushes and closes.
  if (PLWR_PutInstanceWithId(h, 0, 0, "after the cancel") != 1 ||
      PLWR_InstanceFileBufferFlush(h) != 1 || PLWR_DeleteInstance(h) != 1)
    _exit(6);
  _exit(0);
}

TEST(HandlerChain, AThreadCancelledInsideAFlushEndsAndTheProcessGoesOn) {
  for (const InCall call : {InCall::flush, InCall::flushLevelPut}) {
    SCOPED_TRACE(call == InCall::flush ? "flush" : "flush-level put");
    for (int run = 0; run < tracefiles::scaled(5); ++run) {
      tracefiles::TempFolder folder;
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) cancelInside(call, folder.path());
      const std::string outcome = describe(waitFor(child, 60));
      EXPECT_EQ("exit 0", outcome);
      if (outcome != "exit 0") break;
      bool whole = false;
      const std::vector<std::string> lines =
          tracefiles::traceLines(folder.path(), "cancel", &whole);
      EXPECT_TRUE(whole);
      ASSERT_GE(lines.size(), 201u);
      EXPECT_EQ("after the cancel", tracefiles::lineText(lines.back()));
      for (std::size_t i = 0; i + 1 < lines.size(); ++i)
        ASSERT_EQ(std::string(200, 'x'), tracefiles::lineText(lines[i])) << "line " << i;
    }
  }
}

}  // namespace
