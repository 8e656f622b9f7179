// ExitStress.cpp - the exit driver: threads putting numbered lines into one
// trace while the process ends, for ExitStressTest's checker.
//
//   oxaplw_exit_stress FOLDER KIND THREADS
//
// THREADS threads put "w<thread> <sequence> <filler>" into trace "stress" in
// FOLDER without a pause; once each has put 500 lines the process ends as
// KIND says: exit (exit() from main), quick_exit, return (from main),
// exit_other (exit() from another thread), sigterm, sigint, sighup (sent to
// the process), abort, segv (a store through a null pointer), jump (a
// handler of SIGUSR1 that siglongjmps out of the puts of one thread, which
// goes on putting; then the trace's delete, whose time in milliseconds goes
// into FOLDER/delete.txt, and exit()), stuck (thread 0 stopped for 5 s between its
// claim and its ready word, in the copy of its text; the longest time the
// files did not grow in the first 1.2 s of it and the time the trace's
// delete took then, in milliseconds, go into FOLDER/gap.txt; then exit()) or
// starved (every thread on one CPU, thread 0 at SCHED_IDLE, for 300 ms, then
// exit()). Each put's result is kept in FOLDER/results.bin, a file mapped
// shared: byte THREAD * kMostPuts + SEQUENCE is 0 while the put has not
// returned, 1 when it accepted the line, 2 when it refused it.
//
// KIND recover: makes and deletes a trace "stress" in FOLDER (which writes
// the journals that ended processes left) and prints the journals found
// before it. Exit status 2 for bad arguments, 3 when the trace failed.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "plwrt.h"

namespace {

constexpr long kMostPuts = 1 << 17;
constexpr long kBeforeEnd = 500;

PlwrHandle g_trace = 0;
unsigned char* g_results = nullptr;
std::atomic<long> g_ready{0};
int g_threads = 0;
std::string g_kind;

// The jumping thread's landing place, and whether it is armed.
sigjmp_buf g_landing;
volatile sig_atomic_t g_armed = 0;
std::atomic<long> g_jumps{0};

std::atomic<bool> g_stopped{false};

// The stuck kind: thread 0 sleeps 2 s in the copy of its line's text into
// its journal record, between the claim and the ready word (the runtime's
// memcpy is this one: the program's definition comes first).
std::atomic<bool> g_stopNext{false};
thread_local bool t_mayStop = false;

}  // namespace

extern "C" void* memcpy(void* to, const void* from, std::size_t bytes) {
  if (t_mayStop && g_stopNext.load(std::memory_order_relaxed) && bytes > 3 &&
      std::memcmp(from, "w0 ", 3) == 0 && !g_stopped.exchange(true)) {
    struct timespec pause = {5, 0};
    nanosleep(&pause, nullptr);
  }
  return std::memmove(to, from, bytes);
}

