// ExportBench - plwrt-export's converter on a trace held in memory: lines per
// second of input, on one core, the JSON output counted and dropped.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "TraceExport.h"

namespace {

// A trace shaped like the order demo's: four threads, each handling orders
// with an enter, arguments (a number, a string, a two-row hex dump), two
// calls, a message, a time stamp and the exit. About 180,000 physical lines.
const std::string& sampleTrace() {
  static const std::string trace = [] {
    std::string t;
    char prefix[96];
    long micros = 0;
    const auto put = [&](int tid, const char* text) {
      const long us = micros++;
      std::snprintf(prefix, sizeof prefix, "2026-12-22 15:%02ld:%02ld.%06ld 4242 %d 1000 ",
                    us / 60000000 % 60, us / 1000000 % 60, us % 1000000, tid);
      t += prefix;
      t += text;
      t += '\n';
    };
    for (int order = 0; order < 10000; ++order) {
      const int tid = 4243 + order % 4;
      put(tid, "enter Order::submit()");
      put(tid, "arg id 1001");
      put(tid, "arg customer \"Brook\"");
      put(tid, "arg wire \r\n\t4f 52 44 00 e9 02 0d 0a 09 ff 4f 52 44 00 e9 02 \r\n\t0d 0a 09 ff ");
      put(tid, "call Stock::reserve()");
      put(tid, "return Stock::reserve()");
      put(tid, "call Payment::charge()");
      put(tid, "return Payment::charge()");
      put(tid, "msg order accepted");
      put(tid, "order done");
      put(tid, "exit Order::submit()");
      // Some orders run inside a batch: deeper nesting.
      if (order % 8 == 0) {
        put(tid, "enter Batch::run()");
        put(tid, "enter Batch::step()");
        put(tid, "exit Batch::step()");
        put(tid, "exit Batch::run()");
      }
    }
    return t;
  }();
  return trace;
}

void BM_Export(benchmark::State& state) {
  const std::string& trace = sampleTrace();
  std::size_t out = 0;
  std::uint64_t lines = 0;
  for (auto _ : state) {
    plwrt::exporter::Exporter exporter([&](const char*, std::size_t size) { out += size; });
    exporter.beginFile("orders");
    // In pieces as the tool reads them.
    constexpr std::size_t kPiece = 1 << 20;
    for (std::size_t at = 0; at < trace.size(); at += kPiece)
      exporter.feed(trace.data() + at, std::min(kPiece, trace.size() - at));
    exporter.endFile();
    exporter.finish();
    lines = exporter.stats().lines;
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * trace.size()));
}
BENCHMARK(BM_Export)->Name("export/lines")->Unit(benchmark::kMillisecond);

// One enter with 8,000 args of one name: each key is made unique, in time
// linear in the args (the keys "x", "x (2)", ... "x (8000)").
void BM_RepeatedArgNames(benchmark::State& state) {
  std::string trace = "2026-12-22 15:04:05.000000 4242 4243 1000 enter f()\n";
  for (int i = 0; i < 8000; ++i)
    trace += "2026-12-22 15:04:05.000001 4242 4243 1000 arg x " + std::to_string(i) + "\n";
  trace += "2026-12-22 15:04:05.000002 4242 4243 1000 exit f()\n";
  std::size_t out = 0;
  for (auto _ : state) {
    plwrt::exporter::Exporter exporter([&](const char*, std::size_t size) { out += size; });
    exporter.beginFile("orders");
    exporter.feed(trace.data(), trace.size());
    exporter.endFile();
    exporter.finish();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 8000));
}
BENCHMARK(BM_RepeatedArgNames)->Name("export/repeated-arg-names")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
