// ClaimMergeBench.cpp - two designs of how a trace's puts claim room for
// their lines and how the writer merges them into the file, measured end to
// end (first put until every line is in a real file) before the runtime's
// journal was rebuilt:
//
//   A  segments   a segment per thread (an SPSC byte ring of lines beside a
//                 ring of (key, end) entries); keys strictly increasing per
//                 thread; a put announces its floor before it reads the
//                 clock, the writer writes up to the smallest announced floor
//                 (or its own clock), merging runs of one segment and writing
//                 them straight from the segments with writev.
//   B  ring       one byte ring per trace: a put claims its record with one
//                 compare-exchange on a shared cursor (room checked against a
//                 cached copy of the writer's read position; full = dropped
//                 and counted), writes a binary header (length, stamp, level,
//                 tid) and its text and stores the ready word last; the
//                 writer scans in claim order, formats each line's prefix and
//                 lifts a stamp that would go backwards to the one before.
//
// Both put 68-byte lines (43-byte prefix, 24-byte text, line feed) into a
// MAP_SHARED mapping of a temporary file and write into a fresh file.
// Output per design and thread count: medians over interleaved rounds, with
// the spread (lowest..highest) of those rounds:
//   put p50 / p99.9 (ns, every 16th put timed), end-to-end ns per record,
//   whole-process CPU ns per record (getrusage), lines lost, stamps lifted.
// Plain main: --rounds=N --records=N --threads=1,8,32; the benchmark smoke
// test's --benchmark_min_time runs one tiny round. Run it under taskset -c 0
// for the preempted case. POSIX only.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr char kText[] = "mark Order::submit() 42";  // 23 + ' ' ... see kTextLength
constexpr std::size_t kTextLength = sizeof kText - 1;
constexpr int kMaxThreads = 64;

std::uint64_t wallNs() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}
std::uint64_t monoNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}
std::uint64_t cpuNs() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return (static_cast<std::uint64_t>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000u +
          static_cast<std::uint64_t>(u.ru_utime.tv_usec + u.ru_stime.tv_usec)) *
         1000u;
}

char* putNumber(char* out, std::uint64_t value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) *out++ = digits[--n];
  return out;
}

// The date text of the last second formatted, per formatting party.
struct DateCache {
  std::int64_t second = -1;
  char text[20];
  const char* of(std::int64_t s) {
    if (s != second) {
      const time_t t = static_cast<time_t>(s);
      tm parts;
      localtime_r(&t, &parts);
      std::snprintf(
          text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u",
          static_cast<unsigned>(parts.tm_year + 1900) % 10000u,
          static_cast<unsigned>(parts.tm_mon + 1) % 100u,
          static_cast<unsigned>(parts.tm_mday) % 100u, static_cast<unsigned>(parts.tm_hour) % 100u,
          static_cast<unsigned>(parts.tm_min) % 100u, static_cast<unsigned>(parts.tm_sec) % 100u);
      second = s;
    }
    return text;
  }
};

// "<date>.<micros> <pid> <tid> <level> " for a stamp in microseconds.
char* writePrefix(char* out, DateCache& date, std::uint64_t micros, std::uint64_t pid,
                  std::uint64_t tid, int level) {
  std::memcpy(out, date.of(static_cast<std::int64_t>(micros / 1000000u)), 19);
  out[19] = '.';
  std::uint32_t m = static_cast<std::uint32_t>(micros % 1000000u);
  for (int i = 25; i >= 20; --i) {
    out[i] = static_cast<char>('0' + m % 10);
    m /= 10;
  }
  out[26] = ' ';
  char* at = putNumber(out + 27, pid);
  *at++ = ' ';
  at = putNumber(at, tid);
  *at++ = ' ';
  at = putNumber(at, static_cast<std::uint64_t>(level));
  *at++ = ' ';
  return at;
}

// A MAP_SHARED mapping of an unlinked temporary file, and the output file.
struct Files {
  unsigned char* base = nullptr;
  std::size_t bytes = 0;
  int out = -1;
  explicit Files(std::size_t size) : bytes(size) {
    char name[] = "/tmp/plwrt-claim-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
      perror("mapping");
      std::abort();
    }
    unlink(name);
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) std::abort();
    base = static_cast<unsigned char*>(p);
    char outName[] = "/tmp/plwrt-claim-out-XXXXXX";
    out = mkstemp(outName);
    if (out < 0) std::abort();
    unlink(outName);
  }
  ~Files() {
    munmap(base, bytes);
    close(out);
  }
  std::uint64_t written() const { return static_cast<std::uint64_t>(lseek(out, 0, SEEK_END)); }
};

