// SubRingBench.cpp - where a trace's puts claim room, measured before the
// journal is split into sub-rings: one ring for all threads (the journal as
// it is), a ring per thread, or a ring per CPU. Every design claims the same
// way, and the writer merges the rings by stamp:
//
//   claim    load the ring's cursor, read the clock, compare-exchange the
//            cursor (again on each retry), so that a ring's claim order is
//            its stamp order; a full ring waits (yielding) for the writer.
//   publish  the record's header and text, then its ready word (release).
//   merge    the writer reads its clock T, then adds a generation to the
//            cursor of every ring in use (a put between its clock and its
//            compare-exchange then retries with a later stamp), so every
//            record stamped before T is claimed already; it writes them in
//            stamp order (a heap of the rings' heads), and stops at a record
//            not yet ready. Stamps are checked never to go backwards.
//
//   shared     one ring (8 MiB) for every thread.
//   thread     a ring per thread, taken from a pool at the thread's first put
//              and given back by the writer once the thread ended and its
//              ring is written; 8 MiB shared out among the threads at once.
//   cpu        a ring per CPU (sched_getcpu at each put), 8 MiB shared out.
//
// Cases: 1, 8, 64 and 256 threads (more threads than CPUs), on idle CPUs and
// with every CPU kept busy by as many busy-loop processes as there are CPUs,
// and thread churn (8 threads at a time, 100 generations of them). Each
// puts 64-byte records (23-byte text) of --records records between them
// into anonymous memory; the writer formats 68-byte lines into a temporary
// file. Output per design and case: medians over interleaved rounds with
// the spread (lowest..highest): put p50 / p99.9 (ns, every 16th put timed),
// end-to-end ns per record, whole-process CPU ns per record, the writer's
// time in its passes per record (merge, format, write), the share of
// puts that retried their compare-exchange and that waited for room.
//
// Measured on 15 CPUs (5 rounds, 1,000,000 records; put times include the
// two clock reads that time them, about 50 ns): one ring for every thread
// retries 65-85 % of its compare-exchanges from 8 threads on, once the clock
// is read inside the claim (p50 0.6-0.9 us at 8 threads, 1.4 us at 64,
// 2.6 us at 256); a ring per thread or per CPU almost never retries (p50
// 50-60 ns throughout). The two split designs claim alike; the ring per CPU
// is ahead where threads outnumber CPUs or come and go: with every CPU busy
// and 64 threads p99.9 20-27 ms against 40-84 ms (rings per thread are
// smaller, so puts wait for room sooner), end to end 264-279 against
// 310-381 ns a record; with thread churn p99.9 3 us against 290 us (a new
// thread's ring is taken from the pool and mapped), and its merge looks at
// a fixed number of rings, not one per thread. Idle with 64 and 256
// threads the ring per thread is ahead end to end (162-171 against
// 194-197 ns): its rings have one writer each, the CPU's several.
//
// Plain main: --rounds=N --records=N --cases=idle1,busy8,...; the benchmark
// smoke test's --benchmark_min_time runs one tiny round. POSIX (Linux:
// sched_getcpu) only.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace {

constexpr char kText[] = "mark Order::submit() 42";
constexpr std::size_t kTextLength = sizeof kText - 1;
constexpr std::size_t kTotalBytes = 8u << 20;  // the journal's default
constexpr std::size_t kRecordBytes = 64;       // 32-byte header + text, 16-aligned
constexpr std::uint64_t kGeneration = std::uint64_t{1} << 48;
constexpr std::uint64_t kPosition = kGeneration - 1;
constexpr int kPool = 512;

std::uint64_t monoNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

// The stamp: the time stamp counter, read in order with the loads before it
// and the compare-exchange after it (the runtime's put clock), else the
// monotonic clock.
std::uint64_t stampNow() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_lfence();
  const std::uint64_t counter = __rdtsc();
  _mm_lfence();
  return counter;
#else
  return monoNs();
