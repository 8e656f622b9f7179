// PutPathBench.cpp - the put path end to end into real files: the library
// through plwrt, beside the limits the kernel and stdio allow and beside
// spdlog, all writing lines of the same fields
//     <date> <time>.<micros> <pid> <tid> <level> <text>
// into a fresh folder under the system's temporary folder.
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
// Benchmarks, as bench/compare reads them:
//   mix/<writer>/real_time/threads:<n>  the four-kind mix (enter, arg long, arg
//                                       string, a 40-character mark)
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
#include "OxaPLWTraceFormatter.h"
#include "OxaPLWTraceFormatter2.h"

#if OXAPLW_BENCH_HAVE_SPDLOG
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#endif

namespace {

constexpr int kMaxThreads = 8;
constexpr const char* kScope = "Order";
constexpr const char* kName = "submit";
constexpr const char* kMark = "the forty characters of a free-text mark";  // 40
const std::string kUser = "bob";

using benchfolder::makeFolder;
using benchfolder::opaque;
using benchfolder::removeFolder;

// ---- the writers ----

// One way of writing records. open() runs before the threads start, close()
// after they end; record() and text() run on thread `thread` of `threads`.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void open(int threads) = 0;
  virtual void close() = 0;
  // Record `kind` of the mix: 0 enter, 1 arg long, 2 arg string, 3 mark.
  virtual void record(int thread, unsigned kind) = 0;
  // A mark of `length` bytes.
  virtual void text(int thread, const char* text, std::size_t length) = 0;
};

template <class Formatter>
void mixRecord(Formatter& f, unsigned kind) {
  switch (kind) {
    case 0:
      f.enter(opaque(kScope), opaque(kName));
      break;
    case 1:
      f.arg("count", opaque(42L));
      break;
    case 2:
      f.arg("user", kUser);
      break;
    default:
      f.mark(opaque(kMark));
      break;
  }
}

class OxaplwShared : public Writer {
 public:
  explicit OxaplwShared(unsigned ringKiB = 0) : ringKiB_(ringKiB) {}
  void open(int) override {
    makeFolder();
    // number1: no file size limit; number2: the ring in KiB.
    formatter_ =
        std::make_unique<OxaPLWTraceFormatter>(0, ringKiB_, "put", benchfolder::folder().string());
  }
  void close() override {
    formatter_.reset();  // the last formatter: finalizes, flushes and closes
    removeFolder();
  }
  void record(int, unsigned kind) override { mixRecord(*formatter_, kind); }
  void text(int, const char* text, std::size_t) override { formatter_->mark(text); }

 private:
  unsigned ringKiB_;
  std::unique_ptr<OxaPLWTraceFormatter> formatter_;
};

class OxaplwEach : public Writer {
 public:
  void open(int threads) override {
    makeFolder();
    for (int i = 0; i < threads; ++i)
      formatters_.push_back(std::make_unique<OxaPLWTraceFormatter2>(
          0, 0, "put" + std::to_string(i), benchfolder::folder().string()));
  }
  void close() override {
    formatters_.clear();
    removeFolder();
  }
  void record(int thread, unsigned kind) override { mixRecord(*formatters_[thread], kind); }
  void text(int thread, const char* text, std::size_t) override { formatters_[thread]->mark(text); }

 private:
  std::vector<std::unique_ptr<OxaPLWTraceFormatter2>> formatters_;
};

// The line prefix as the limits build it: the date and time text of the last
// second kept per thread, the process id and the thread id kept as digits.
struct PrefixCache {
  std::int64_t second = -1;
  char stamp[32];  // "YYYY-MM-DD HH:MM:SS"
  char ids[48];    // " <pid> <tid> "
  std::size_t idsLength = 0;
};

char* putDigits(char* out, unsigned long value) { return std::to_chars(out, out + 24, value).ptr; }

