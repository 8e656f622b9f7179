// RuntimeChild.cpp - a second process for the runtime tests.
//
//   oxaplw_runtime_child clear <clear text> <mode> <value> <times>
//       clears the files of a trace again and again (while the test process
//       writes them); exits with 0 when every clear returned 1.
//   oxaplw_runtime_child write <folder> <name> <limit KiB> <lines> <age at>
//       writes `lines` lines "line <i>" to an instance of that name with that
//       file limit, flushing each; after line `age at` (-1: never) it sets the
//       modification time of every file of the trace in the folder thirty
//       days back. Exits with 0 when every call returned 1.
//   oxaplw_runtime_child write-and-vanish <folder> <name> <limit KiB> <lines> <age at>
//       the same, but ends with _exit(0) after the last flush: neither the
//       delete nor the exit flush runs, so only what the flushes did is seen.
//   oxaplw_runtime_child die-pending <folder> <name>
//       after the writer thread's first pass, puts "before" into an instance
//       of that name and flushes it, puts
//       "pending 0" .. "pending 9" and dies by SIGKILL (on Windows by
//       TerminateProcess with exit status 137, as a shell reports SIGKILL),
//       so that the last ten lines are only in its journal (with
//       PLWRT_FLUSH_MS=60000).
//   oxaplw_runtime_child die-with-ring <folder> <name>
//       puts "last words" into an instance of that name with a ring of 4 KiB
//       and dies as die-pending does, leaving its ring behind.
//   oxaplw_runtime_child die-recorded <folder> <name> kill|fault|term
//       puts "written 0" .. "written 2" at level 20 and "kept 0" .. "kept 59"
//       at level 1000 into an instance of that name at log level 20 (the
//       test sets PLWRT_RECORDER) and dies by SIGKILL, a fault or SIGTERM
//       (SIGTERM: POSIX only).
//   oxaplw_runtime_child exit-live <folder> <children>
//       forks that many children one after the other; each opens an instance
//       with a 1 KiB file limit, rotates it a few times and calls exit() with
//       the instance live (on Windows each child is this program again, run
//       as "exit-live-one <folder>"). Exits with the number of children that
//       did not exit with status 0.
// Exit status 2: bad arguments.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#else
#include <process.h>

#include "Win32.h"
#endif

#include "plwrt.h"

namespace {

int clearAgain(const char* text, int mode, long value, int times) {
  int failed = 0;
  for (int i = 0; i < times; ++i) {
    if (PLWR_LogFileClear(text, mode, value) != 1) {
      int code = 0;
      PLWR_GetLastError(&code);
      if (failed++ == 0) std::fprintf(stderr, "clear failed with error %d\n", code);
    }
  }
  return failed == 0 ? 0 : 1;
}

// Sets every file of trace `name` in `folder` thirty days back.
bool ageFiles(const std::string& folder, const std::string& name) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::file_time_type old = fs::file_time_type::clock::now() - std::chrono::hours(30 * 24);
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    if (it->path().filename().string().compare(0, name.size() + 1, name + "_") == 0)
      fs::last_write_time(it->path(), old, error);
  return !error;
}

int write(const char* folder, const char* name, unsigned limitKiB, int lines, int ageAt,
          bool vanish) {
  PlwrHandle h = 0;
  const PlwrInitRecord record = {0, limitKiB, name};
  if (PLWR_CreateInstance(&h, &record, folder) != 1) return 1;
  bool ok = true;
  for (int i = 0; i < lines; ++i) {
    const std::string text = "line " + std::to_string(i);
    ok = PLWR_PutInstanceWithId(h, 0, 0, text.c_str()) == 1 && ok;
    ok = PLWR_InstanceFileBufferFlush(h) == 1 && ok;
    if (i == ageAt) ok = ageFiles(folder, name) && ok;
  }
#if !defined(_WIN32)
  if (vanish) _exit(ok ? 0 : 1);
#else
  // Nothing runs on the way out, no DLL's detach either.
  if (vanish) TerminateProcess(GetCurrentProcess(), ok ? 0 : 1);
#endif
  ok = PLWR_DeleteInstance(h) == 1 && ok;
  return ok ? 0 : 1;
}

// Dies with lines in the journal that are not in the file.
int diePending(const char* folder, const char* name) {
  PlwrHandle h = 0;
  const PlwrInitRecord record = {0, 0, name};
  if (PLWR_CreateInstance(&h, &record, folder) != 1) return 1;
  // The writer thread's first pass, at its start, is over before the puts.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (PLWR_PutInstanceWithId(h, 0, 0, "before") != 1 || PLWR_InstanceFileBufferFlush(h) != 1)
    return 1;
  for (int i = 0; i < 10; ++i)
    if (PLWR_PutInstanceWithId(h, 0, 0, ("pending " + std::to_string(i)).c_str()) != 1) return 1;
#if !defined(_WIN32)
  raise(SIGKILL);
#else
  TerminateProcess(GetCurrentProcess(), 128 + 9);
#endif
  return 2;
}

