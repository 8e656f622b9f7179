// CompareBench.cpp - the rounds of bench/compare's end-to-end table: the
// four-kind mix (Writers.h) through the library into real files, beside the
// write() limits and the peers, timed from the first record until every line
// is in the file.
//
// Every benchmark is one round (one iteration, manual time). bench/compare
// runs each round in a process of its own and interleaves the rows, so that
// load from other work on the machine falls on all of them alike.
//
// Rows (names as bench/compare reads them):
//   e2e/<writer>/threads:<n>     <n> threads write --records records between
//                                them; the time runs from their release until
//                                the writer's close() returned (the drain:
//                                the trace deleted, the peer flushed, the
//                                limit's buffers written). Counters: wall_ns
//                                and cpu_ns per record (the whole process's
//                                user and system time, getrusage(RUSAGE_SELF),
//                                so writer and backend threads count), lines
//                                found in the files afterwards (the
//                                runtime's loss lines apart: loss_lines, and
//                                lost, the lines they name), records.
//   e2e/<writer>_busy/threads:<n> the same with every CPU kept busy by as many
//                                busy-loop processes as there are CPUs, from
//                                before the writer opens until it closed.
//   caller/<writer>/threads:<n>  the put-only caller loop: each thread puts
//                                half its records in an untimed loop (counter
//                                mean_ns, the loop's time per put), then times
//                                the other half one by one (p50_ns, p999_ns,
//                                p9999_ns, max_ns); the drain afterwards is
//                                not timed.
//   instances/oxaplw             1,000 instances of the C interface: create_ms
//                                and delete_ms of all of them (idle), then,
//                                created again, fds and disk while live (the
//                                descriptors the process holds beyond those it
//                                held before, the folder's blocks as du counts
//                                them), rr_ns a put round-robin over them and
//                                one_ns a put into one lone instance (both
//                                after a first put into each).
//   (typed values: rows of typed-value records go beside the e2e rows, named
//    typed/<writer>/threads:<n> with the e2e counters; see kTypedRows)
// Writers: oxaplw (one shared trace), oxaplw_each (a trace per thread),
// oxaplw_ring (the shared trace with a 64 KiB ring), limit_raw (write() of
// lines built once), limit_fmt (write() of lines each thread formats itself,
// one file), limit_fmt_each (the same, a file per thread), spdlog_sync,
// spdlog_async, quill.
//
// --records=N sets the records of a round (default 1,000,000).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include "BenchFolder.h"
#include "Writers.h"
#include "plwrt.h"

#if OXAPLW_BENCH_HAVE_QUILL
#include "QuillWriter.h"
#endif

namespace {

using benchfolder::opaque;
using benchfolder::removeFolder;
using namespace benchwriters;

long g_records = 1000000;

using MakeWriter = std::function<std::unique_ptr<Writer>()>;

std::int64_t wallNs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// User and system time of the whole process, every thread of it.
std::int64_t processCpuNs() {
  struct rusage use;
  getrusage(RUSAGE_SELF, &use);
  auto ns = [](const struct timeval& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000LL + t.tv_usec * 1000LL;
  };
  return ns(use.ru_utime) + ns(use.ru_stime);
}

// A reading of the cheapest clock there is, for timing single puts: the time
// stamp counter where there is one, converted with the ticks per nanosecond
// measured over the same phase.
std::uint64_t ticks() {
#if defined(__x86_64__) || defined(__i386__)
  return __rdtsc();
#else
  return static_cast<std::uint64_t>(wallNs());
#endif
}

// `threads` threads run body(thread) at once: they start, wait until all of
// them are ready, and are released together. run() returns after they have
// ended; `released` is called on the releasing thread just before.
class Crew {
 public:
  Crew(int threads, std::function<void(int)> body) : threads_(threads), body_(std::move(body)) {}
  void run(const std::function<void()>& released) {
    std::vector<std::thread> workers;
    for (int t = 0; t < threads_; ++t)
      workers.emplace_back([this, t] {
        ready_.fetch_add(1);
        while (!go_.load(std::memory_order_acquire)) {
        }
        body_(t);
      });
    while (ready_.load() < threads_) std::this_thread::yield();
    released();
    go_.store(true, std::memory_order_release);
    for (std::thread& worker : workers) worker.join();
  }

