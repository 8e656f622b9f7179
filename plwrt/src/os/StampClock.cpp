// StampClock.cpp - the stamp clock of trace lines: the processor's time
// stamp counter mapped to the real-time clock, or the real-time clock itself.
//
// The mapping is one record (the counter and the real time of its last
// renewal, the microseconds per count, the counts after which it is stale)
// behind a sequence number that is odd while a renewal writes it. A reader
// takes the record and one counter read; a record that changed meanwhile,
// or a stale one, sends it to the real-time clock, so a read never waits.
// A renewal takes the odd number with one compare-exchange and gives up when
// another holds it (a signal handler that interrupted a renewal of its own
// thread included).
//
// The pace comes from two samples at least 100 ms apart; the older sample
// moves on every second or so, so that the pace follows the real-time
// clock's adjustments. A sample whose pace disagrees with the one before by
// more than any clock adjustment slews (a step of the clock), or a clock or
// counter that went back, starts the pace afresh, on the real-time clock
// until then.
#include <atomic>
#include <cstdint>

#include "os/Os.h"

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <x86intrin.h>
#define PLWRT_STAMP_COUNTER 1
#else
#define PLWRT_STAMP_COUNTER 0
#endif

namespace plwrt {
namespace os {

namespace {

struct alignas(64) Mapping {
  std::atomic<std::uint32_t> sequence{0};  // odd while a renewal writes
  std::atomic<bool> on{false};             // the record below is in use
  std::atomic<std::uint64_t> baseCount{0};
  std::atomic<std::uint64_t> baseMicros{0};
  std::atomic<std::uint64_t> baseFraction{0};  // below baseMicros, in 2^-40 us
  std::atomic<std::uint64_t> pace{0};          // us per count, in 2^-40 us
  std::atomic<std::uint64_t> stale{0};         // counts after baseCount
  // The renewals' own (written under the odd sequence number): the older
  // sample of the pace.
  std::atomic<std::uint64_t> paceCount{0};
  std::atomic<std::int64_t> paceNanos{0};
  std::atomic<std::int64_t> paceSpan{0};  // nanoseconds the pace was measured over
};
Mapping g_map;
std::atomic<int> g_usable{0};  // 0 not yet asked, 1 the counter may be used, 2 not
std::atomic<bool> g_off{false};
std::atomic<std::int64_t> g_lastTry{0};    // real time of a read's last renewal
std::atomic<std::int64_t> g_stepNanos{0};  // the tests' step of the clock (stepStampClock)

// The real-time clock as the stamp clock reads it.
std::int64_t clockNanos() {
  const std::int64_t nanos = realTimeNanos();
  return nanos > 0 ? nanos + g_stepNanos.load(std::memory_order_relaxed) : 0;
}

#if PLWRT_STAMP_COUNTER

constexpr unsigned kShift = 40;  // fraction bits of the mapping's micros
constexpr std::uint64_t kOne = std::uint64_t{1} << kShift;
constexpr std::int64_t kPaceSpanNanos = 100000000;  // span of a renewal's pace
constexpr std::int64_t kFirstSpanNanos = 2000000;   // span of the first pace
// A pace of a span S is off by two samples' error (some 20 ns each) over S
// at most: a mapping is used for 25 S at most, which keeps it within a
// microsecond or two of the clock.
constexpr std::int64_t kUsesPerSpan = 25;
constexpr std::int64_t kPaceMoveNanos = 1000000000;  // the older sample moves on
// A sample is the middle of two counter reads around a clock read; its error
// is the clock read's lopsidedness within that spread, some 20 ns on a quiet
// processor. A thread preempted (or a hypervisor taking the processor) in
// between makes a wide and lopsided spread: a sample counts only when its
// spread is within twice the closest this process has seen (a clock read
// takes some 50 to 80 counts, much more under an emulator or valgrind, where
// it is slow alike every time) or within kCloseSpread, and never beyond
// kWidestSpread.
constexpr std::uint64_t kCloseSpread = 400;
constexpr std::uint64_t kWidestSpread = 20000;
std::atomic<std::uint64_t> g_closestSpread{kWidestSpread};
constexpr int kSampleTries = 8;

std::uint64_t readCount() { return __rdtsc(); }

bool counterInvariant() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(0x80000000u, &a, &b, &c, &d) || a < 0x80000007u) return false;
  if (!__get_cpuid(0x80000007u, &a, &b, &c, &d)) return false;
  return (d & (1u << 8)) != 0;  // the counter runs at one pace in every state
}

// One pair of counter and real time: the counter the middle of two reads
// around the clock's, of the closest of a few such reads.
bool sample(std::uint64_t& count, std::int64_t& nanos) {
  std::uint64_t spread = kWidestSpread;
  for (int attempt = 0; attempt < kSampleTries; ++attempt) {
    const std::uint64_t before = readCount();
    const std::int64_t clock = clockNanos();
    const std::uint64_t after = readCount();
    if (clock > 0 && after >= before && after - before < spread) {
      spread = after - before;
      count = before + spread / 2;
      nanos = clock;
    }
  }
  if (spread >= kWidestSpread) return false;
  std::uint64_t closest = g_closestSpread.load(std::memory_order_relaxed);
  if (spread < closest) {
    g_closestSpread.store(spread, std::memory_order_relaxed);
    closest = spread;
  }
  return spread <= kCloseSpread || spread <= 2 * closest;
}

// Starts the pace afresh at this sample, on the real-time clock until then.
void restartPace(std::uint64_t count, std::int64_t nanos) {
  g_map.on.store(false, std::memory_order_release);
  g_map.pace.store(0, std::memory_order_release);
  g_map.paceSpan.store(0, std::memory_order_release);
  g_map.paceCount.store(count, std::memory_order_release);
  g_map.paceNanos.store(nanos, std::memory_order_release);
}

// Under the odd sequence number.
void update(std::uint64_t count, std::int64_t nanos) {
  const std::uint64_t olderCount = g_map.paceCount.load(std::memory_order_relaxed);
  const std::int64_t olderNanos = g_map.paceNanos.load(std::memory_order_relaxed);
  if (olderCount == 0 || count <= olderCount || nanos <= olderNanos) {
    restartPace(count, nanos);
    return;
  }
  std::uint64_t pace = g_map.pace.load(std::memory_order_relaxed);
  const std::int64_t spanNanos = nanos - olderNanos;
  if (spanNanos >= kPaceSpanNanos || (pace == 0 && spanNanos >= kFirstSpanNanos)) {
    const double measured = static_cast<double>(spanNanos) / 1000.0 * static_cast<double>(kOne) /
                            static_cast<double>(count - olderCount);
    // A counter of 50 MHz to 20 GHz; a pace within 0.1 % of the one before
    // (the clock's adjustments slew by 0.05 % at most).
    const double fastest = static_cast<double>(kOne) / 20000.0;
    const double slowest = static_cast<double>(kOne) / 50.0;
    const double before = static_cast<double>(pace);
    if (measured < fastest || measured > slowest ||
        (pace != 0 && (measured > before * 1.001 || measured < before * 0.999))) {
      restartPace(count, nanos);
      return;
    }
    pace = static_cast<std::uint64_t>(measured);
    g_map.pace.store(pace, std::memory_order_release);
    g_map.paceSpan.store(spanNanos, std::memory_order_release);
    if (spanNanos >= kPaceMoveNanos) {
      g_map.paceCount.store(count, std::memory_order_release);
      g_map.paceNanos.store(nanos, std::memory_order_release);
    }
  }
  if (pace == 0) return;  // no pace yet
  const std::int64_t trusted = g_map.paceSpan.load(std::memory_order_relaxed) / 1000 * kUsesPerSpan;
  std::uint64_t staleMicros = static_cast<std::uint64_t>(kStampStaleMs) * 1000;
  if (static_cast<std::uint64_t>(trusted) < staleMicros)
    staleMicros = static_cast<std::uint64_t>(trusted);
  g_map.baseCount.store(count, std::memory_order_release);
  g_map.baseMicros.store(static_cast<std::uint64_t>(nanos / 1000), std::memory_order_release);
  g_map.baseFraction.store(static_cast<std::uint64_t>(nanos % 1000) * kOne / 1000,
                           std::memory_order_release);
  // Counts * pace + fraction stays below 2^64 well within this.
  g_map.stale.store(staleMicros * kOne / pace, std::memory_order_release);
  g_map.on.store(true, std::memory_order_release);
}

// Takes the odd sequence number, or gives up when another holds it. One
// that waits takes it over from a holder that never lets go (a thread ended
// in mid-renewal).
bool beginRenewal(std::uint32_t& sequence, bool wait) {
  for (long tries = 0;; ++tries) {
    sequence = g_map.sequence.load(std::memory_order_relaxed);
    if ((sequence & 1u) == 0 &&
        g_map.sequence.compare_exchange_weak(sequence, sequence + 1, std::memory_order_acquire,
                                             std::memory_order_relaxed))
      return true;
    if (!wait) return false;
    if (tries > 1000000 && (sequence & 1u) != 0) {
      sequence -= 1;  // endRenewal makes it even again
      return true;
    }
  }
}

void endRenewal(std::uint32_t sequence) {
  g_map.sequence.store(sequence + 2, std::memory_order_release);
}

void renew() {
  if (g_usable.load(std::memory_order_acquire) != 1 || g_off.load(std::memory_order_relaxed))
    return;
  std::uint32_t sequence = 0;
  if (!beginRenewal(sequence, /*wait=*/false)) return;
  std::uint64_t count = 0;
  std::int64_t nanos = 0;
  // Without a close sample the mapping in force stays, until it is stale.
  if (sample(count, nanos)) update(count, nanos);
  endRenewal(sequence);
}

#endif  // PLWRT_STAMP_COUNTER

}  // namespace

