// RecordBench.cpp - the record operations against the null runtime, beside
// baselines that build the same bytes.
//
// Benchmark names are "<group>/<builder>[/<argument>]": the group is the
// record, the builder "oxaplw" (the library, called through the formatter
// interface as applications call it) or a baseline of Baselines.h. bench/compare
// reads these names.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "Baselines.h"
#include "NullRuntime.h"
#include "OxaPLWTraceFormatter.h"

namespace {

// The formatter under test, behind its interface so that every record is a
// virtual call, as in application code.
OxaPLWTraceFormatter& processFormatter() {
  static OxaPLWTraceFormatter process(0, 0, "bench", "");
  return process;
}

OxaCoTraceFormatter* formatter() {
  OxaCoTraceFormatter* f = &processFormatter();
  benchmark::DoNotOptimize(f);
  return f;
}

// The formatter's own class, for the exact values of arg(name, value), which
// only the class has (a direct call, not a virtual one).
OxaPLWTraceFormatter* exactFormatter() {
  OxaPLWTraceFormatter* f = &processFormatter();
  benchmark::DoNotOptimize(f);
  return f;
}

// Hides an argument from the optimizer on every iteration, so that the length
// of a constant text is measured each time, as it is for a caller's text.
// T is a pointer or an integer, kept in a register.
template <class T>
T opaque(T value) {
  asm volatile("" : "+r"(value));
  return value;
}

constexpr const char* kScope = "Order";
constexpr const char* kName = "submit";
constexpr const char* kMark = "checkpoint";
constexpr const char* kArgName = "count";
constexpr long kArgValue = 42;
constexpr const char* kQuotedName = "user";
constexpr const char* kTime = "12:00:01";
constexpr const char* kHexName = "buf";

using Bench = void (*)(benchmark::State&);

void reg(const char* name, Bench bench) { benchmark::RegisterBenchmark(name, bench); }

// Runs `op()` once per iteration.
template <class Op>
void loop(benchmark::State& state, Op op) {
  for (auto _ : state) op();
}

// ---- the four computed layouts and their baselines ----

void registerCallLayout() {
  reg("call/oxaplw", [](benchmark::State& s) {
    OxaCoTraceFormatter* f = formatter();
    loop(s, [&] { f->enter(opaque(kScope), opaque(kName)); });
  });
  reg("call/limit", [](benchmark::State& s) {
    loop(s, [] { baseline::callLimit(opaque("enter"), opaque(kScope), opaque(kName)); });
  });
  reg("call/snprintf", [](benchmark::State& s) {
    loop(s, [] { baseline::callSnprintf(opaque("enter"), opaque(kScope), opaque(kName)); });
  });
  reg("call/string", [](benchmark::State& s) {
    loop(s, [] { baseline::callString(opaque("enter"), opaque(kScope), opaque(kName)); });
  });
#if OXAPLW_BENCH_HAVE_FMT
  reg("call/fmt", [](benchmark::State& s) {
    loop(s, [] {
      baseline::deliverFmt("{} {}::{}()", opaque("enter"), opaque(kScope), opaque(kName));
    });
  });
#endif
}

void registerMessageLayout() {
  reg("message/oxaplw", [](benchmark::State& s) {
    OxaCoTraceFormatter* f = formatter();
    loop(s, [&] { f->mark(opaque(kMark)); });
  });
  reg("message/limit", [](benchmark::State& s) {
    loop(s, [] { baseline::messageLimit(opaque("msg"), opaque(kMark)); });
  });
  reg("message/snprintf", [](benchmark::State& s) {
    loop(s, [] { baseline::messageSnprintf(opaque("msg"), opaque(kMark)); });
  });
  reg("message/string", [](benchmark::State& s) {
    loop(s, [] { baseline::messageString(opaque("msg"), opaque(kMark)); });
  });
#if OXAPLW_BENCH_HAVE_FMT
  reg("message/fmt", [](benchmark::State& s) {
    loop(s, [] { baseline::deliverFmt("{} {}", opaque("msg"), opaque(kMark)); });
  });
#endif
}

void registerDecimal() {
  reg("decimal/oxaplw", [](benchmark::State& s) {
    OxaCoTraceFormatter* f = formatter();
    loop(s, [&] { f->arg(opaque(kArgName), opaque(kArgValue)); });
  });
  reg("decimal/limit", [](benchmark::State& s) {
    loop(s, [] { baseline::decimalLimit(opaque(kArgName), opaque(kArgValue)); });
  });
  reg("decimal/snprintf", [](benchmark::State& s) {
    loop(s, [] { baseline::decimalSnprintf(opaque(kArgName), opaque(kArgValue)); });
  });
  reg("decimal/snprintf_ld", [](benchmark::State& s) {
    loop(s, [] { baseline::decimalSnprintfNumber(opaque(kArgName), opaque(kArgValue)); });
  });
  reg("decimal/to_chars", [](benchmark::State& s) {
    loop(s, [] { baseline::decimalToChars(opaque(kArgName), opaque(kArgValue)); });
  });
  reg("decimal/string", [](benchmark::State& s) {
    loop(s, [] { baseline::decimalString(opaque(kArgName), opaque(kArgValue)); });
  });
#if OXAPLW_BENCH_HAVE_FMT
  reg("decimal/fmt", [](benchmark::State& s) {
    loop(s, [] { baseline::deliverFmt("arg {} {}", opaque(kArgName), opaque(kArgValue)); });
  });
#endif
}

// The exact values, each beside the decimal record it is measured against:
// "arg count 42" from an unsigned long long and from a double, a double that
// needs its digits, a pointer and a C string.
// As opaque(), for any value: through memory, the one place the optimizer
// must assume changed (a floating value is not kept in a general register).
template <class T>
T opaqueValue(T value) {
  asm volatile("" : "+m"(value));
  return value;
}

void registerValues() {
  reg("value/unsigned", [](benchmark::State& s) {
    OxaPLWTraceFormatter* f = exactFormatter();
    loop(s, [&] { f->arg(opaque(kArgName), opaqueValue(42ull)); });
  });
  reg("value/double", [](benchmark::State& s) {
    OxaPLWTraceFormatter* f = exactFormatter();
    loop(s, [&] { f->arg(opaque(kArgName), opaqueValue(42.0)); });
  });
  reg("value/double_pi", [](benchmark::State& s) {
    OxaPLWTraceFormatter* f = exactFormatter();
    loop(s, [&] { f->arg(opaque(kArgName), opaqueValue(3.14159)); });
  });
  reg("value/pointer", [](benchmark::State& s) {
    OxaPLWTraceFormatter* f = exactFormatter();
    const void* p = &s;
    loop(s, [&] { f->arg(opaque(kArgName), opaque(p)); });
  });
  reg("value/cstring", [](benchmark::State& s) {
    OxaPLWTraceFormatter* f = exactFormatter();
    loop(s, [&] { f->arg(opaque(kQuotedName), opaque("bob")); });
  });
}

const std::string& quotedValue() {
  static const std::string value = "bob";
  return value;
}

void registerQuoted() {
  reg("quoted/oxaplw", [](benchmark::State& s) {
    OxaCoTraceFormatter* f = formatter();
    const std::string& v = quotedValue();
    loop(s, [&] { f->arg(opaque(kQuotedName), *opaque(&v)); });
  });
  reg("quoted/limit", [](benchmark::State& s) {
    const std::string& v = quotedValue();
    loop(s, [&] { baseline::quotedLimit(opaque(kQuotedName), *opaque(&v)); });
  });
  reg("quoted/snprintf", [](benchmark::State& s) {
    const std::string& v = quotedValue();
    loop(s, [&] { baseline::quotedSnprintf(opaque(kQuotedName), *opaque(&v)); });
  });
  reg("quoted/string", [](benchmark::State& s) {
    const std::string& v = quotedValue();
    loop(s, [&] { baseline::quotedString(opaque(kQuotedName), *opaque(&v)); });
  });
#if OXAPLW_BENCH_HAVE_FMT
  reg("quoted/fmt", [](benchmark::State& s) {
    const std::string& v = quotedValue();
    loop(s, [&] { baseline::deliverFmt("arg {} \"{}\"", opaque(kQuotedName), *opaque(&v)); });
  });
#endif
}

// ---- time, exception ----

void registerTimeAndException() {
  reg("time/oxaplw", [](benchmark::State& s) {
    OxaCoTraceFormatter* f = formatter();
    loop(s, [&] { f->time(opaque(kTime)); });
  });
  // One delivery call with the caller's text: what time cannot undercut.
  reg("time/put", [](benchmark::State& s) {
    loop(s, [] { PLWR_PutWithId(baseline::kLevel, 0, opaque(kTime)); });
  });
  reg("exception/oxaplw", [](benchmark::State& s) {
    OxaCoTraceFormatter* f = formatter();
    loop(s, [&] { f->exception(OxaCoTraceFormatter::OXALIB, opaque("bad cast")); });
  });
  reg("exception/limit", [](benchmark::State& s) {
    loop(s, [] { baseline::messageLimit(opaque("exception oxalib"), opaque("bad cast")); });
  });
}

// ---- hex dump, 64 bytes and against size ----

std::vector<unsigned char> hexData(std::size_t size) {
  std::vector<unsigned char> data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<unsigned char>(i * 37 + 11);
  return data;
}

template <class Dump>
void hexBench(benchmark::State& s, std::size_t size, Dump dump) {
  const std::vector<unsigned char> data = hexData(size);
  const unsigned char* bytes = data.data();
  loop(s, [&] { dump(opaque(kHexName), opaque(bytes), size); });
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * size));
}