 private:
  int threads_;
  std::function<void(int)> body_;
  std::atomic<int> ready_{0};
  std::atomic<bool> go_{false};
};

// Every CPU kept busy while it lives: one busy-loop process per CPU (forked
// before the round starts any thread), killed and reaped at its end.
class BusyCpus {
 public:
  explicit BusyCpus(bool on) {
    if (!on) return;
    const unsigned n = std::thread::hardware_concurrency();
    for (unsigned i = 0; i < n; ++i) {
      const pid_t child = ::fork();
      if (child == 0) {
        volatile unsigned long spin = 0;
        for (;;) spin = spin + 1;
      }
      if (child > 0) children_.push_back(child);
    }
  }
  ~BusyCpus() {
    for (pid_t child : children_) ::kill(child, SIGKILL);
    for (pid_t child : children_) ::waitpid(child, nullptr, 0);
  }
  BusyCpus(const BusyCpus&) = delete;
  BusyCpus& operator=(const BusyCpus&) = delete;

 private:
  std::vector<pid_t> children_;
};

// ---- end to end ----

void endToEnd(benchmark::State& state, const MakeWriter& make, int threads, bool busy) {
  for (auto _ : state) {
    const BusyCpus load(busy);
    std::unique_ptr<Writer> writer = make();
    writer->open(threads);
    Writer* w = writer.get();
    const long each = g_records / threads;
    std::int64_t wall = 0, cpu = 0;
    Crew crew(threads, [w, each](int t) {
      for (long i = 0; i < each; ++i) w->record(t, static_cast<unsigned>(i) & 3u);
    });
    crew.run([&] {
      cpu = processCpuNs();
      wall = wallNs();
    });
    writer->close();
    wall = wallNs() - wall;
    cpu = processCpuNs() - cpu;
    writer.reset();
    const FolderUse use = folderUse();
    removeFolder();
    const double records = static_cast<double>(each * threads);
    state.SetIterationTime(static_cast<double>(wall) / 1e9);
    state.counters["wall_ns"] = static_cast<double>(wall) / records;
    state.counters["cpu_ns"] = static_cast<double>(cpu) / records;
    state.counters["lines"] = static_cast<double>(use.lines);
    state.counters["loss_lines"] = static_cast<double>(use.lossLines);
    state.counters["lost"] = static_cast<double>(use.lost);
    state.counters["records"] = records;
  }
}

// ---- the caller's put ----

void callerLoop(benchmark::State& state, const MakeWriter& make, int threads) {
  for (auto _ : state) {
    std::unique_ptr<Writer> writer = make();
    writer->open(threads);
    Writer* w = writer.get();
    const long half = g_records / threads / 2;
    std::vector<std::int64_t> loopNs(static_cast<std::size_t>(threads));
    std::vector<std::vector<std::uint32_t>> samples(static_cast<std::size_t>(threads));
    std::vector<double> ticksPerNs(static_cast<std::size_t>(threads));
    Crew crew(threads, [&](int t) {
      std::vector<std::uint32_t>& mine = samples[static_cast<std::size_t>(t)];
      mine.resize(static_cast<std::size_t>(half));
      const std::int64_t start = wallNs();
      for (long i = 0; i < half; ++i) w->record(t, static_cast<unsigned>(i) & 3u);
      const std::int64_t middle = wallNs();
      const std::uint64_t first = ticks();
      for (long i = 0; i < half; ++i) {
        const std::uint64_t a = ticks();
        w->record(t, static_cast<unsigned>(i) & 3u);
        const std::uint64_t b = ticks();
        mine[static_cast<std::size_t>(i)] =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(b - a, UINT32_MAX));
      }
      const std::uint64_t last = ticks();
      loopNs[static_cast<std::size_t>(t)] = middle - start;
      ticksPerNs[static_cast<std::size_t>(t)] =
          static_cast<double>(last - first) / static_cast<double>(wallNs() - middle);
    });
    std::int64_t wall = 0;
    crew.run([&] { wall = wallNs(); });
    wall = wallNs() - wall;
    writer->close();
    writer.reset();
    removeFolder();
    // Every sample in nanoseconds of its own thread's clock rate.
    std::vector<double> all;
    std::int64_t loops = 0;
    for (int t = 0; t < threads; ++t) {
      loops += loopNs[static_cast<std::size_t>(t)];
      for (std::uint32_t s : samples[static_cast<std::size_t>(t)])
        all.push_back(s / ticksPerNs[static_cast<std::size_t>(t)]);
    }
    auto percentile = [&](double p) {
      const std::size_t at = std::min(all.size() - 1, static_cast<std::size_t>(p * all.size()));
      std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(at), all.end());
      return all[at];
    };
    state.SetIterationTime(static_cast<double>(wall) / 1e9);
    state.counters["mean_ns"] = static_cast<double>(loops) / static_cast<double>(half * threads);
    state.counters["p50_ns"] = percentile(0.50);
    state.counters["p999_ns"] = percentile(0.999);
    state.counters["p9999_ns"] = percentile(0.9999);
    state.counters["max_ns"] = *std::max_element(all.begin(), all.end());
  }
}