std::uint64_t stampMicros() {
#if PLWRT_STAMP_COUNTER
  if (g_map.on.load(std::memory_order_relaxed)) {
    const std::uint32_t sequence = g_map.sequence.load(std::memory_order_acquire);
    const bool on = g_map.on.load(std::memory_order_acquire);
    const std::uint64_t base = g_map.baseCount.load(std::memory_order_acquire);
    const std::uint64_t micros = g_map.baseMicros.load(std::memory_order_acquire);
    const std::uint64_t fraction = g_map.baseFraction.load(std::memory_order_acquire);
    const std::uint64_t pace = g_map.pace.load(std::memory_order_acquire);
    const std::uint64_t stale = g_map.stale.load(std::memory_order_acquire);
    const std::uint64_t count = readCount();
    if (on && (sequence & 1u) == 0 && sequence == g_map.sequence.load(std::memory_order_relaxed)) {
      // A counter behind the base (another processor's, a hair behind)
      // wraps to a huge distance and counts as stale.
      const std::uint64_t distance = count - base;
      if (distance < stale) return micros + ((distance * pace + fraction) >> kShift);
      renew();
    }
  }
#endif
  const std::int64_t nanos = clockNanos();
#if PLWRT_STAMP_COUNTER
  // Off the counter while it may be used (no pace yet, a clock step, no
  // writer thread to renew it): a read renews it every kFirstSpanNanos.
  if (g_usable.load(std::memory_order_relaxed) == 1 &&
      nanos - g_lastTry.load(std::memory_order_relaxed) >= kFirstSpanNanos) {
    g_lastTry.store(nanos, std::memory_order_relaxed);
    renew();
  }
#endif
  return nanos > 0 ? static_cast<std::uint64_t>(nanos / 1000) : 0;
}