void hexOxaplw(benchmark::State& s, std::size_t size) {
  OxaCoTraceFormatter* f = formatter();
  hexBench(s, size, [f](const char* name, const unsigned char* data, std::size_t n) {
    f->arg(name, data, static_cast<unsigned int>(n));
  });
}

void registerHex() {
  reg("hex64/oxaplw", [](benchmark::State& s) { hexOxaplw(s, 64); });
  reg("hex64/limit", [](benchmark::State& s) { hexBench(s, 64, baseline::hexLimit); });
  reg("hex64/snprintf", [](benchmark::State& s) { hexBench(s, 64, baseline::hexSnprintf); });
  benchmark::RegisterBenchmark(
      "hexsize/oxaplw",
      [](benchmark::State& s) { hexOxaplw(s, static_cast<std::size_t>(s.range(0))); })
      ->RangeMultiplier(4)
      ->Range(16, 64 << 10);
  benchmark::RegisterBenchmark("hexsize/limit",
                               [](benchmark::State& s) {
                                 hexBench(s, static_cast<std::size_t>(s.range(0)),
                                          baseline::hexLimit);
                               })
      ->RangeMultiplier(4)
      ->Range(16, 64 << 10);
}

// ---- record cost against text length ----

// A message record of exactly `length` characters: "msg " and length - 4 x.
template <class Mark>
void lengthBench(benchmark::State& s, Mark mark) {
  const std::size_t length = static_cast<std::size_t>(s.range(0));
  const std::string body(length - 4, 'x');
  const char* text = body.c_str();
  loop(s, [&] { mark(opaque(text)); });
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * length));
}