// ---- 1,000 instances ----

constexpr int kInstances = 1000;
constexpr const char* kPutText = "enter Order::submit()";

// Open descriptors of the process.
int openDescriptors() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const struct dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
    --count;  // the listing's own
  }
  return count;
}

std::vector<PlwrHandle> createInstances(int count, const std::string& prefix) {
  std::vector<PlwrHandle> handles;
  const std::string folder = benchfolder::folder().string();
  for (int i = 0; i < count; ++i) {
    const std::string name = prefix + std::to_string(i);
    // number2: no ring; number1: no file size limit.
    const PlwrInitRecord record{0, 0, name.c_str()};
    PlwrHandle handle = 0;
    if (PLWR_CreateInstance(&handle, &record, folder.c_str()) == 0) {
      std::fprintf(stderr, "instance %s could not be created\n", name.c_str());
      std::exit(1);
    }
    handles.push_back(handle);
  }
  return handles;
}

void deleteInstances(const std::vector<PlwrHandle>& handles) {
  for (PlwrHandle handle : handles) PLWR_DeleteInstance(handle);
}

// Nanoseconds per put of `puts` puts, round-robin over `handles`, after one
// untimed put into each (a thread's first put into an instance sets it up).
double putCost(const std::vector<PlwrHandle>& handles, long puts) {
  for (PlwrHandle handle : handles) PLWR_PutInstanceWithId(handle, 0, 0, opaque(kPutText));
  const std::size_t count = handles.size();
  std::size_t at = 0;
  const std::int64_t start = wallNs();
  for (long i = 0; i < puts; ++i) {
    PLWR_PutInstanceWithId(handles[at], 0, 0, opaque(kPutText));
    at = at + 1 == count ? 0 : at + 1;
  }
  return static_cast<double>(wallNs() - start) / static_cast<double>(puts);
}

void instances(benchmark::State& state) {
  const long puts = std::max(10000L, g_records / 10);
  for (auto _ : state) {
    benchfolder::makeFolder();
    // Creation and deletion of them all, idle.
    std::int64_t start = wallNs();
    std::vector<PlwrHandle> handles = createInstances(kInstances, "idle");
    const std::int64_t created = wallNs();
    deleteInstances(handles);
    const std::int64_t deleted = wallNs();
    removeFolder();
    // A put into one lone instance.
    benchfolder::makeFolder();
    const std::vector<PlwrHandle> lone = createInstances(1, "lone");
    const double one = putCost(lone, puts);
    deleteInstances(lone);
    removeFolder();
    // Round-robin over all of them, and what they hold while live.
    benchfolder::makeFolder();
    const int before = openDescriptors();
    handles = createInstances(kInstances, "live");
    const double roundRobin = putCost(handles, puts);
    const int live = openDescriptors();
    const FolderUse use = folderUse();
    deleteInstances(handles);
    removeFolder();
    state.SetIterationTime(static_cast<double>(deleted - start) / 1e9);
    state.counters["create_ms"] = static_cast<double>(created - start) / 1e6;
    state.counters["delete_ms"] = static_cast<double>(deleted - created) / 1e6;
    state.counters["rr_ns"] = roundRobin;
    state.counters["one_ns"] = one;
    state.counters["fds"] = live - before;
    state.counters["disk"] = static_cast<double>(use.diskBytes);
    state.counters["instances"] = kInstances;
  }
}

