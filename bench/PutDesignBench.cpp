// PutDesignBench.cpp - two ways to keep a trace's accepted lines in a shared,
// file-backed mapping, measured before the runtime's put path was built:
//
//   design/shared_log   one log per trace: each put reserves its bytes with
//                       one fetch_add on a shared cursor, copies its line and
//                       publishes a per-record commit word;
//   design/segments     one segment per thread in the same mapping: a put
//                       writes only its own thread's cache lines.
//
// Both copy 68-byte lines into a MAP_SHARED mapping of a temporary file.
// Beside them, the runtime's own put through the C interface (put/...): one
// trace shared by all threads, a trace per thread, and a shared trace with a
// ring; the text makes a 68-byte line. Items per second are records of all
// threads together. POSIX only.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "plwrt.h"

namespace {

constexpr std::size_t kLine = 68;
constexpr std::size_t kRecord = 8 + 72;  // commit word + line, 8-aligned
constexpr std::size_t kSegmentBytes = 1 << 20;
constexpr int kMaxThreads = 8;
constexpr std::size_t kMapBytes = kSegmentBytes * kMaxThreads;

// The mapping shared by every thread of a run.
struct Mapping {
  unsigned char* base = nullptr;
  std::atomic<std::uint64_t>* cursor = nullptr;  // design A's shared cursor
  Mapping() {
    char name[] = "/tmp/plwrt-design-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) std::abort();
    unlink(name);
    if (ftruncate(fd, static_cast<off_t>(kMapBytes + 4096)) != 0) std::abort();
    void* p = mmap(nullptr, kMapBytes + 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) std::abort();
    cursor = static_cast<std::atomic<std::uint64_t>*>(p);
    base = static_cast<unsigned char*>(p) + 4096;
  }
};

Mapping& mapping() {
  static Mapping m;
  return m;
}

const char kText[kLine + 1] = "2026-12-23 10:48:45.123456 4242 4243 1000 enter Order::submit()\n..";

void DesignSharedLog(benchmark::State& state) {
  Mapping& m = mapping();
  for (auto _ : state) {
    const std::uint64_t at =
        m.cursor->fetch_add(kRecord, std::memory_order_relaxed) % (kMapBytes - kRecord);
    unsigned char* rec = m.base + (at & ~std::uint64_t{7});
    std::memcpy(rec + 8, kText, kLine);
    reinterpret_cast<std::atomic<std::uint64_t>*>(rec)->store(kLine, std::memory_order_release);
  }
  state.SetItemsProcessed(state.iterations());
}

void DesignSegments(benchmark::State& state) {
  Mapping& m = mapping();
  unsigned char* segment = m.base + static_cast<std::size_t>(state.thread_index()) * kSegmentBytes;
  // The segment's write position lives in its own first cache line.
  auto* position = reinterpret_cast<std::atomic<std::uint64_t>*>(segment);
  unsigned char* data = segment + 64;
  std::uint64_t at = position->load(std::memory_order_relaxed);
  for (auto _ : state) {
    if (at + kRecord > kSegmentBytes - 64) at = 0;
    std::memcpy(data + at, kText, kLine);
    at += kRecord;
    position->store(at, std::memory_order_release);
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- the runtime's put ----

std::string g_folder;
PlwrHandle g_shared = 0;
PlwrHandle g_own[kMaxThreads] = {};

void openTraces(bool ring) {
  g_folder =
      (std::filesystem::temp_directory_path() / ("plwrt-put-bench-" + std::to_string(::getpid())))
          .string();
  std::filesystem::create_directories(g_folder);
  PlwrInitRecord r;
  r.text1 = "shared";
  r.number1 = 0;
  r.number2 = ring ? 1024 : 0;
  PLWR_CreateInstance(&g_shared, &r, g_folder.c_str());
  for (int i = 0; i < kMaxThreads; ++i) {
    const std::string name = "own" + std::to_string(i);
    r.text1 = name.c_str();
    PLWR_CreateInstance(&g_own[i], &r, g_folder.c_str());
  }
}

void closeTraces() {
  PLWR_DeleteInstance(g_shared);
  for (PlwrHandle h : g_own) PLWR_DeleteInstance(h);
  std::error_code ignored;
  std::filesystem::remove_all(g_folder, ignored);
}

// 41 characters of text: with the prefix a 68-byte line.
const char kPutText[] = "enter Order::submit() [dispatch queue 7] ";

void PutShared(benchmark::State& state) {
  for (auto _ : state) PLWR_PutInstanceWithId(g_shared, 1000, 0, kPutText);
  state.SetItemsProcessed(state.iterations());
}

void PutOwn(benchmark::State& state) {
  const PlwrHandle h = g_own[state.thread_index() % kMaxThreads];
  for (auto _ : state) PLWR_PutInstanceWithId(h, 1000, 0, kPutText);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(PutShared)
    ->Name("put/shared_trace")
    ->Setup([](const benchmark::State&) { openTraces(false); })
    ->Teardown([](const benchmark::State&) { closeTraces(); })
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(PutShared)
    ->Name("put/shared_trace_ring")
    ->Setup([](const benchmark::State&) { openTraces(true); })
    ->Teardown([](const benchmark::State&) { closeTraces(); })
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(PutOwn)
    ->Name("put/trace_per_thread")
    ->Setup([](const benchmark::State&) { openTraces(false); })
    ->Teardown([](const benchmark::State&) { closeTraces(); })
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(DesignSharedLog)->Name("design/shared_log")->Threads(1)->Threads(4)->Threads(8);
BENCHMARK(DesignSegments)->Name("design/segments")->Threads(1)->Threads(4)->Threads(8);

BENCHMARK_MAIN();
