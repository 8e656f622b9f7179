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
//   crash       - an unhandled fault after the records (Windows: an access
//                 violation, which the unhandled-exception filter sees;
//                 POSIX: abort)
//   killed      - ended at once from outside after the records
//                 (TerminateProcess, SIGKILL)
//   recover     - writes no records: opens and closes a trace of another
//                 name in the folder, which recovers the journals that ended
//                 processes left there
#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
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

void writeRecords(OxaPLWTraceFormatter& formatter) {
  for (int i = 0; i < kRecords; ++i) formatter.mark(("record " + std::to_string(i)).c_str());
}

[[noreturn]] void leaveByExit() { std::exit(0); }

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
  // Never destroyed in the first two ways: only the runtime's own exit
  // handling can save the records. (Held through a global, so that leak
  // checkers see it as still reachable.)
  g_held = new Held{OxaPLWTraceFormatter(0, 0, "exit", argv[2])};
  if (how == "last-gone") {
    std::atomic<bool> stop{false};
    std::vector<std::thread> others;
    for (int t = 0; t < 3; ++t)
      others.emplace_back([&stop, t] {
        const std::string text = "other " + std::to_string(t);
        while (!stop.load()) PLWR_PutWithId(0, 0, text.c_str());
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
  if (how == "killed") {
#if defined(_WIN32)
    TerminateProcess(GetCurrentProcess(), 9);
#else
    kill(getpid(), SIGKILL);
#endif
  }
  return 2;
}