// ---- the rows ----

struct Row {
  const char* writer;
  MakeWriter make;
  std::vector<int> threads;
  bool busy = false;  // every CPU kept busy (BusyCpus)
};

template <class W, class... Args>
MakeWriter maker(Args... args) {
  return [=] { return std::unique_ptr<Writer>(new W(args...)); };
}

// Typed-value rows, none yet: a writer whose record() writes the mix's
// records with typed values, and its thread counts. They run as the e2e
// rounds do, under "typed/<writer>/threads:<n>", and bench/compare prints
// them below the e2e rows, set against the mix of oxaplw on as many threads.
const std::vector<Row> kTypedRows = {};

template <class Fn, class... Args>
void registerRound(const std::string& name, Fn fn, Args... args) {
  benchmark::RegisterBenchmark(name.c_str(), fn, args...)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--records=", 10) == 0)
      g_records = std::max(1000L, std::atol(argv[i] + 10));
    else
      args.push_back(argv[i]);
  }
  int count = static_cast<int>(args.size());

  const std::vector<Row> endToEndRows = {
    {"oxaplw", maker<OxaplwShared>(), {1, 8, 64}},
    {"oxaplw_busy", maker<OxaplwShared>(), {1, 8}, true},
    {"oxaplw_each", maker<OxaplwEach>(), {8}},
    {"oxaplw_ring", maker<OxaplwShared>(64u), {1}},
    {"limit_raw", maker<LimitWrite>(LimitWrite::kRaw, LimitWrite::kOneFile), {1, 8}},
    {"limit_fmt", maker<LimitWrite>(LimitWrite::kFormatted, LimitWrite::kOneFile), {1, 8}},
    {"limit_fmt_busy",
     maker<LimitWrite>(LimitWrite::kFormatted, LimitWrite::kOneFile),
     {1, 8},
     true},
    {"limit_fmt_each", maker<LimitWrite>(LimitWrite::kFormatted, LimitWrite::kFilePerThread), {8}},
#if OXAPLW_BENCH_HAVE_SPDLOG
    {"spdlog_sync", maker<SpdlogSync>(), {1, 8}},
    {"spdlog_async", maker<SpdlogAsync>(), {1, 8}},
#endif
#if OXAPLW_BENCH_HAVE_QUILL
    {"quill", makeQuillWriter, {1, 8}},
#endif
  };
  for (const Row& row : endToEndRows)
    for (int threads : row.threads)
      registerRound(std::string("e2e/") + row.writer + "/threads:" + std::to_string(threads),
                    endToEnd, row.make, threads, row.busy);
  for (const Row& row : kTypedRows)
    for (int threads : row.threads)
      registerRound(std::string("typed/") + row.writer + "/threads:" + std::to_string(threads),
                    endToEnd, row.make, threads, row.busy);

  std::vector<Row> callerRows = {{"oxaplw", maker<OxaplwShared>(), {1, 8}}};
#if OXAPLW_BENCH_HAVE_QUILL
  callerRows.push_back({"quill", makeQuillWriter, {1, 8}});
#endif
  for (const Row& row : callerRows)
    for (int threads : row.threads)
      registerRound(std::string("caller/") + row.writer + "/threads:" + std::to_string(threads),
                    callerLoop, row.make, threads);

  benchmark::RegisterBenchmark("instances/oxaplw", instances)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);

  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
