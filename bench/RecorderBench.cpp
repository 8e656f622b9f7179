// RecorderBench.cpp - the flight recorder's costs at the caller: a put that
// goes to the file without a recorder, the same with a recorder set, a put
// that is only recorded, on 1 and 8 threads; and the triggering put that
// dumps 2,000 recorded lines into the journal. Names:
//   recorder/put/file/threads:N          - no recorder, every put to the file
//   recorder/put/file+recorder/threads:N - a recorder set, every put to the file
//   recorder/put/recorded/threads:N      - a recorder set, every put below the
//                                          trace's level (recorded only)
//   recorder/dump/2000                   - an error put after 2,000 recorded
//                                          lines (time per triggering put)
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>

#include "BenchFolder.h"
#include "plwrt.h"
#include "plwrtRecorder.h"
#include "plwrtValues.h"

namespace {

constexpr const char* kText = "enter Order::submit() id 1001 user bob";

PlwrHandle g_trace = 0;

void open(const char* recorder, int logLevel) {
  benchfolder::makeFolder();
  if (recorder)
    setenv("PLWRT_RECORDER", recorder, 1);
  else
    unsetenv("PLWRT_RECORDER");
  PlwrInitRecord r;
  r.number1 = 0;
  r.number2 = 0;
  r.text1 = "recbench";
  const std::string folder = benchfolder::folder().string();
  PLWR_CreateInstance(&g_trace, &r, folder.c_str());
  unsetenv("PLWRT_RECORDER");
  PLWR_SetInstanceLogLevel(g_trace, logLevel);
}

void close() {
  PLWR_DeleteInstance(g_trace);
  g_trace = 0;
  benchfolder::removeFolder();
}

void puts(benchmark::State& state, const char* recorder, int logLevel) {
  if (state.thread_index() == 0) open(recorder, logLevel);
  for (auto _ : state)
    benchmark::DoNotOptimize(PLWR_PutInstanceWithId(benchfolder::opaque(g_trace), 1000, 0, kText));
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) close();
}

void putFile(benchmark::State& state) { puts(state, nullptr, PLWR_LEVEL_ALL); }
void putFileWithRecorder(benchmark::State& state) {
  // The recorder keeps what lies above 1000: nothing of these puts.
  puts(state, "all:2000", PLWR_LEVEL_ALL);
}
void putRecorded(benchmark::State& state) { puts(state, "all:2000", PLWR_LEVEL_WARN); }

void dump(benchmark::State& state) {
  open("all:2000", PLWR_LEVEL_WARN);
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 2000; ++i) PLWR_PutInstanceWithId(g_trace, 1000, 0, kText);
    // The journal empty before the dump: no wait for room.
    PLWR_InstanceFileBufferFlush(g_trace);
    state.ResumeTiming();
    benchmark::DoNotOptimize(PLWR_PutInstanceWithId(g_trace, 10, 0, "error order 1001 failed"));
  }
  close();
}

BENCHMARK(putFile)->Name("recorder/put/file")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(putFileWithRecorder)
    ->Name("recorder/put/file+recorder")
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(putRecorded)->Name("recorder/put/recorded")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(dump)->Name("recorder/dump/2000")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