// Dies with a ring that holds one record.
int dieWithRing(const char* folder, const char* name) {
  PlwrHandle h = 0;
  const PlwrInitRecord record = {4, 0, name};
  if (PLWR_CreateInstance(&h, &record, folder) != 1) return 1;
  if (PLWR_PutInstanceWithId(h, 1000, 0, "last words") != 1) return 1;
#if !defined(_WIN32)
  raise(SIGKILL);
#else
  TerminateProcess(GetCurrentProcess(), 128 + 9);
#endif
  return 2;
}

// Puts 3 lines for the file and 60 below the trace's level, kept by the
// recorder that PLWRT_RECORDER sets, and dies: "kill" as die-pending does,
// "fault" by an access violation (SIGSEGV), "term" by SIGTERM (POSIX).
int dieRecorded(const char* folder, const char* name, const char* how) {
  PlwrHandle h = 0;
  const PlwrInitRecord record = {0, 0, name};
  if (PLWR_CreateInstance(&h, &record, folder) != 1 || PLWR_SetInstanceLogLevel(h, 20) != 1)
    return 1;
  for (int i = 0; i < 3; ++i)
    if (PLWR_PutInstanceWithId(h, 20, 0, ("written " + std::to_string(i)).c_str()) != 1) return 1;
  for (int i = 0; i < 60; ++i)
    if (PLWR_PutInstanceWithId(h, 1000, 0, ("kept " + std::to_string(i)).c_str()) != 1) return 1;
#if !defined(_WIN32)
  raise(std::strcmp(how, "fault") == 0  ? SIGSEGV
        : std::strcmp(how, "term") == 0 ? SIGTERM
                                        : SIGKILL);
#else
  if (std::strcmp(how, "fault") == 0) RaiseException(EXCEPTION_ACCESS_VIOLATION, 0, 0, nullptr);
  TerminateProcess(GetCurrentProcess(), 128 + 9);
#endif
  return 2;
}

// Children that exit() with a live instance that has rotated.
// One child of exit-live: an instance with a 1 KiB file limit, rotated a
// few times, and exit() with it live.
[[noreturn]] void exitLiveOne(const char* folder) {
  PlwrHandle h = 0;
  const PlwrInitRecord record = {0, 1, "live"};
  if (PLWR_CreateInstance(&h, &record, folder) != 1) std::exit(3);
  const std::string text(200, 'x');
  for (int line = 0; line < 30; ++line) {
    PLWR_PutInstanceWithId(h, 0, 0, text.c_str());
    if (line % 5 == 4) PLWR_InstanceFileBufferFlush(h);
  }
  std::exit(0);
}

int exitLive(const char* self, const char* folder, int children) {
  int failed = 0;
  for (int i = 0; i < children; ++i) {
#if defined(_WIN32)
    // This program again, as "exit-live-one".
    if (_spawnl(_P_WAIT, self, self, "exit-live-one", folder, nullptr) != 0) ++failed;
#else
    (void)self;
    const pid_t pid = fork();
    if (pid < 0) return 2;
    if (pid == 0) exitLiveOne(folder);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
#endif
  }
  return failed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "clear") == 0)
    return clearAgain(argv[2], std::atoi(argv[3]), std::atol(argv[4]), std::atoi(argv[5]));
  const bool vanish = argc == 7 && std::strcmp(argv[1], "write-and-vanish") == 0;
  if (argc == 7 && (vanish || std::strcmp(argv[1], "write") == 0))
    return write(argv[2], argv[3], static_cast<unsigned>(std::atoi(argv[4])), std::atoi(argv[5]),
                 std::atoi(argv[6]), vanish);
  if (argc == 4 && std::strcmp(argv[1], "die-pending") == 0) return diePending(argv[2], argv[3]);
  if (argc == 4 && std::strcmp(argv[1], "die-with-ring") == 0) return dieWithRing(argv[2], argv[3]);
  if (argc == 5 && std::strcmp(argv[1], "die-recorded") == 0)
    return dieRecorded(argv[2], argv[3], argv[4]);
  if (argc == 4 && std::strcmp(argv[1], "exit-live") == 0)
    return exitLive(argv[0], argv[2], std::atoi(argv[3]));
  if (argc == 3 && std::strcmp(argv[1], "exit-live-one") == 0) exitLiveOne(argv[2]);
  return 2;
}