namespace {
// Keeps a clock read between the loads before it and what follows it: on
// x86 an lfence (the counter read waits for the loads before it, and what
// follows waits for the read). Every processor with an invariant counter has
// the instruction; a 32-bit build, which may not assume it, uses it only
// where the counter is read. Elsewhere the clock's own read orders itself;
// the compiler is kept from moving it.
inline void orderClockRead() {
#if defined(__x86_64__) || defined(__SSE2__)
  __asm__ __volatile__("lfence" ::: "memory");
#elif PLWRT_STAMP_COUNTER
  if (g_usable.load(std::memory_order_relaxed) == 1)
    __asm__ __volatile__("lfence" ::: "memory");
  else
    __asm__ __volatile__("" ::: "memory");
#else
  __asm__ __volatile__("" ::: "memory");
#endif
}
}  // namespace

std::uint64_t stampMicrosInOrder() {
  orderClockRead();
  const std::uint64_t stamp = stampMicros();
  orderClockRead();
  return stamp;
}

void refreshStampClock() {
#if PLWRT_STAMP_COUNTER
  if (g_usable.load(std::memory_order_acquire) == 0) {
    const bool usable = counterInvariant() && systemTrustsCounter();
    g_usable.store(usable ? 1 : 2, std::memory_order_release);
    if (usable) {
      // The first pace at once (the process's first trace waits this
      // long): a sample, and another one kFirstSpanNanos later.
      renew();
      const std::int64_t start = clockNanos();
      while (clockNanos() - start < kFirstSpanNanos) {
      }
    }
  }
  renew();
#endif
}

void stepStampClock(std::int64_t nanos) { g_stepNanos.fetch_add(nanos, std::memory_order_relaxed); }

void stampClockForkChild() {
  // The child's one thread: a renewal of another parent thread, cut off at
  // the fork, left a record half written.
  const std::uint32_t sequence = g_map.sequence.load(std::memory_order_relaxed);
  if ((sequence & 1u) == 0) return;
  g_map.on.store(false, std::memory_order_release);
  g_map.pace.store(0, std::memory_order_release);
  g_map.paceCount.store(0, std::memory_order_release);
  g_map.sequence.store(sequence + 1, std::memory_order_release);
}

bool stampClockUsesCounter() { return g_map.on.load(std::memory_order_relaxed); }

bool stampCounterUsable() { return g_usable.load(std::memory_order_acquire) == 1; }

void setStampCounterOff(bool off) {
#if PLWRT_STAMP_COUNTER
  if (g_off.load(std::memory_order_relaxed) == off) return;
  std::uint32_t sequence = 0;
  beginRenewal(sequence, /*wait=*/true);
  g_off.store(off, std::memory_order_relaxed);
  g_map.on.store(false, std::memory_order_release);
  g_map.pace.store(0, std::memory_order_release);
  g_map.paceCount.store(0, std::memory_order_release);
  endRenewal(sequence);
#else
  (void)off;
#endif
}

}  // namespace os
}  // namespace plwrt