#endif
}

std::uint64_t cpuNs() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return (static_cast<std::uint64_t>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000u +
          static_cast<std::uint64_t>(u.ru_utime.tv_usec + u.ru_stime.tv_usec)) *
         1000u;
}

struct Record {
  std::atomic<std::uint32_t> ready;
  std::uint32_t length;
  std::uint64_t stamp;
  std::uint64_t tid;
  std::int32_t level;
  std::uint32_t check;
};
static_assert(sizeof(Record) == 32, "record header");

struct alignas(64) Ring {
  alignas(64) std::atomic<std::uint64_t> cursor{0};  // generation << 48 | bytes claimed
  alignas(64) std::atomic<std::uint64_t> read{0};    // bytes written
  std::atomic<int> state{0};                         // the pool's: 0 free, 1 owned, 2 ended
  unsigned char* base = nullptr;
  std::uint64_t bytes = 0;
  std::uint64_t scanned = 0;  // the writer's: next record to merge
  ~Ring() {
    if (base) munmap(base, bytes);
  }
  void map(std::uint64_t size) {
    bytes = size;
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) std::abort();
    base = static_cast<unsigned char*>(p);
  }
  Record* at(std::uint64_t position) {
    return reinterpret_cast<Record*>(base + (position & (bytes - 1)));
  }
};

enum class Design { shared, thread, cpu };
const char* nameOf(Design d) {
  return d == Design::shared ? "shared" : d == Design::thread ? "thread" : "cpu";
}

struct Counters {
  std::atomic<std::uint64_t> retries{0};
  std::atomic<std::uint64_t> waits{0};
};

struct Journal;
struct ThreadSlot {
  Journal* journal = nullptr;
  int slot = -1;
  ~ThreadSlot();
};
thread_local ThreadSlot t_slot;

std::uint64_t ringSize(std::uint64_t rings) {
  std::uint64_t size = 1u << 16;
  while (size * 2 * rings <= kTotalBytes) size *= 2;
  return size;
}

struct Journal {
  Design design;
  std::vector<Ring> rings;
  std::atomic<int> highWater{0};  // thread: slots ever taken
  std::uint64_t ringBytes;
  Counters counters;
  int out = -1;
  std::uint64_t lastStamp = 0;
  std::uint64_t inversions = 0;
  std::vector<char> buffer = std::vector<char>(256 * 1024);

  Journal(Design d, int threadsAtOnce) : design(d), rings(kPool) {
    const int cpus = static_cast<int>(std::thread::hardware_concurrency());
    const int count = d == Design::shared ? 1 : d == Design::cpu ? cpus : kPool;
    ringBytes = ringSize(d == Design::shared ? 1 : d == Design::cpu ? cpus : threadsAtOnce);
    // The thread pool's rings are mapped as they are first taken.
    for (int i = 0; i < (d == Design::thread ? 0 : count); ++i) {
      rings[i].map(ringBytes);
      rings[i].state.store(1);
    }
    if (d != Design::thread) highWater.store(count);
    char name[] = "/tmp/plwrt-subring-XXXXXX";
    out = mkstemp(name);
    if (out < 0) std::abort();
    unlink(name);
  }
  ~Journal() { close(out); }

  Ring& ringOfCaller() {
    if (design == Design::shared) return rings[0];
    if (design == Design::cpu) {
      const int cpu = sched_getcpu();
      return rings[static_cast<std::size_t>(cpu < 0 ? 0 : cpu % highWater.load())];
    }
    if (t_slot.journal != this) {
      // A free ring of the pool (the writer frees one once it is written).
      for (;;) {
        for (int i = 0; i < kPool; ++i) {
          int free = 0;
          if (rings[i].state.compare_exchange_strong(free, 1)) {
            if (!rings[i].base) rings[i].map(ringBytes);
            int high = highWater.load();
            while (high < i + 1 && !highWater.compare_exchange_weak(high, i + 1)) {
            }
            t_slot.journal = this;
            t_slot.slot = i;
            return rings[i];
          }
        }
        std::this_thread::yield();
      }
    }
    return rings[static_cast<std::size_t>(t_slot.slot)];
  }