std::uint64_t threadId() { return static_cast<std::uint64_t>(syscall(SYS_gettid)); }

// ---------------------------------------------------------------- design A
struct alignas(64) SegmentA {
  // Put side (its own lines).
  std::atomic<std::uint64_t> announce{0};  // 0 idle, else the floor of the put under way
  std::atomic<std::uint64_t> write{0};     // entries published
  std::uint64_t dataAt = 0;                // bytes of lines written
  std::uint64_t lastKey = 0;
  std::uint64_t lost = 0;
  std::uint64_t pid = 0, tid = 0;
  DateCache date;
  // Writer side.
  alignas(64) std::atomic<std::uint64_t> read{0};  // entries consumed
  std::atomic<std::uint64_t> dataRead{0};
};
// Both designs get the same journal, large enough that no line of a round is
// dropped (the costs compared are the claim and the merge), shared out among
// A's segments.
constexpr std::size_t kJournalBytes = 256 * 1024 * 1024;
struct EntryA {
  std::uint64_t key;  // ns
  std::uint64_t end;  // data position after the line
};

struct DesignA {
  Files files;
  SegmentA seg[kMaxThreads];
  std::size_t kDataA;     // line bytes of a segment
  std::size_t kEntriesA;  // its entries (one a line)
  unsigned char* data(int i) {
    return files.base + static_cast<std::size_t>(i) * (kDataA + kEntriesA * 16);
  }
  EntryA* entries(int i) { return reinterpret_cast<EntryA*>(data(i) + kDataA); }
  std::atomic<int> barrier{0};
  explicit DesignA(int threads)
      : files(kJournalBytes),
        kDataA(kJournalBytes / static_cast<std::size_t>(threads) * 68 / 84 & ~std::size_t{4095}),
        kEntriesA(kDataA / 68) {}

  bool put(int slot, int level) {
    SegmentA& s = seg[slot];
    // The floor first, then the clock: the writer never passes a put whose
    // key it does not know.
    s.announce.store(s.lastKey + 1, std::memory_order_seq_cst);
    std::uint64_t key = wallNs();
    if (key <= s.lastKey) key = s.lastKey + 1;
    const std::uint64_t w = s.write.load(std::memory_order_relaxed);
    const std::size_t length = 43 + kTextLength + 1;
    const std::uint64_t dataRead = s.dataRead.load(std::memory_order_acquire);
    std::uint64_t at = s.dataAt;
    std::size_t off = static_cast<std::size_t>(at % kDataA);
    if (off + length > kDataA) at += kDataA - off, off = 0;  // lines never wrap
    if (w - s.read.load(std::memory_order_acquire) >= kEntriesA ||
        at + length - dataRead > kDataA) {
      ++s.lost;
      s.announce.store(0, std::memory_order_release);
      return false;
    }
    char* line = reinterpret_cast<char*>(data(slot) + off);
    char* p = writePrefix(line, s.date, key / 1000, s.pid, s.tid, level);
    std::memcpy(p, kText, kTextLength);
    p[kTextLength] = '\n';
    s.dataAt = at + static_cast<std::uint64_t>(p + kTextLength + 1 - line);
    entries(slot)[w % kEntriesA] = {key, s.dataAt};
    s.lastKey = key;
    s.write.store(w + 1, std::memory_order_release);
    s.announce.store(0, std::memory_order_release);
    return true;
  }

