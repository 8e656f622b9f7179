// ExitChild.cpp - writes 10,000 records and leaves the process in the way its
// first argument names; the second is the trace folder.
//   return      - return from main with the formatter still alive
//   exit        - exit() from inside a call, formatter still alive
//   last-gone   - the last formatter is destroyed while three other threads
//                 still put to the trace
//   _exit       - _exit() at once after the records, without any clean-up
//   exit-busy   - exit() while eight other threads keep putting
//   quick-busy  - quick_exit() while eight other threads keep putting (not
//                 on Windows)
//   forward     - returns from main with the formatter alive, forwarding to
//                 a closed port
//   signalled   - exit() while another thread signals the main thread every
//                 20 us, whose handler puts a line (not on Windows); the
//                 handler counts its tries in the file "tries" of the folder
//   crash       - an unhandled fault after the records (Windows: an access
//                 violation, which the unhandled-exception filter sees;
//                 POSIX: abort)
//   continued   - Windows: a continuable exception after the records, which
//                 the program's unhandled-exception filter, set before the
//                 trace, lets go on; then one line "after the exception"
//                 and a return from main
//   killed      - ended at once from outside after the records
//                 (TerminateProcess, SIGKILL)
//   recover     - writes no records: opens and closes a trace of another
//                 name in the folder, which recovers the journals that ended
//                 processes left there
#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "OxaPLWTraceFormatter.h"
#include "OxaPLWTraceFormatter2.h"
#include "plwrt.h"

// Holds the formatter on the heap; deleting the holder destroys it.
struct Held {
  OxaPLWTraceFormatter formatter;
};
// The formatter that is never destroyed, reachable for leak checkers.
Held* g_held = nullptr;

namespace {

constexpr int kRecords = 10000;

#if defined(_WIN32)
constexpr DWORD kContinuable = 0xE0000001;
LONG WINAPI programFilter(EXCEPTION_POINTERS* info) {
  return info->ExceptionRecord->ExceptionCode == kContinuable ? EXCEPTION_CONTINUE_EXECUTION
                                                              : EXCEPTION_CONTINUE_SEARCH;
}
#endif

void writeRecords(OxaPLWTraceFormatter& formatter) {
  for (int i = 0; i < kRecords; ++i) formatter.mark(("record " + std::to_string(i)).c_str());
}

[[noreturn]] void leaveByExit() { std::exit(0); }

#if !defined(_WIN32)
// The handler's tries, in a shared mapping of a file that outlives the
// process: counted before each put, so the count holds every put begun.
std::atomic<long>* g_tries = nullptr;
void putFromHandler(int) {
  g_tries->fetch_add(1, std::memory_order_relaxed);
  PLWR_PutWithId(0, 0, "from the handler");
}

// Signals the main thread every 20 us until the process is gone.
void signalMainUntilTheEnd(const std::string& folder) {
  const int fd = open((folder + "/tries").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || ftruncate(fd, sizeof(long)) != 0) _exit(3);
  void* page = mmap(nullptr, sizeof(long), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (page == MAP_FAILED) _exit(3);
  g_tries = new (page) std::atomic<long>(0);
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = &putFromHandler;
  action.sa_flags = SA_RESTART;
  sigaction(SIGUSR1, &action, nullptr);
  const pthread_t main = pthread_self();
  std::thread([main] {
    for (;;) {
      pthread_kill(main, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  }).detach();
}
#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string how = argv[1];
  if (how == "recover") {
    OxaPLWTraceFormatter2 other(0, 0, "recovery", argv[2]);
    return 0;
  }
  if (how == "forward") {
    // Port 9 (discard) has no listener here: the sender retries until exit.
#if defined(_WIN32)
    _putenv("PLWRT_FORWARD=tcp://127.0.0.1:9?flush_ms=300");
#else
    setenv("PLWRT_FORWARD", "tcp://127.0.0.1:9?flush_ms=300", 1);
#endif
  }
#if defined(_WIN32)
  if (how == "continued") SetUnhandledExceptionFilter(&programFilter);
#endif
  // Never destroyed in the first two ways: only the runtime's own exit
  // handling can save the records. (Held through a global, so that leak
  // checkers see it as still reachable.)
  g_held = new Held{OxaPLWTraceFormatter(0, 0, "exit", argv[2])};
  if (how == "last-gone") {
    // In bursts the writer keeps up with also on a loaded machine, as in
    // exit-busy: a journal that fills drops lines, and every record must
    // reach the file.
    std::atomic<bool> stop{false};
    std::vector<std::thread> others;
    for (int t = 0; t < 3; ++t)
      others.emplace_back([&stop, t] {
        const std::string text = "other " + std::to_string(t);
        while (!stop.load()) {
          for (int k = 0; k < 20; ++k) PLWR_PutWithId(0, 0, text.c_str());
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
    writeRecords(g_held->formatter);
    delete g_held;
    g_held = nullptr;
    stop = true;
    for (std::thread& t : others) t.join();
    return 0;
  }
  if (how == "exit-busy" || how == "quick-busy") {
    // Never joined: the threads put until the process is gone, in bursts
    // the writer keeps up with (a journal that fills drops lines, counted:
    // here every record must reach the file).
    for (int t = 0; t < 8; ++t)
      std::thread([t] {
        const std::string text = "other " + std::to_string(t);
        for (;;) {
          for (int k = 0; k < 20; ++k) PLWR_PutWithId(0, 0, text.c_str());
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }).detach();
    writeRecords(g_held->formatter);
#if !defined(_WIN32)
    if (how == "quick-busy") std::quick_exit(0);
#endif
    std::exit(0);
  }
#if !defined(_WIN32)
  if (how == "signalled") {
    signalMainUntilTheEnd(argv[2]);
    // The signals are coming before the records and the exit begin.
    while (g_tries->load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    writeRecords(g_held->formatter);
    std::exit(0);
  }
#endif
  writeRecords(g_held->formatter);
  if (how == "return" || how == "forward") return 0;
  if (how == "exit") leaveByExit();
  if (how == "_exit") _exit(0);
  if (how == "crash") {
#if defined(_WIN32)
    RaiseException(EXCEPTION_ACCESS_VIOLATION, EXCEPTION_NONCONTINUABLE, 0, nullptr);
#else
    std::abort();
#endif
  }
#if defined(_WIN32)
  if (how == "continued") {
    RaiseException(kContinuable, 0, 0, nullptr);
    g_held->formatter.mark("after the exception");
    return 0;
  }
#endif
  if (how == "killed") {
#if defined(_WIN32)
    TerminateProcess(GetCurrentProcess(), 9);
#else
    kill(getpid(), SIGKILL);
#endif
  }
  return 2;
}