// Writes "<date> <time>.<micros> <pid> <tid> <level> " at `out`; returns the end.
char* putPrefix(PrefixCache& cache, char* out, int level) {
  if (cache.idsLength == 0) {
    char* at = cache.ids;
    *at++ = ' ';
    at = putDigits(at, static_cast<unsigned long>(::getpid()));
    *at++ = ' ';
    at = putDigits(at, static_cast<unsigned long>(::syscall(SYS_gettid)));
    *at++ = ' ';
    cache.idsLength = static_cast<std::size_t>(at - cache.ids);
  }
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec != cache.second) {
    struct tm civil;
    const time_t seconds = now.tv_sec;
    localtime_r(&seconds, &civil);
    std::snprintf(
        cache.stamp, sizeof cache.stamp, "%04u-%02u-%02u %02u:%02u:%02u",
        static_cast<unsigned>(civil.tm_year + 1900) % 10000u,
        static_cast<unsigned>(civil.tm_mon + 1) % 100u, static_cast<unsigned>(civil.tm_mday) % 100u,
        static_cast<unsigned>(civil.tm_hour) % 100u, static_cast<unsigned>(civil.tm_min) % 100u,
        static_cast<unsigned>(civil.tm_sec) % 100u);
    cache.second = now.tv_sec;
  }
  std::memcpy(out, cache.stamp, 19);
  out += 19;
  *out++ = '.';
  long micros = now.tv_nsec / 1000;
  for (int i = 5; i >= 0; --i) {
    out[i] = static_cast<char>('0' + micros % 10);
    micros /= 10;
  }
  out += 6;
  std::memcpy(out, cache.ids, cache.idsLength);
  out += cache.idsLength;
  out = putDigits(out, static_cast<unsigned long>(level));
  *out++ = ' ';
  return out;
}

char* putText(char* out, const char* text) {
  const std::size_t length = std::strlen(text);
  std::memcpy(out, text, length);
  return out + length;
}

// The level of mix record `kind` with the default level table.
int levelOf(unsigned kind) { return kind == 3 ? 0 : 1000; }

// The text of mix record `kind`, built as the library builds it; returns the
// end.
char* putMixText(char* out, unsigned kind) {
  switch (kind) {
    case 0:
      out = putText(out, "enter ");
      out = putText(out, opaque(kScope));
      out = putText(out, "::");
      out = putText(out, opaque(kName));
      return putText(out, "()");
    case 1: {
      out = putText(out, "arg count ");
      const long value = opaque(42L);
      return putDigits(out, static_cast<unsigned long>(value));
    }
    case 2:
      out = putText(out, "arg user \"");
      std::memcpy(out, kUser.data(), kUser.size());
      out += kUser.size();
      return putText(out, "\"");
    default:
      out = putText(out, "msg ");
      return putText(out, opaque(kMark));
  }
}

constexpr std::size_t kBufferBytes = 64 * 1024;
constexpr std::size_t kPrefixMax = 96;

// The lines of one thread as the limits get them. Raw (the limits proper):
// the four lines of the mix and the prefix of a mark, built once with the
// time of that moment and then only copied, as in raw appends. Formatted:
// each line built anew with the clock, as a logger must.
struct alignas(64) LineMaker {
  PrefixCache cache;
  bool made = false;
  char lines[4][128];
  std::size_t lengths[4];
  char markPrefix[kPrefixMax];
  std::size_t markPrefixLength = 0;

  // Mix line `kind`, with its line feed; `scratch` holds a formatted one.
  const char* mix(unsigned kind, bool raw, char* scratch, std::size_t& length) {
    if (!raw) {
      char* end = putMixText(putPrefix(cache, scratch, levelOf(kind)), kind);
      *end++ = '\n';
      length = static_cast<std::size_t>(end - scratch);
      return scratch;
    }
    if (!made) make();
    length = lengths[kind];
    return lines[kind];
  }
  // The prefix of a mark, "<date> <time>.<micros> <pid> <tid> 0 msg ".
  const char* prefix(bool raw, char* scratch, std::size_t& length) {
    if (!raw) {
      length = static_cast<std::size_t>(putText(putPrefix(cache, scratch, 0), "msg ") - scratch);
      return scratch;
    }
    if (!made) make();
    length = markPrefixLength;
    return markPrefix;
  }

