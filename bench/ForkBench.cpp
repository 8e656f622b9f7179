// ForkBench.cpp - how long fork() takes in a process whose trace is being
// written: threads put lines into one trace while the main thread forks
// --forks children one after the other (each child puts one line and
// ends); the time of each fork() call as the parent sees it.
//
// Run it on a slow disk to see whether fork() waits for a write of the
// trace's file: tests/stress's shim,
//   LD_PRELOAD=.../liboxaplw_slow_shim.so OXAPLW_SHIM_WRITE_MS=200
//   OXAPLW_SHIM_WRITE_MATCH=/fork_ oxaplw_bench_fork
// Prints p50, p99 and the longest fork in ms. Plain main: --forks=N
// --threads=N; the benchmark smoke test's --benchmark_min_time runs a few
// forks. POSIX only.
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "plwrt.h"

namespace {

std::int64_t monoNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  int forks = 200;
  int threads = 4;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--forks=", 0) == 0) forks = std::atoi(arg.c_str() + 8);
    if (arg.rfind("--threads=", 0) == 0) threads = std::atoi(arg.c_str() + 10);
    if (arg.rfind("--benchmark_min_time", 0) == 0) forks = 5;
  }
  char pattern[] = "/tmp/oxaplw-fork-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const std::string folder = pattern;
  PlwrInitRecord record{};
  record.text1 = "fork";
  PlwrHandle h = 0;
  if (!PLWR_CreateInstance(&h, &record, folder.c_str())) return 1;
  std::atomic<bool> stop{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      // Lines keep coming, so that a write of the file is under way at
      // most forks.
      while (!stop.load()) {
        for (int i = 0; i < 50; ++i) PLWR_PutInstanceWithId(h, 1000, 0, "a line before a fork");
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  std::vector<double> ms;
  for (int i = 0; i < forks; ++i) {
    const std::int64_t start = monoNs();
    const pid_t child = fork();
    if (child == 0) {
      PLWR_PutInstanceWithId(h, 1000, 0, "from a child");
      _exit(0);
    }
    ms.push_back(static_cast<double>(monoNs() - start) / 1e6);
    if (child > 0) waitpid(child, nullptr, 0);
  }
  stop.store(true);
  for (std::thread& t : pool) t.join();
  PLWR_DeleteInstance(h);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  std::sort(ms.begin(), ms.end());
  std::printf(
      "fork() with %d threads tracing, %d forks: p50 %.2f ms, p99 %.2f ms, longest %.2f ms\n",
      threads, forks, ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)],
      ms.back());
  return 0;
}
