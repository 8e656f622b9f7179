// EndToEndBench.cpp - records through the formatter into plwrt writing a real
// trace file, beside a peer logger's file sink writing the same lines.
//
// Every benchmark writes into a fresh folder under the system's temporary
// folder and removes it afterwards. The line is the same on both sides: local
// date and time to the microsecond, process id, thread id, then the level and
// the text "enter Order::submit()". Names are "e2e/<writer>/threads:<n>", which
// bench/compare reads.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "BenchFolder.h"
#include "OxaPLWTraceFormatter.h"
#include "plwrt.h"

#if OXAPLW_BENCH_HAVE_SPDLOG
#include <spdlog/logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#endif

namespace {

constexpr const char* kScope = "Order";
constexpr const char* kName = "submit";

using benchfolder::makeFolder;
using benchfolder::opaque;
using benchfolder::removeFolder;

// ---- the library into plwrt ----

// The formatter of the running benchmark, held by value in a plain owner.
struct ProcessTrace {
  explicit ProcessTrace(const std::string& folder) : formatter(0, 0, "bench", folder) {}
  OxaPLWTraceFormatter formatter;
};
std::unique_ptr<ProcessTrace> g_trace;

void plwrtSetup(const benchmark::State&) {
  makeFolder();
  // No file size limit and no shared-memory ring: one plain trace file.
  g_trace = std::make_unique<ProcessTrace>(benchfolder::folder().string());
}

void plwrtTeardown(const benchmark::State&) {
  g_trace.reset();  // the last formatter: finalizes, flushes and closes
  removeFolder();
}

void plwrtRecords(benchmark::State& state) {
  OxaCoTraceFormatter* f = &g_trace->formatter;
  benchmark::DoNotOptimize(f);
  for (auto _ : state) f->enter(opaque(kScope), opaque(kName));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// `time` with the finished text, and the single delivery call it makes, alone.
constexpr const char* kText = "enter Order::submit()";

void plwrtTime(benchmark::State& state) {
  OxaCoTraceFormatter* f = &g_trace->formatter;
  benchmark::DoNotOptimize(f);
  for (auto _ : state) f->time(opaque(kText));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void plwrtPut(benchmark::State& state) {
  for (auto _ : state) PLWR_PutWithId(OxaPLWTraceFormatter::TL_ALL, 0, opaque(kText));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

#if OXAPLW_BENCH_HAVE_SPDLOG
// ---- the peer's file sinks ----

std::shared_ptr<spdlog::logger> g_logger;

template <class Sink>
void spdlogSetup(const benchmark::State&) {
  makeFolder();
  auto sink = std::make_shared<Sink>((benchfolder::folder() / "bench.log").string(), true);
  g_logger = std::make_shared<spdlog::logger>("bench", std::move(sink));
  // The process id is written as a constant of the pattern: the pattern's own
  // process-id field asks the system for it on every record, which would make
  // the peer slower than it needs to be.
  g_logger->set_pattern("%Y-%m-%d %H:%M:%S.%f " + std::to_string(::getpid()) + " %t %v");
}

void spdlogTeardown(const benchmark::State&) {
  g_logger->flush();
  g_logger.reset();
  removeFolder();
}

void spdlogRecords(benchmark::State& state) {
  spdlog::logger* logger = g_logger.get();
  for (auto _ : state) logger->info("{} enter {}::{}()", 1000, opaque(kScope), opaque(kName));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
#endif

}  // namespace

int main(int argc, char** argv) {
  for (int threads : {1, 8}) {
    benchmark::RegisterBenchmark("e2e/oxaplw", plwrtRecords)
        ->Setup(plwrtSetup)
        ->Teardown(plwrtTeardown)
        ->Threads(threads)
        ->UseRealTime();
#if OXAPLW_BENCH_HAVE_SPDLOG
    // Single-threaded sink for one thread, locking sink for several.
    benchmark::RegisterBenchmark(threads == 1 ? "e2e/spdlog_st" : "e2e/spdlog_mt", spdlogRecords)
        ->Setup(threads == 1 ? spdlogSetup<spdlog::sinks::basic_file_sink_st>
                             : spdlogSetup<spdlog::sinks::basic_file_sink_mt>)
        ->Teardown(spdlogTeardown)
        ->Threads(threads)
        ->UseRealTime();
#endif
  }
  using Records = void (*)(benchmark::State&);
  const std::pair<const char*, Records> alone[] = {{"e2e/time", plwrtTime}, {"e2e/put", plwrtPut}};
  for (const auto& [name, records] : alone) {
    benchmark::RegisterBenchmark(name, records)
        ->Setup(plwrtSetup)
        ->Teardown(plwrtTeardown)
        ->Threads(1)
        ->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