 private:
  void make() {
    for (unsigned kind = 0; kind < 4; ++kind) {
      char* end = putMixText(putPrefix(cache, lines[kind], levelOf(kind)), kind);
      *end++ = '\n';
      lengths[kind] = static_cast<std::size_t>(end - lines[kind]);
    }
    markPrefixLength =
        static_cast<std::size_t>(putText(putPrefix(cache, markPrefix, 0), "msg ") - markPrefix);
    made = true;
  }
};

void writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// A 64 KiB buffer per thread, written with write() into one O_APPEND file
// when the next line does not fit; a line longer than the buffer goes out with
// its prefix in one writev().
class LimitWrite : public Writer {
 public:
  explicit LimitWrite(unsigned formatted = 0) : raw_(formatted == 0) {}
  void open(int) override {
    makeFolder();
    fd_ = ::open((benchfolder::folder() / "limit_write.log").c_str(),
                 O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  void close() override {
    for (int i = 0; i < kMaxThreads; ++i) flush(slots_[i]);
    ::close(fd_);
    removeFolder();
  }
  void record(int thread, unsigned kind) override {
    Slot& slot = slots_[thread];
    char scratch[256];
    std::size_t length = 0;
    const char* line = slot.lines.mix(kind, raw_, scratch, length);
    if (slot.used + length > kBufferBytes) flush(slot);
    std::memcpy(slot.buffer + slot.used, line, length);
    slot.used += length;
  }
  void text(int thread, const char* text, std::size_t length) override {
    Slot& slot = slots_[thread];
    char scratch[kPrefixMax];
    std::size_t prefixLength = 0;
    const char* prefix = slot.lines.prefix(raw_, scratch, prefixLength);
    const std::size_t lineLength = prefixLength + length + 1;
    if (slot.used + lineLength > kBufferBytes) flush(slot);
    if (lineLength > kBufferBytes) {
      char newline = '\n';
      struct iovec parts[3] = {{const_cast<char*>(prefix), prefixLength},
                               {const_cast<char*>(text), length},
                               {&newline, 1}};
      if (::writev(fd_, parts, 3) < 0) std::perror("writev");
      return;
    }
    char* at = slot.buffer + slot.used;
    std::memcpy(at, prefix, prefixLength);
    std::memcpy(at + prefixLength, text, length);
    at[prefixLength + length] = '\n';
    slot.used += lineLength;
  }

 private:
  struct alignas(64) Slot {
    LineMaker lines;
    std::size_t used = 0;
    char buffer[kBufferBytes];
  };
  void flush(Slot& slot) {
    writeAll(fd_, slot.buffer, slot.used);
    slot.used = 0;
  }
  bool raw_;
  int fd_ = -1;
  std::unique_ptr<Slot[]> slotsOwner_{new Slot[kMaxThreads]};
  Slot* slots_ = slotsOwner_.get();
};

// One stdio stream with a 64 KiB buffer, shared under a mutex; the raw lines
// are copied in under it.
class LimitFwrite : public Writer {
 public:
  void open(int) override {
    makeFolder();
    file_ = std::fopen((benchfolder::folder() / "limit_fwrite.log").c_str(), "a");
    std::setvbuf(file_, nullptr, _IOFBF, kBufferBytes);
  }
  void close() override {
    std::fclose(file_);
    removeFolder();
  }
  void record(int thread, unsigned kind) override {
    std::size_t length = 0;
    const char* line = lines_[thread].mix(kind, true, nullptr, length);
    std::lock_guard<std::mutex> lock(mutex_);
    fwrite_unlocked(line, 1, length, file_);
  }
  void text(int thread, const char* text, std::size_t length) override {
    std::size_t prefixLength = 0;
    const char* prefix = lines_[thread].prefix(true, nullptr, prefixLength);
    std::lock_guard<std::mutex> lock(mutex_);
    fwrite_unlocked(prefix, 1, prefixLength, file_);
    fwrite_unlocked(text, 1, length, file_);
    putc_unlocked('\n', file_);
  }

 private:
  std::FILE* file_ = nullptr;
  std::mutex mutex_;
  LineMaker lines_[kMaxThreads];
};

#if OXAPLW_BENCH_HAVE_SPDLOG
template <class Logger>
void spdlogMix(Logger& logger, unsigned kind) {
  switch (kind) {
    case 0:
      logger.info("{} enter {}::{}()", 1000, opaque(kScope), opaque(kName));
      break;
    case 1:
      logger.info("{} arg count {}", 1000, opaque(42L));
      break;
    case 2:
      logger.info("{} arg user \"{}\"", 1000, kUser);
      break;
    default:
      logger.info("{} msg {}", 0, opaque(kMark));
      break;
  }
}

// The same line fields: the process id as a constant of the pattern (the
// pattern's own field asks the system for it on every record).
std::string spdlogPattern() {
  return "%Y-%m-%d %H:%M:%S.%f " + std::to_string(::getpid()) + " %t %v";
}

class SpdlogSync : public Writer {
 public:
  void open(int) override {
    makeFolder();
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(
        (benchfolder::folder() / "spdlog_sync.log").string(), true);
    logger_ = std::make_shared<spdlog::logger>("sync", std::move(sink));
    logger_->set_pattern(spdlogPattern());
  }
  void close() override {
    logger_->flush();
    logger_.reset();
    removeFolder();
  }
  void record(int, unsigned kind) override { spdlogMix(*logger_, kind); }
  void text(int, const char* text, std::size_t length) override {
    logger_->info("{} msg {}", 0, fmt::string_view(text, length));
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
};

class SpdlogAsync : public Writer {
 public:
  void open(int) override {
    makeFolder();
    pool_ = std::make_shared<spdlog::details::thread_pool>(8192, 1);
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(
        (benchfolder::folder() / "spdlog_async.log").string(), true);
    logger_ = std::make_shared<spdlog::async_logger>("async", std::move(sink), pool_,
                                                     spdlog::async_overflow_policy::block);
    logger_->set_pattern(spdlogPattern());
  }
  void close() override {
    logger_->flush();
    logger_.reset();
    pool_.reset();  // waits for the worker to write what is queued
    removeFolder();
  }
  void record(int, unsigned kind) override { spdlogMix(*logger_, kind); }
  void text(int, const char* text, std::size_t length) override {
    logger_->info("{} msg {}", 0, fmt::string_view(text, length));
  }

 private:
  std::shared_ptr<spdlog::details::thread_pool> pool_;
  std::shared_ptr<spdlog::async_logger> logger_;
};
#endif

// ---- the benchmarks ----

std::unique_ptr<Writer> g_writer;

template <class W, unsigned Arg = 0>
void setUp(const benchmark::State& state) {
  if constexpr (Arg != 0)
    g_writer = std::make_unique<W>(Arg);
  else
    g_writer = std::make_unique<W>();
  g_writer->open(state.threads());
}

void tearDown(const benchmark::State&) {
  g_writer->close();
  g_writer.reset();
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

std::vector<std::unique_ptr<OxaPLWTraceFormatter2>> oxaplwIdle() {
  std::vector<std::unique_ptr<OxaPLWTraceFormatter2>> all;
  all.reserve(100);
  for (int i = 0; i < 100; ++i) {
    all.push_back(std::make_unique<OxaPLWTraceFormatter2>(0, 0, "idle" + std::to_string(i),
                                                          benchfolder::folder().string()));
    all.back()->mark(kMark);
    all.back()->flush();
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
                                   {"oxaplw_ring", setUp<OxaplwShared, 1024>},
                                   {"limit_write_fmt", setUp<LimitWrite, 1>}};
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