// 16 B to 64 KiB by powers of four, and both sides of the heap threshold.
void lengthArgs(benchmark::internal::Benchmark* b) {
  for (long length = 16; length <= (64 << 10); length *= 4) b->Arg(length);
  b->Arg(1023);
}

void registerLength() {
  benchmark::RegisterBenchmark("length/oxaplw", [](benchmark::State& s) {
    OxaCoTraceFormatter* f = formatter();
    lengthBench(s, [f](const char* text) { f->mark(text); });
  })->Apply(lengthArgs);
  benchmark::RegisterBenchmark("length/limit", [](benchmark::State& s) {
    lengthBench(s, [](const char* text) { baseline::messageLimit(opaque("msg"), text); });
  })->Apply(lengthArgs);
  // One allocation and release of a 1024-character text's buffer: what the
  // heap path may add to the stack path.
  reg("alloc/new_delete", [](benchmark::State& s) {
    loop(s, [] {
      char* p = new (std::nothrow) char[opaque(std::size_t{1025})];
      benchmark::DoNotOptimize(p);
      delete[] p;
    });
  });
}

// ---- all sixteen operations, each with its usual arguments ----

struct Operation {
  const char* name;
  void (*run)(OxaCoTraceFormatter& f);
};

const unsigned char kBytes[16] = {0x00, 0x1f, 0xff, 0x7a, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

const Operation kOperations[] = {
    {"op/enter(name)", [](OxaCoTraceFormatter& f) { f.enter(opaque(kName)); }},
    {"op/enter(scope,name)",
     [](OxaCoTraceFormatter& f) { f.enter(opaque(kScope), opaque(kName)); }},
    {"op/exit(name)", [](OxaCoTraceFormatter& f) { f.exit(opaque(kName)); }},
    {"op/exit(scope,name)", [](OxaCoTraceFormatter& f) { f.exit(opaque(kScope), opaque(kName)); }},
    {"op/arg(name,data,16)",
     [](OxaCoTraceFormatter& f) { f.arg(opaque(kHexName), opaque(kBytes), 16u); }},
    {"op/arg(name,string)",
     [](OxaCoTraceFormatter& f) { f.arg(opaque(kQuotedName), *opaque(&quotedValue())); }},
    {"op/arg(name,long)",
     [](OxaCoTraceFormatter& f) { f.arg(opaque(kArgName), opaque(kArgValue)); }},
    {"op/call(name)", [](OxaCoTraceFormatter& f) { f.call(opaque("open")); }},
    {"op/call(scope,name)", [](OxaCoTraceFormatter& f) { f.call(opaque("Db"), opaque("open")); }},
    {"op/returned(name)", [](OxaCoTraceFormatter& f) { f.returned(opaque("open")); }},
    {"op/returned(scope,name)",
     [](OxaCoTraceFormatter& f) { f.returned(opaque("Db"), opaque("open")); }},
    {"op/mark", [](OxaCoTraceFormatter& f) { f.mark(opaque(kMark)); }},
    {"op/time", [](OxaCoTraceFormatter& f) { f.time(opaque(kTime)); }},
    {"op/error", [](OxaCoTraceFormatter& f) { f.error(opaque("disk full")); }},
    {"op/warn", [](OxaCoTraceFormatter& f) { f.warn(opaque("low memory")); }},
    {"op/exception",
     [](OxaCoTraceFormatter& f) { f.exception(OxaCoTraceFormatter::OXALIB, opaque("bad cast")); }},
};

void registerOperations() {
  for (const Operation& op : kOperations) {
    benchmark::RegisterBenchmark(op.name, [run = op.run](benchmark::State& s) {
      OxaCoTraceFormatter* f = formatter();
      loop(s, [&] { run(*f); });
    });
  }
}

// ---- throughput against threads ----

void registerThreads() {
  benchmark::RegisterBenchmark("threads/oxaplw",
                               [](benchmark::State& s) {
                                 OxaCoTraceFormatter* f = formatter();
                                 loop(s, [&] { f->enter(opaque(kScope), opaque(kName)); });
                                 s.SetItemsProcessed(static_cast<int64_t>(s.iterations()));
                               })
      ->ThreadRange(1, 8)
      ->UseRealTime();
  // The limit builder shares nothing either: how far this machine lets any
  // such work scale.
  benchmark::RegisterBenchmark(
      "threads/limit",
      [](benchmark::State& s) {
        loop(s, [] { baseline::callLimit(opaque("enter"), opaque(kScope), opaque(kName)); });
        s.SetItemsProcessed(static_cast<int64_t>(s.iterations()));
      })
      ->ThreadRange(1, 8)
      ->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
  registerCallLayout();
  registerMessageLayout();
  registerDecimal();
  registerQuoted();
  registerValues();
  registerTimeAndException();
  registerHex();
  registerLength();
  registerThreads();
  registerOperations();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