  // One pass: the lines under the horizon, in key order, by writev.
  std::uint64_t drain(int slots, bool all) {
    std::uint64_t horizon = all ? ~std::uint64_t{0} : wallNs();
    barrier.exchange(0, std::memory_order_seq_cst);
    if (!all)
      for (int i = 0; i < slots; ++i) {
        const std::uint64_t a = seg[i].announce.load(std::memory_order_seq_cst);
        if (a != 0 && a < horizon) horizon = a;
      }
    std::uint64_t r[kMaxThreads], w[kMaxThreads], dr[kMaxThreads];
    for (int i = 0; i < slots; ++i) {
      r[i] = seg[i].read.load(std::memory_order_relaxed);
      w[i] = seg[i].write.load(std::memory_order_acquire);
      dr[i] = seg[i].dataRead.load(std::memory_order_relaxed);
    }
    iovec iov[IOV_MAX];
    int n = 0;
    std::uint64_t lines = 0;
    auto flushIov = [&] {
      if (n > 0 && writev(files.out, iov, n) < 0) {
        perror("writev");
        std::abort();
      }
      n = 0;
      for (int i = 0; i < slots; ++i) {
        seg[i].dataRead.store(dr[i], std::memory_order_release);
        seg[i].read.store(r[i], std::memory_order_release);
      }
    };
    for (;;) {
      int best = -1;
      std::uint64_t bestKey = 0, second = horizon;
      for (int i = 0; i < slots; ++i) {
        if (r[i] == w[i]) continue;
        const std::uint64_t k = entries(i)[r[i] % kEntriesA].key;
        if (k >= horizon) continue;
        if (best < 0 || k < bestKey) {
          if (best >= 0 && bestKey < second) second = bestKey;
          best = i, bestKey = k;
        } else if (k < second) {
          second = k;
        }
      }
      if (best < 0) break;
      // The run of `best` below every other segment's head.
      EntryA* e = entries(best);
      std::uint64_t start = dr[best];
      std::uint64_t end = start;
      while (r[best] < w[best] && e[r[best] % kEntriesA].key <= second &&
             e[r[best] % kEntriesA].key < horizon) {
        const std::uint64_t lineEnd = e[r[best] % kEntriesA].end;
        const std::uint64_t lineStart = lineEnd - (43 + kTextLength + 1);
        if (lineStart % kDataA < end % kDataA || lineStart != end) {
          // A wrap (the line starts the ring again): the run ends here.
          if (end > start) {
            iov[n++] = {data(best) + start % kDataA, static_cast<std::size_t>(end - start)};
            if (n == IOV_MAX) flushIov();
          }
          start = lineStart;
        }
        end = lineEnd;
        ++r[best];
        ++lines;
      }
      if (end > start)
        iov[n++] = {data(best) + start % kDataA, static_cast<std::size_t>(end - start)};
      dr[best] = end;
      if (n == IOV_MAX) flushIov();
    }
    flushIov();
    return lines;
  }
};

// ---------------------------------------------------------------- design B
struct RecordB {
  std::atomic<std::uint32_t> ready;  // 0 not yet, 1 line, 2 pad
  std::uint32_t length;
  std::uint64_t stamp;  // microseconds
  std::uint64_t tid;
  std::int32_t level;
  std::uint32_t check;
};
static_assert(sizeof(RecordB) == 32, "record header");
constexpr std::size_t kRingB = kJournalBytes;

struct DesignB {
  Files files;
  // The claim line, stored by puts only.
  alignas(64) std::atomic<std::uint64_t> cursor{0};
  std::atomic<std::uint64_t> readCache{0};
  alignas(64) std::atomic<std::uint64_t> lost{0};
  // The writer's line.
  alignas(64) std::atomic<std::uint64_t> read{0};
  std::uint64_t lastStamp = 0;
  std::uint64_t lifted = 0;
  std::uint64_t pid = 0;
  DateCache date;
  std::vector<char> buffer = std::vector<char>(256 * 1024);
  DesignB() : files(kRingB) {}

  RecordB* at(std::uint64_t position) {
    return reinterpret_cast<RecordB*>(files.base + (position & (kRingB - 1)));
  }

