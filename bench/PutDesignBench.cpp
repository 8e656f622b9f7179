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
// Items per second are records of all threads together. POSIX only.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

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

}  // namespace

BENCHMARK(DesignSharedLog)->Name("design/shared_log")->Threads(1)->Threads(4)->Threads(8);
BENCHMARK(DesignSegments)->Name("design/segments")->Threads(1)->Threads(4)->Threads(8);

BENCHMARK_MAIN();