  bool put(std::uint64_t tid, int level) {
    Ring& ring = ringOfCaller();
    std::uint64_t c = ring.cursor.load(std::memory_order_acquire);
    bool retried = false, waited = false;
    std::uint64_t stamp = 0, pos = 0;
    for (;;) {
      stamp = stampNow();
      pos = c & kPosition;
      if (pos + kRecordBytes - ring.read.load(std::memory_order_acquire) > ring.bytes) {
        waited = true;
        std::this_thread::yield();
        c = ring.cursor.load(std::memory_order_acquire);
        continue;
      }
      if (ring.cursor.compare_exchange_weak(c, c + kRecordBytes, std::memory_order_acq_rel,
                                            std::memory_order_acquire))
        break;
      retried = true;
    }
    Record* r = ring.at(pos);
    r->length = kTextLength;
    r->stamp = stamp;
    r->tid = tid;
    r->level = level;
    std::memcpy(reinterpret_cast<char*>(r + 1), kText, kTextLength);
    r->ready.store(1, std::memory_order_release);
    if (retried) counters.retries.fetch_add(1, std::memory_order_relaxed);
    if (waited) counters.waits.fetch_add(1, std::memory_order_relaxed);
    return true;
  }

  // One pass: every record stamped before the pass's clock, in stamp order.
  std::uint64_t drain() {
    const std::uint64_t horizon = stampNow();
    const int high = highWater.load(std::memory_order_seq_cst);
    std::vector<std::uint64_t> ends(static_cast<std::size_t>(high), 0);
    for (int i = 0; i < high; ++i) {
      Ring& ring = rings[static_cast<std::size_t>(i)];
      if (!ring.base || ring.state.load(std::memory_order_seq_cst) == 0) {
        ends[static_cast<std::size_t>(i)] = ring.scanned;
        continue;
      }
      ends[static_cast<std::size_t>(i)] =
          (ring.cursor.fetch_add(kGeneration, std::memory_order_acq_rel) & kPosition);
    }
    // A heap of (stamp, ring) of each ring's head.
    std::vector<std::pair<std::uint64_t, int>> heads;
    bool blocked = false;
    auto pushHead = [&](int i) {
      Ring& ring = rings[static_cast<std::size_t>(i)];
      if (ring.scanned >= ends[static_cast<std::size_t>(i)]) return;
      Record* r = ring.at(ring.scanned);
      if (r->ready.load(std::memory_order_acquire) == 0) {
        blocked = true;  // a put under way: nothing stamped later may pass it
        return;
      }
      if (r->stamp >= horizon) return;
      heads.emplace_back(r->stamp, i);
      std::push_heap(heads.begin(), heads.end(), std::greater<>());
    };
    for (int i = 0; i < high && !blocked; ++i) pushHead(i);
    std::size_t used = 0;
    std::uint64_t lines = 0;
    while (!heads.empty() && !blocked) {
      std::pop_heap(heads.begin(), heads.end(), std::greater<>());
      const int i = heads.back().second;
      heads.pop_back();
      Ring& ring = rings[static_cast<std::size_t>(i)];
      Record* r = ring.at(ring.scanned);
      if (r->stamp < lastStamp) ++inversions;
      lastStamp = r->stamp;
      if (used + 128 > buffer.size()) {
        if (write(out, buffer.data(), used) < 0) std::abort();
        used = 0;
      }
      // A 43-byte prefix of digits, the text and a line feed.
      char* p = buffer.data() + used;
      std::uint64_t s = r->stamp;
      for (int k = 42; k >= 0; --k) {
        p[k] = static_cast<char>('0' + s % 10);
        s /= 10;
      }
      std::memcpy(p + 43, r + 1, r->length);
      p[43 + r->length] = '\n';
      used += 44 + r->length;
      ring.scanned += kRecordBytes;
      ++lines;
      pushHead(i);
    }
    if (used > 0 && write(out, buffer.data(), used) < 0) std::abort();
    // Frees what was written; a pool ring whose thread ended goes back.
    for (int i = 0; i < high; ++i) {
      Ring& ring = rings[static_cast<std::size_t>(i)];
      if (!ring.base) continue;
      for (std::uint64_t p = ring.read.load(std::memory_order_relaxed); p < ring.scanned;
           p += kRecordBytes)
        ring.at(p)->ready.store(0, std::memory_order_relaxed);
      ring.read.store(ring.scanned, std::memory_order_release);
      if (design == Design::thread && ring.state.load() == 2 &&
          (ring.cursor.load() & kPosition) == ring.scanned)
        ring.state.store(0);
    }
    return lines;
  }
};

