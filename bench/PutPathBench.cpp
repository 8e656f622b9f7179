// PutPathBench.cpp - the put path into real files: the library through
// plwrt, beside the limits the kernel and stdio allow and beside spdlog, all
// writing lines of the same fields
//     <date> <time>.<micros> <pid> <tid> <level> <text>
// into a fresh folder under the system's temporary folder. The writers are
// those of Writers.h.
//
// Writers (the <writer> of the names below):
//   oxaplw        one shared process-wide trace (OxaPLWTraceFormatter)
//   oxaplw_each   a trace per thread (an OxaPLWTraceFormatter2 each)
//   oxaplw_ring   oxaplw with a 1 MiB shared-memory ring taking every record
//   limit_write   a 64 KiB buffer per thread, write() into one O_APPEND file
//   limit_fwrite  one 64 KiB stdio buffer shared under a mutex
//   limit_write_fmt  limit_write building each line anew, with the clock
//                 (the limits proper copy lines built once: raw appends)
//   spdlog_sync   spdlog's basic_file_sink_mt logger (when spdlog is found)
//   spdlog_async  spdlog's async logger, one worker, blocking when full
// Benchmarks (bench/compare reads size/ and idle/; its end-to-end rows,
// drain included, are CompareBench.cpp's):
//   mix/<writer>/real_time/threads:<n>  the four-kind mix (enter, arg long, arg
//                                       string, a 40-character mark), the
//                                       writer's close after the timing
//   size/<writer>/<bytes>               one mark of that many bytes
//   latency/<writer>/threads:<n>        counters p50, p99, p999 (ns) of one
//                                       record operation, formatting included
//   idle/<writer>                       counter heap: bytes of heap that 100
//                                       idle instances hold
// --latency_records=N sets the records each thread times (default 20000).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "BenchFolder.h"
#include "Writers.h"

namespace {

using benchfolder::makeFolder;
using benchfolder::opaque;
using benchfolder::removeFolder;
using namespace benchwriters;

// ---- the benchmarks ----

std::unique_ptr<Writer> g_writer;

template <class W>
void setUp(const benchmark::State& state) {
  g_writer = std::make_unique<W>();
  g_writer->open(state.threads());
}

// The shared trace with a 1 MiB ring.
struct OxaplwRing : OxaplwShared {
  OxaplwRing() : OxaplwShared(1024) {}
};

// The write() limit formatting every line with the clock.
struct LimitWriteFormatted : LimitWrite {
  LimitWriteFormatted() : LimitWrite(kFormatted) {}
};

void tearDown(const benchmark::State&) {
  g_writer->close();
  g_writer.reset();
  removeFolder();
}

void mix(benchmark::State& state) {
  Writer* w = g_writer.get();
  const int thread = state.thread_index();
  unsigned kind = 0;
  for (auto _ : state) {
    w->record(thread, kind);
    kind = (kind + 1) & 3u;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

std::string g_text;

void sized(benchmark::State& state) {
  g_text.assign(static_cast<std::size_t>(state.range(0)), 'x');
  Writer* w = g_writer.get();
  const char* text = g_text.c_str();
  for (auto _ : state) w->text(0, opaque(text), g_text.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

int g_latencyRecords = 20000;

// Each of `threads` threads times `g_latencyRecords` records of the mix, one
// by one; the counters are the percentiles over all of them.
void latency(benchmark::State& state, int threads) {
  std::vector<std::vector<std::uint32_t>> samples(static_cast<std::size_t>(threads));
  for (auto _ : state) {
    std::vector<std::thread> workers;
    std::atomic<int> ready{0};
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        std::vector<std::uint32_t>& mine = samples[static_cast<std::size_t>(t)];
        mine.resize(static_cast<std::size_t>(g_latencyRecords));
        ready.fetch_add(1);
        while (ready.load() < threads) {
        }
        Writer* w = g_writer.get();
        for (int i = 0; i < g_latencyRecords; ++i) {
          struct timespec a, b;
          clock_gettime(CLOCK_MONOTONIC, &a);
          w->record(t, static_cast<unsigned>(i) & 3u);
          clock_gettime(CLOCK_MONOTONIC, &b);
          const std::int64_t ns = (b.tv_sec - a.tv_sec) * 1000000000LL + (b.tv_nsec - a.tv_nsec);
          mine[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>(
              std::min<std::int64_t>(ns, std::numeric_limits<std::uint32_t>::max()));
        }
      });
    }
    for (std::thread& worker : workers) worker.join();
  }
  std::vector<std::uint32_t> all;
  for (const auto& mine : samples) all.insert(all.end(), mine.begin(), mine.end());
  auto percentile = [&](double p) {
    const std::size_t at = std::min(all.size() - 1, static_cast<std::size_t>(p * all.size()));
    std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(at), all.end());
    return static_cast<double>(all[at]);
  };
  state.counters["p50"] = percentile(0.50);
  state.counters["p99"] = percentile(0.99);
  state.counters["p999"] = percentile(0.999);
}

// Bytes of heap in use (the main arena and mapped chunks); -1 where unknown.
double heapInUse() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd);
#else
  return -1;
#endif
}

