// PutStress.cpp - the stress driver: threads putting numbered lines into one
// trace, for PutStressTest's checker.
//
//   oxaplw_put_stress FOLDER THREADS PUTS GENERATIONS CPU OTHER [BUSY]
//
// THREADS threads at a time, GENERATIONS times over (more than one: a pool
// of short-lived threads, each generation new ones), each putting PUTS lines
// "w<writer> <sequence> <filler>" into trace "stress" in FOLDER. CPU >= 0
// pins the process to that CPU first. OTHER 1 also keeps a second trace,
// "other", that a thread flushes every 10 ms while the puts run. BUSY 1
// keeps every CPU busy while the puts run: as many busy-loop processes as
// there are CPUs, forked first and killed at the end. With
// OXAPLW_SHIM_WRITE_HOLD=PATH set (the shim holds the trace file's writes
// while PATH exists) the driver deletes PATH after the first generation and
// flushes, so that the disk hangs for the first generation only. Writes
// FOLDER/result.txt:
//   accepted <n> dropped <n> longest_put_ns <n> p999_put_ns <n>
//   longest_other_flush_ns <n> dropped_first <n>
// (dropped_first: the lines of the first generation dropped).
// Exit status 0, or 2 for bad arguments and 3 when the trace failed.
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "plwrt.h"

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t nanosSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

PlwrInitRecord record(const char* name) {
  PlwrInitRecord r{};
  r.text1 = name;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7 && argc != 8) return 2;
  const std::string folder = argv[1];
  const int threads = std::atoi(argv[2]);
  const int puts = std::atoi(argv[3]);
  const int generations = std::atoi(argv[4]);
  const int cpu = std::atoi(argv[5]);
  const bool other = std::atoi(argv[6]) != 0;
  const bool busy = argc == 8 && std::atoi(argv[7]) != 0;
  if (threads < 1 || puts < 1 || generations < 1) return 2;
  // Before any thread: a forked child of a process without threads.
  std::vector<pid_t> spinners;
  for (unsigned i = 0; busy && i < std::thread::hardware_concurrency(); ++i) {
    const pid_t child = fork();
    if (child == 0) {
      volatile unsigned long spin = 0;
      for (;;) spin = spin + 1;
    }
    if (child > 0) spinners.push_back(child);
  }
  if (cpu >= 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
  }
  PlwrHandle h = 0;
  const PlwrInitRecord r = record("stress");
  if (!PLWR_CreateInstance(&h, &r, folder.c_str())) return 3;
  PlwrHandle second = 0;
  const PlwrInitRecord o = record("other");
  if (other && !PLWR_CreateInstance(&second, &o, folder.c_str())) return 3;

  std::atomic<long> accepted{0};
  std::atomic<long> dropped{0};
  std::vector<std::int64_t> durations;
  std::atomic<bool> done{false};
  std::int64_t longestFlush = 0;
  std::thread flusher;
  if (other)
    flusher = std::thread([&] {
      while (!done.load()) {
        PLWR_PutInstanceWithId(second, 1000, 0, "other line");
        const Clock::time_point start = Clock::now();
        PLWR_InstanceFileBufferFlush(second);
        longestFlush = std::max(longestFlush, nanosSince(start));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  std::vector<std::vector<std::int64_t>> timed(static_cast<std::size_t>(threads));
  const char* hold = std::getenv("OXAPLW_SHIM_WRITE_HOLD");
  long droppedFirst = 0;
  for (int g = 0; g < generations; ++g) {
    if (g == 1) {
      droppedFirst = dropped.load();
      // The disk comes back: its write under way returns, and the next.
      if (hold) std::remove(hold);
      PLWR_InstanceFileBufferFlush(h);
    }
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&, t, g] {
        const int writer = g * threads + t;
        std::vector<std::int64_t>& mine = timed[static_cast<std::size_t>(t)];
        std::string text;
        long ok = 0;
        for (int i = 0; i < puts; ++i) {
          text = "w" + std::to_string(writer) + " " + std::to_string(i) + " " +
                 std::string(static_cast<std::size_t>(i % 41), static_cast<char>('a' + t % 26));
          const Clock::time_point start = Clock::now();
          ok += PLWR_PutInstanceWithId(h, 1000, 0, text.c_str());
          mine.push_back(nanosSince(start));
        }
        accepted.fetch_add(ok);
        dropped.fetch_add(puts - ok);
      });
    for (std::thread& t : pool) t.join();
  }
  done.store(true);
  if (flusher.joinable()) flusher.join();
  for (pid_t child : spinners) kill(child, SIGKILL);
  for (pid_t child : spinners) waitpid(child, nullptr, 0);
  if (!PLWR_DeleteInstance(h)) return 3;
  if (other && !PLWR_DeleteInstance(second)) return 3;
  for (const std::vector<std::int64_t>& v : timed)
    durations.insert(durations.end(), v.begin(), v.end());
  std::sort(durations.begin(), durations.end());
  const std::int64_t longest = durations.empty() ? 0 : durations.back();
  const std::int64_t p999 =
      durations.empty() ? 0
                        : durations[std::min(durations.size() - 1, durations.size() * 999 / 1000)];
  std::FILE* out = std::fopen((folder + "/result.txt").c_str(), "w");
  if (!out) return 3;
  std::fprintf(out,
               "accepted %ld dropped %ld longest_put_ns %lld p999_put_ns %lld "
               "longest_other_flush_ns %lld dropped_first %ld\n",
               accepted.load(), dropped.load(), static_cast<long long>(longest),
               static_cast<long long>(p999), static_cast<long long>(longestFlush),
               generations > 1 ? droppedFirst : dropped.load());
  std::fclose(out);
  return 0;
}