ThreadSlot::~ThreadSlot() {
  if (journal && slot >= 0) journal->rings[static_cast<std::size_t>(slot)].state.store(2);
}

// Every CPU kept busy while it lives: a busy-loop process per CPU.
class BusyCpus {
 public:
  explicit BusyCpus(bool on) {
    if (!on) return;
    for (unsigned i = 0; i < std::thread::hardware_concurrency(); ++i) {
      const pid_t child = fork();
      if (child == 0) {
        volatile unsigned long spin = 0;
        for (;;) spin = spin + 1;
      }
      if (child > 0) children_.push_back(child);
    }
  }
  ~BusyCpus() {
    for (pid_t child : children_) kill(child, SIGKILL);
    for (pid_t child : children_) waitpid(child, nullptr, 0);
  }

 private:
  std::vector<pid_t> children_;
};

struct Case {
  std::string name;
  int threads;      // at once
  int generations;  // of them, one after the other
  bool busy;
};

struct Result {
  double p50, p999, e2e, cpu, merge, retried, waited;
  std::uint64_t inversions;
};

Result runOnce(Design design, const Case& c, std::uint64_t records) {
  Journal j(design, c.threads);
  const std::uint64_t each =
      std::max<std::uint64_t>(1, records / static_cast<std::uint64_t>(c.threads * c.generations));
  const std::uint64_t total = each * static_cast<std::uint64_t>(c.threads * c.generations);
  std::vector<std::vector<std::uint32_t>> samples(static_cast<std::size_t>(c.threads));
  std::atomic<bool> finished{false};
  std::uint64_t written = 0;
  std::uint64_t merging = 0;  // ns in the writer's passes
  const BusyCpus load(c.busy);
  const std::uint64_t cpu0 = cpuNs();
  const std::uint64_t t0 = monoNs();
  std::thread writer([&] {
    for (;;) {
      const bool last = finished.load(std::memory_order_acquire);
      const std::uint64_t a = monoNs();
      written += j.drain();
      merging += monoNs() - a;
      if (last && written >= total) break;
      timespec ts{0, 50000};
      nanosleep(&ts, nullptr);
    }
  });
  for (int g = 0; g < c.generations; ++g) {
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < c.threads; ++t)
      pool.emplace_back([&, t] {
        std::vector<std::uint32_t>& mine = samples[static_cast<std::size_t>(t)];
        const std::uint64_t tid = static_cast<std::uint64_t>(t);
        while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
        for (std::uint64_t i = 0; i < each; ++i) {
          if ((i & 15) == 0) {
            const std::uint64_t a = monoNs();
            j.put(tid, 1000);
            mine.push_back(
                static_cast<std::uint32_t>(std::min<std::uint64_t>(monoNs() - a, UINT32_MAX)));
          } else {
            j.put(tid, 1000);
          }
        }
      });
    go.store(true, std::memory_order_release);
    for (std::thread& t : pool) t.join();
  }
  finished.store(true, std::memory_order_release);
  writer.join();
  const std::uint64_t t1 = monoNs();
  const std::uint64_t cpu1 = cpuNs();
  std::vector<std::uint32_t> all;
  for (auto& s : samples) all.insert(all.end(), s.begin(), s.end());
  std::sort(all.begin(), all.end());
  Result r;
  r.p50 = all.empty() ? 0 : all[all.size() / 2];
  r.p999 = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 999 / 1000)];
  r.e2e = static_cast<double>(t1 - t0) / static_cast<double>(total);
  r.cpu = static_cast<double>(cpu1 - cpu0) / static_cast<double>(total);
  r.merge = static_cast<double>(merging) / static_cast<double>(total);
  r.retried = 100.0 * static_cast<double>(j.counters.retries.load()) / static_cast<double>(total);
  r.waited = 100.0 * static_cast<double>(j.counters.waits.load()) / static_cast<double>(total);
  r.inversions = j.inversions;
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void print(Design d, const Case& c, const std::vector<Result>& rs) {
  auto field = [&](double Result::*f, const char* format) {
    std::vector<double> v;
    for (const Result& r : rs) v.push_back(r.*f);
    const auto mm = std::minmax_element(v.begin(), v.end());
    char number[3][32];
    std::snprintf(number[0], sizeof number[0], format, median(v));
    std::snprintf(number[1], sizeof number[1], format, *mm.first);
    std::snprintf(number[2], sizeof number[2], format, *mm.second);
    return std::string(number[0]) + " (" + number[1] + ".." + number[2] + ")";
  };
  std::uint64_t inversions = 0;
  for (const Result& r : rs) inversions += r.inversions;
  std::printf(
      "%-9s %-7s p50 %-22s p99.9 %-26s e2e %-22s cpu %-22s merge %-22s retried%% %-18s "
      "waited%% %-18s inversions %llu\n",
      c.name.c_str(), nameOf(d), field(&Result::p50, "%.0f").c_str(),
      field(&Result::p999, "%.0f").c_str(), field(&Result::e2e, "%.1f").c_str(),
      field(&Result::cpu, "%.1f").c_str(), field(&Result::merge, "%.1f").c_str(),
      field(&Result::retried, "%.2f").c_str(), field(&Result::waited, "%.2f").c_str(),
      static_cast<unsigned long long>(inversions));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  std::uint64_t records = 1000000;
  std::vector<Case> cases = {
      {"idle1", 1, 1, false},     {"idle8", 8, 1, false},    {"idle64", 64, 1, false},
      {"idle256", 256, 1, false}, {"busy1", 1, 1, true},     {"busy8", 8, 1, true},
      {"busy64", 64, 1, true},    {"churn8", 8, 100, false},
  };
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--rounds=", 0) == 0) rounds = std::atoi(arg.c_str() + 9);
    if (arg.rfind("--records=", 0) == 0) records = std::strtoull(arg.c_str() + 10, nullptr, 10);
    if (arg.rfind("--cases=", 0) == 0) only = "," + arg.substr(8) + ",";
    if (arg.rfind("--benchmark_min_time", 0) == 0) rounds = 1, records = 20000, only = ",idle8,";
  }
  std::printf(
      "sub-rings: %llu records per case, %d interleaved rounds, %u CPUs; medians "
      "(spread); ns\n",
      static_cast<unsigned long long>(records), rounds, std::thread::hardware_concurrency());
  const Design designs[] = {Design::shared, Design::thread, Design::cpu};
  std::mt19937 order(20270104);
  for (const Case& c : cases) {
    if (!only.empty() && only.find("," + c.name + ",") == std::string::npos) continue;
    std::vector<Result> results[3];
    for (int round = 0; round < rounds; ++round) {
      int at[3] = {0, 1, 2};
      std::shuffle(at, at + 3, order);
      for (int k : at) results[k].push_back(runOnce(designs[k], c, records));
    }
    for (int k = 0; k < 3; ++k) print(designs[k], c, results[k]);
  }
  return 0;
}
