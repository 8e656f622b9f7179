// ForwardBench.cpp - a put with forwarding to a local syslog engine beside
// the same put without, and the rates of a burst: how fast the sender hands
// it to the engine and how fast the engine writes it out.
//
// The engine is started by bench/compare (tests/syslog/engine.sh) and named
// by OXAPLW_BENCH_SYSLOG_PORT and OXAPLW_BENCH_SYSLOG_DIR (its JSON output is
// DIR/out.json); without them only forward/put/off runs. Names:
//   forward/put/off, forward/put/on  - puts of "enter Order::submit()" into
//                                      a trace file, one thread, in rounds
//                                      of 1000 (time per round)
//   forward/burst/sender             - records/s from the first put of a
//                                      burst until finalize has drained it
//   forward/burst/engine             - records/s until the engine has
//                                      written the whole burst
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#include "plwrt.h"
#include "plwrtForward.h"

namespace {

constexpr const char* kText = "enter Order::submit()";
constexpr int kBurst = 200000;

template <class T>
T opaque(T value) {
  asm volatile("" : "+r"(value));
  return value;
}

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::filesystem::path g_folder;
std::string g_name;

void makeFolder() {
  static std::atomic<int> serial{0};
  const int n = ++serial;
  g_name = "fwdbench-" + std::to_string(::getpid()) + "-" + std::to_string(n);
  g_folder = std::filesystem::temp_directory_path() / g_name;
  std::filesystem::create_directories(g_folder);
}

void removeFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(g_folder, ignored);
}

void initialize(const std::string& spec) {
  makeFolder();
  PLWR_SetForward(spec.c_str());
  PlwrInitRecord r;
  r.number1 = 0;
  r.number2 = 0;
  r.text1 = g_name.c_str();
  const std::string folder = g_folder.string();
  PLWR_Initialize(&r, folder.c_str());
}

void finalize() {
  PLWR_Finalize();
  PLWR_SetForward(nullptr);
  removeFolder();
}

std::string engineSpec(const std::string& options) {
  return "tcp://127.0.0.1:" + env("OXAPLW_BENCH_SYSLOG_PORT") + "?" + options;
}

// Puts come in rounds of kRound, each timed, with a pause after it that
// lets the engine take the round (it takes fewer records a second than a
// put loop makes): this measures a put while the sender keeps up, as in a
// service whose records the engine can take. The same rounds run without
// forwarding.
constexpr int kRound = 1000;

void rounds(benchmark::State& state) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRound; ++i) PLWR_PutWithId(1000, 0, opaque(kText));
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRound);
}

void putOff(benchmark::State& state) {
  initialize("");
  rounds(state);
  finalize();
}

void putOn(benchmark::State& state) {
  initialize(engineSpec("flush_ms=60000"));
  rounds(state);
  finalize();
}

// Lines of the engine's output that name trace `app`, counted from `offset`.
std::size_t countArrived(const std::string& path, const std::string& app, std::streamoff& offset) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return 0;
  in.seekg(offset);
  const std::string key = "\"app\":\"" + app + "\"";
  std::size_t n = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (in.eof()) break;  // a line still being written
    offset += static_cast<std::streamoff>(line.size() + 1);
    if (line.find(key) != std::string::npos) ++n;
  }
  return n;
}

void burst(benchmark::State& state, bool untilWritten) {
  const std::string output = env("OXAPLW_BENCH_SYSLOG_DIR") + "/out.json";
  for (auto _ : state) {
    initialize(engineSpec("queue=1048576&flush_ms=60000"));
    const std::string app = g_name;
    std::streamoff offset = 0;
    // The output written before this burst is skipped.
    {
      std::ifstream in(output, std::ios::binary | std::ios::ate);
      if (in) offset = in.tellg();
    }
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBurst; ++i) PLWR_PutWithId(1000, 0, kText);
    PLWR_Finalize();
    std::size_t arrived = 0;
    if (untilWritten) {
      const auto end = start + std::chrono::seconds(60);
      while (arrived < static_cast<std::size_t>(kBurst) && std::chrono::steady_clock::now() < end) {
        arrived += countArrived(output, app, offset);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    if (untilWritten && arrived < static_cast<std::size_t>(kBurst))
      state.SkipWithError("the engine did not write the whole burst within 60 s");
    PLWR_SetForward(nullptr);
    removeFolder();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBurst);
}

void burstSender(benchmark::State& state) { burst(state, false); }
void burstEngine(benchmark::State& state) { burst(state, true); }

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("forward/put/off", putOff)->UseManualTime();
  if (!env("OXAPLW_BENCH_SYSLOG_PORT").empty() && !env("OXAPLW_BENCH_SYSLOG_DIR").empty()) {
    benchmark::RegisterBenchmark("forward/put/on", putOn)->UseManualTime();
    benchmark::RegisterBenchmark("forward/burst/sender", burstSender)
        ->UseManualTime()
        ->Iterations(1);
    benchmark::RegisterBenchmark("forward/burst/engine", burstEngine)
        ->UseManualTime()
        ->Iterations(1);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