  bool put(std::uint64_t tid, int level) {
    const std::uint64_t stamp = wallNs() / 1000;
    const std::uint64_t bytes = (sizeof(RecordB) + kTextLength + 15) & ~std::uint64_t{15};
    std::uint64_t c = cursor.load(std::memory_order_relaxed);
    std::uint64_t pad, claim;
    for (;;) {
      const std::uint64_t off = c & (kRingB - 1);
      pad = off + bytes > kRingB ? kRingB - off : 0;
      claim = pad + bytes;
      std::uint64_t limit = readCache.load(std::memory_order_relaxed) + kRingB;
      if (c + claim > limit) {
        const std::uint64_t r = read.load(std::memory_order_acquire);
        readCache.store(r, std::memory_order_relaxed);
        limit = r + kRingB;
        if (c + claim > limit) {
          lost.fetch_add(1, std::memory_order_relaxed);
          return false;
        }
      }
      if (cursor.compare_exchange_weak(c, c + claim, std::memory_order_relaxed)) break;
    }
    if (pad != 0) {
      RecordB* p = at(c);
      p->length = static_cast<std::uint32_t>(pad);
      p->ready.store(2, std::memory_order_release);
    }
    RecordB* r = at(c + pad);
    r->length = kTextLength;
    r->stamp = stamp;
    r->tid = tid;
    r->level = level;
    std::memcpy(reinterpret_cast<char*>(r + 1), kText, kTextLength);
    r->ready.store(1, std::memory_order_release);
    return true;
  }

  std::uint64_t drain() {
    std::uint64_t r = read.load(std::memory_order_relaxed);
    const std::uint64_t start = r;
    // Records of the lap before stay ready until released: the scan ends at
    // the claim cursor.
    const std::uint64_t end = cursor.load(std::memory_order_acquire);
    std::size_t used = 0;
    std::uint64_t lines = 0;
    auto release = [&](std::uint64_t upTo) {
      for (std::uint64_t p = start; p < upTo;) {
        RecordB* h = at(p);
        const std::uint64_t step = h->ready.load(std::memory_order_relaxed) == 2
                                       ? h->length
                                       : (sizeof(RecordB) + h->length + 15) & ~std::uint64_t{15};
        h->ready.store(0, std::memory_order_relaxed);
        p += step;
      }
      read.store(upTo, std::memory_order_release);
    };
    while (r < end) {
      RecordB* h = at(r);
      const std::uint32_t state = h->ready.load(std::memory_order_acquire);
      if (state == 0) break;
      if (state == 2) {
        r += h->length;
        continue;
      }
      const std::size_t length = h->length;
      if (used + 64 + length > buffer.size()) {
        if (write(files.out, buffer.data(), used) < 0) std::abort();
        used = 0;
      }
      std::uint64_t stamp = h->stamp;
      if (stamp < lastStamp) {
        stamp = lastStamp;
        ++lifted;
      }
      lastStamp = stamp;
      char* p = writePrefix(buffer.data() + used, date, stamp, pid, h->tid, h->level);
      std::memcpy(p, h + 1, length);
      p[length] = '\n';
      used = static_cast<std::size_t>(p + length + 1 - buffer.data());
      r += (sizeof(RecordB) + length + 15) & ~std::uint64_t{15};
      ++lines;
    }
    if (used > 0 && write(files.out, buffer.data(), used) < 0) std::abort();
    release(r);
    return lines;
  }
};

// ---------------------------------------------------------------- driver
struct Result {
  double p50, p999, e2e, cpu;
  std::uint64_t lost, lifted;
};

template <typename Put, typename Drain>
Result run(int threads, std::uint64_t records, Put put, Drain drain, std::uint64_t& liftedOut) {
  std::atomic<bool> go{false};
  std::atomic<int> done{0};
  std::atomic<std::uint64_t> lostCount{0};
  std::vector<std::vector<std::uint32_t>> samples(static_cast<std::size_t>(threads));
  const std::uint64_t each = records / static_cast<std::uint64_t>(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      std::vector<std::uint32_t>& mine = samples[static_cast<std::size_t>(t)];
      mine.reserve(static_cast<std::size_t>(each / 16 + 1));
      const std::uint64_t tid = threadId();
      while (!go.load(std::memory_order_acquire)) {
      }
      std::uint64_t lost = 0;
      for (std::uint64_t i = 0; i < each; ++i) {
        if ((i & 15) == 0) {
          const std::uint64_t a = monoNs();
          lost += put(t, tid) ? 0 : 1;
          mine.push_back(
              static_cast<std::uint32_t>(std::min<std::uint64_t>(monoNs() - a, UINT32_MAX)));
        } else {
          lost += put(t, tid) ? 0 : 1;
        }
      }
      lostCount.fetch_add(lost);
      done.fetch_add(1, std::memory_order_release);
    });
  const std::uint64_t cpu0 = cpuNs();
  const std::uint64_t t0 = monoNs();
  go.store(true, std::memory_order_release);
  std::uint64_t written = 0;
  const std::uint64_t total = each * static_cast<std::uint64_t>(threads);
  // The writer: passes until every line accepted is in the file.
  for (;;) {
    const bool finished = done.load(std::memory_order_acquire) == threads;
    written += drain(finished);
    if (finished && written + lostCount.load() >= total) break;
    if (!finished) {
      // As the runtime's writer: a short sleep between passes.
      timespec ts{0, 50000};
      nanosleep(&ts, nullptr);
    }
  }
  const std::uint64_t t1 = monoNs();
  const std::uint64_t cpu1 = cpuNs();
  for (std::thread& t : pool) t.join();
  std::vector<std::uint32_t> all;
  for (auto& s : samples) all.insert(all.end(), s.begin(), s.end());
  std::sort(all.begin(), all.end());
  Result r;
  r.p50 = all.empty() ? 0 : all[all.size() / 2];
  r.p999 = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 999 / 1000)];
  r.e2e = static_cast<double>(t1 - t0) / static_cast<double>(total);
  r.cpu = static_cast<double>(cpu1 - cpu0) / static_cast<double>(total);
  r.lost = lostCount.load();
  r.lifted = liftedOut;
  return r;
}