// 100 instances, each with one record written and flushed, then idle: the
// heap they hold beyond what the process held before.
template <class Make>
void idle(benchmark::State& state, Make make) {
  double held = 0;
  for (auto _ : state) {
    makeFolder();
    const double before = heapInUse();
    {
      auto instances = make();
      held = heapInUse() - before;
    }
    removeFolder();
  }
  state.counters["heap"] = heapInUse() < 0 ? -1 : held;
}

std::vector<std::unique_ptr<Held<OxaPLWTraceFormatter2>>> oxaplwIdle() {
  std::vector<std::unique_ptr<Held<OxaPLWTraceFormatter2>>> all;
  all.reserve(100);
  for (int i = 0; i < 100; ++i) {
    all.push_back(std::make_unique<Held<OxaPLWTraceFormatter2>>(0, 0, "idle" + std::to_string(i),
                                                                benchfolder::folder().string()));
    all.back()->formatter.mark(kMark);
    all.back()->formatter.flush();
  }
  return all;
}

#if OXAPLW_BENCH_HAVE_SPDLOG
std::vector<std::shared_ptr<spdlog::logger>> spdlogIdle() {
  std::vector<std::shared_ptr<spdlog::logger>> all;
  all.reserve(100);
  for (int i = 0; i < 100; ++i) {
    const std::string name = "idle" + std::to_string(i);
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(
        (benchfolder::folder() / (name + ".log")).string(), true);
    all.push_back(std::make_shared<spdlog::logger>(name, std::move(sink)));
    all.back()->set_pattern(spdlogPattern());
    all.back()->info("{} msg {}", 0, kMark);
    all.back()->flush();
  }
  return all;
}
#endif

using SetUp = void (*)(const benchmark::State&);

struct Named {
  const char* name;
  SetUp setUp;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--latency_records=", 18) == 0)
      g_latencyRecords = std::max(100, std::atoi(argv[i] + 18));
    else
      args.push_back(argv[i]);
  }
  int count = static_cast<int>(args.size());

  const std::vector<Named> peers = {
    {"limit_write", setUp<LimitWrite>},
    {"limit_fwrite", setUp<LimitFwrite>},
#if OXAPLW_BENCH_HAVE_SPDLOG
    {"spdlog_sync", setUp<SpdlogSync>},
    {"spdlog_async", setUp<SpdlogAsync>},
#endif
  };
  std::vector<Named> mixWriters = {{"oxaplw", setUp<OxaplwShared>},
                                   {"oxaplw_each", setUp<OxaplwEach>},
                                   {"oxaplw_ring", setUp<OxaplwRing>},
                                   {"limit_write_fmt", setUp<LimitWriteFormatted>}};
  mixWriters.insert(mixWriters.end(), peers.begin(), peers.end());
  for (const Named& w : mixWriters) {
    for (int threads : {1, 4, 8}) {
      if (std::strcmp(w.name, "oxaplw_ring") == 0 && threads != 1) continue;
      benchmark::RegisterBenchmark((std::string("mix/") + w.name).c_str(), mix)
          ->Setup(w.setUp)
          ->Teardown(tearDown)
          ->Threads(threads)
          ->UseRealTime();
    }
  }
  std::vector<Named> sizeWriters = {{"oxaplw", setUp<OxaplwShared>}};
  sizeWriters.insert(sizeWriters.end(), peers.begin(), peers.end());
  for (const Named& w : sizeWriters)
    benchmark::RegisterBenchmark((std::string("size/") + w.name).c_str(), sized)
        ->Setup(w.setUp)
        ->Teardown(tearDown)
        ->RangeMultiplier(4)
        ->Range(16, 65536);
  for (const Named& w : sizeWriters) {
    for (int threads : {1, 8}) {
      const std::string name =
          std::string("latency/") + w.name + "/threads:" + std::to_string(threads);
      benchmark::RegisterBenchmark(name.c_str(), latency, threads)
          ->Setup(w.setUp)
          ->Teardown(tearDown)
          ->Iterations(1)
          ->UseRealTime();
    }
  }
  benchmark::RegisterBenchmark("idle/oxaplw", idle<decltype(&oxaplwIdle)>, &oxaplwIdle)
      ->Iterations(1);
#if OXAPLW_BENCH_HAVE_SPDLOG
  benchmark::RegisterBenchmark("idle/spdlog_sync", idle<decltype(&spdlogIdle)>, &spdlogIdle)
      ->Iterations(1);
#endif

  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