namespace {

void onUsr1(int) {
  if (g_armed) {
    g_armed = 0;
    siglongjmp(g_landing, 1);
  }
}

void put(int thread, long sequence) {
  char text[96];
  std::snprintf(text, sizeof text, "w%d %ld %.*s", thread, sequence,
                static_cast<int>(sequence % 41), "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx");
  const int ok = PLWR_PutInstanceWithId(g_trace, 1000, 0, text);
  g_results[static_cast<long>(thread) * kMostPuts + sequence] = ok ? 1 : 2;
}

void* putter(void* argument) {
  const int thread = static_cast<int>(reinterpret_cast<std::intptr_t>(argument));
  if (thread == 0 && g_kind == "starved") {
    sched_param idle{};
    pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle);
  }
  // The jumping and the stopped thread: thread 0.
  const bool jumps = thread == 0 && g_kind == "jump";
  const bool stuck = g_kind == "stuck";
  t_mayStop = thread == 0 && stuck;
  volatile long sequence = 0;
  if (jumps && g_kind == "jump") {
    if (sigsetjmp(g_landing, 1) != 0) {
      // Jumped out of a put: its result stays "not returned"; go on.
      g_jumps.fetch_add(1);
      sequence = sequence + 1;
    }
  }
  for (; sequence < kMostPuts; sequence = sequence + 1) {
    if (sequence == kBeforeEnd) g_ready.fetch_add(1);
    if (jumps) g_armed = 1;
    put(thread, sequence);
    if (jumps) g_armed = 0;
    // The stuck kind measures the files' growth: the lines keep coming at
    // a pace that lasts.
    if (stuck) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return nullptr;
}

void* exiter(void*) {
  std::exit(0);
  return nullptr;
}

// Bytes in the trace's files so far.
long long fileSize(const std::string& folder) {
  long long total = 0;
  if (DIR* dir = opendir(folder.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      struct stat info;
      if (std::strncmp(entry->d_name, "stress_", 7) == 0 &&
          stat((folder + "/" + entry->d_name).c_str(), &info) == 0)
        total += info.st_size;
    }
    closedir(dir);
  }
  return total;
}

int recoverFolder(const std::string& folder) {
  int journals = 0;
  if (DIR* dir = opendir(folder.c_str())) {
    while (const dirent* entry = readdir(dir))
      if (std::strstr(entry->d_name, ".plwrt-journal")) ++journals;
    closedir(dir);
  }
  PlwrInitRecord r{};
  r.text1 = "stress";
  PlwrHandle h = 0;
  if (!PLWR_CreateInstance(&h, &r, folder.c_str())) return 3;
  if (!PLWR_DeleteInstance(h)) return 3;
  if (journals > 0) std::printf("%d journals recovered\n", journals);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string folder = argv[1];
  g_kind = argv[2];
  g_threads = std::atoi(argv[3]);
  if (g_kind == "recover") return recoverFolder(folder);
  if (g_threads < 1 || g_threads > 256) return 2;
  const std::string path = folder + "/results.bin";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  const std::size_t bytes = static_cast<std::size_t>(g_threads) * kMostPuts;
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(bytes)) != 0) return 3;
  void* map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return 3;
  g_results = static_cast<unsigned char*>(map);
  close(fd);

  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = &onUsr1;
  sigemptyset(&action.sa_mask);
  sigaction(SIGUSR1, &action, nullptr);

  if (g_kind == "starved") {
    // Every thread on one CPU, thread 0 at the idle priority: it runs only
    // when the others wait, and is preempted anywhere in its puts.
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(0, &set);
    sched_setaffinity(0, sizeof set, &set);
  }
  PlwrInitRecord r{};
  r.text1 = "stress";
  if (!PLWR_CreateInstance(&g_trace, &r, folder.c_str())) return 3;
  pthread_t threads[256];
  for (int t = 0; t < g_threads; ++t)
    pthread_create(&threads[t], nullptr, &putter,
                   reinterpret_cast<void*>(static_cast<std::intptr_t>(t)));
  while (g_ready.load() < g_threads) std::this_thread::sleep_for(std::chrono::microseconds(200));
  if (g_kind == "jump") {
    // Jumps out of many puts of thread 0 while every thread goes on.
    for (int i = 0; i < 200; ++i) {
      pthread_kill(threads[0], SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    // The delete of the trace, which thread 0 goes on using: a call it left
    // by a jump holds it no longer (FOLDER/delete.txt, milliseconds).
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto deleting = std::chrono::steady_clock::now();
    PLWR_DeleteInstance(g_trace);
    const long long deleted = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - deleting)
                                  .count();
    if (std::FILE* out = std::fopen((folder + "/delete.txt").c_str(), "w")) {
      std::fprintf(out, "%lld\n", deleted);
      std::fclose(out);
    }
    std::exit(0);
  }
  if (g_kind == "stuck") {
    // Until thread 0 stops inside a put; then the longest time the file
    // does not grow while it stays stopped (FOLDER/gap.txt, milliseconds).
    g_stopNext.store(true);
    while (!g_stopped.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
    const auto start = std::chrono::steady_clock::now();
    const auto since = [](std::chrono::steady_clock::time_point t) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now() - t)
          .count();
    };
    long long size = fileSize(folder);
    auto grew = start;
    long long longest = 0;
    while (since(start) < 1200) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const long long now = fileSize(folder);
      if (now != size) {
        size = now;
        grew = std::chrono::steady_clock::now();
      }
      if (since(grew) > longest) longest = since(grew);
    }
    // The delete of the trace while the put stays stopped in it.
    const auto deleting = std::chrono::steady_clock::now();
    PLWR_DeleteInstance(g_trace);
    const long long deleted = since(deleting);
    if (std::FILE* out = std::fopen((folder + "/gap.txt").c_str(), "w")) {
      std::fprintf(out, "%lld %lld\n", longest, deleted);
      std::fclose(out);
    }
    std::exit(0);
  }
  if (g_kind == "starved") {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::exit(0);
  }
  if (g_kind == "exit") std::exit(0);
  if (g_kind == "quick_exit") std::quick_exit(0);
  if (g_kind == "return") return 0;
  if (g_kind == "exit_other") {
    pthread_t other;
    pthread_create(&other, nullptr, &exiter, nullptr);
    for (;;) pause();
  }
  if (g_kind == "sigterm") kill(getpid(), SIGTERM);
  if (g_kind == "sigint") kill(getpid(), SIGINT);
  if (g_kind == "sighup") kill(getpid(), SIGHUP);
  if (g_kind == "abort") std::abort();
  if (g_kind == "segv") {
    int* volatile nowhere = nullptr;
    *nowhere = 1;
  }
  if (g_kind.compare(0, 3, "sig") == 0) {
    for (;;) pause();
  }
  return 2;
}