Result runA(int threads, std::uint64_t records) {
  DesignA a(threads);
  for (int i = 0; i < threads; ++i) a.seg[i].pid = static_cast<std::uint64_t>(getpid());
  std::uint64_t lifted = 0;
  return run(
      threads, records,
      [&](int slot, std::uint64_t tid) {
        if (a.seg[slot].tid == 0) a.seg[slot].tid = tid;
        return a.put(slot, 1000);
      },
      [&](bool all) { return a.drain(threads, all); }, lifted);
}

Result runB(int threads, std::uint64_t records) {
  DesignB b;
  b.pid = static_cast<std::uint64_t>(getpid());
  Result r = run(
      threads, records, [&](int, std::uint64_t tid) { return b.put(tid, 1000); },
      [&](bool) { return b.drain(); }, b.lifted);
  r.lifted = b.lifted;
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void print(const char* name, int threads, const std::vector<Result>& rs) {
  auto field = [&](double Result::*f) {
    std::vector<double> v;
    for (const Result& r : rs) v.push_back(r.*f);
    const auto mm = std::minmax_element(v.begin(), v.end());
    char text[64];
    std::snprintf(text, sizeof text, "%7.1f (%.1f..%.1f)", median(v), *mm.first, *mm.second);
    return std::string(text);
  };
  std::uint64_t lost = 0, lifted = 0;
  for (const Result& r : rs) lost += r.lost, lifted += r.lifted;
  std::printf("%-10s %3d  p50 %s  p99.9 %s  e2e %s  cpu %s  lost %llu  lifted %llu\n", name,
              threads, field(&Result::p50).c_str(), field(&Result::p999).c_str(),
              field(&Result::e2e).c_str(), field(&Result::cpu).c_str(),
              static_cast<unsigned long long>(lost), static_cast<unsigned long long>(lifted));
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  std::uint64_t records = 1000000;
  std::vector<int> threadCounts = {1, 8, 32};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--rounds=", 0) == 0) rounds = std::atoi(arg.c_str() + 9);
    if (arg.rfind("--records=", 0) == 0) records = std::strtoull(arg.c_str() + 10, nullptr, 10);
    if (arg.rfind("--threads=", 0) == 0) {
      threadCounts.clear();
      for (const char* p = arg.c_str() + 10; *p;) {
        threadCounts.push_back(std::atoi(p));
        while (*p && *p != ',') ++p;
        if (*p) ++p;
      }
    }
    if (arg.rfind("--benchmark_min_time", 0) == 0) rounds = 1, records = 20000;
  }
  std::printf("claim and merge: %llu records per round, %d interleaved rounds; medians (spread)\n",
              static_cast<unsigned long long>(records), rounds);
  for (int threads : threadCounts) {
    if (threads > kMaxThreads) continue;
    std::vector<Result> a, b;
    for (int round = 0; round < rounds; ++round) {
      a.push_back(runA(threads, records));
      b.push_back(runB(threads, records));
    }
    print("A segments", threads, a);
    print("B ring", threads, b);
  }
  return 0;
}
