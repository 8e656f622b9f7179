// LocalTime.cpp - local calendar time without the C library's time-zone lock.
//
// The C library's local time takes a process-wide lock: a put from a signal
// handler that interrupted it, or a forked child whose parent had a thread
// inside it at the fork, would wait for ever. The conversion here reads a
// small table instead: the UTC offset in force, the next change of it and
// the one before, each a plain second. The table is built with the C
// library where its lock is harmless (a trace's start, the writer thread),
// published in one of a few slots by an index store, and read with two
// atomic loads and arithmetic.
#include <atomic>
#include <climits>

#include "os/Os.h"

namespace plwrt {
namespace os {

namespace {

// One published table. Fields are atomics so that a reader that is slow
// enough to meet a rewrite of its slot (four refreshes later, at least days)
// reads values, never torn bytes.
struct Zone {
  std::atomic<std::int64_t> previous{LLONG_MIN};  // the last change before `built`
  std::atomic<std::int32_t> beforePrevious{0};    // offset before it
  std::atomic<std::int32_t> offset{0};            // offset from `previous` to `next`
  std::atomic<std::int64_t> next{LLONG_MAX};      // the next change, LLONG_MAX when none known
  std::atomic<std::int32_t> afterNext{0};         // offset from it on
  std::atomic<std::int64_t> due{LLONG_MIN};       // when the table is built again
};

constexpr unsigned kSlots = 4;
Zone g_zones[kSlots];
std::atomic<unsigned> g_published{0};  // 1 + index of the table in force; 0 none
std::atomic<bool> g_building{false};
std::atomic<std::uint64_t> g_builtBy{0};  // process that built the table

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kLookAhead = 400 * kDay;

// The C library's UTC offset at `seconds`; false when it cannot tell.
bool offsetAt(std::int64_t seconds, std::int32_t& out) {
  Civil c;
  if (!systemLocalTime(seconds, c)) return false;
  const std::int64_t local =
      daysFromCivil(c.year, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day)) * kDay +
      c.hour * 3600 + c.minute * 60 + c.second;
  out = static_cast<std::int32_t>(local - seconds);
  return true;
}

// The first second in (from, to] whose offset differs from `offset`, given
// that `to` has another one: halving the interval.
std::int64_t changeWithin(std::int64_t from, std::int64_t to, std::int32_t offset) {
  while (to - from > 1) {
    const std::int64_t mid = from + (to - from) / 2;
    std::int32_t at = offset;
    if (offsetAt(mid, at) && at != offset)
      to = mid;
    else
      from = mid;
  }
  return to;
}

// The first change after `from` within the look-ahead (daily steps: no zone
// changes its offset twice in a day), or LLONG_MAX; its new offset in `after`.
std::int64_t nextChange(std::int64_t from, std::int32_t offset, std::int32_t& after) {
  for (std::int64_t probe = from + kDay; probe <= from + kLookAhead; probe += kDay) {
    std::int32_t at = offset;
    if (offsetAt(probe, at) && at != offset) {
      after = at;
      return changeWithin(probe - kDay, probe, offset);
    }
  }
  after = offset;
  return LLONG_MAX;
}

}  // namespace

void refreshLocalTime(std::int64_t now) {
  const unsigned current = g_published.load(std::memory_order_acquire);
  if (current != 0) {
    if (now < g_zones[current - 1].due.load(std::memory_order_relaxed)) return;
    // A forked child keeps its parent's table (see Os.h).
    if (g_builtBy.load(std::memory_order_relaxed) != processId()) return;
  }
  if (g_building.exchange(true, std::memory_order_acquire)) {
    // Another thread builds it; the first table is waited for, a renewal not.
    while (g_published.load(std::memory_order_acquire) == 0) yieldThread();
    return;
  }
  std::int32_t offset = 0;
  offsetAt(now, offset);
  std::int32_t after = offset;
  const std::int64_t next = nextChange(now, offset, after);
  // The change just passed, so that a stamp taken shortly before it still
  // converts with the offset of its own time.
  std::int64_t previous = LLONG_MIN;
  std::int32_t beforePrevious = offset;
  if (current != 0) {
    const Zone& old = g_zones[current - 1];
    const std::int64_t oldNext = old.next.load(std::memory_order_relaxed);
    if (oldNext <= now) {
      previous = oldNext;
      beforePrevious = old.offset.load(std::memory_order_relaxed);
    } else {
      previous = old.previous.load(std::memory_order_relaxed);
      beforePrevious = old.beforePrevious.load(std::memory_order_relaxed);
    }
  }
  const unsigned slot = current % kSlots;
  Zone& zone = g_zones[slot];
  zone.previous.store(previous, std::memory_order_relaxed);
  zone.beforePrevious.store(beforePrevious, std::memory_order_relaxed);
  zone.offset.store(offset, std::memory_order_relaxed);
  zone.next.store(next, std::memory_order_relaxed);
  zone.afterNext.store(after, std::memory_order_relaxed);
  zone.due.store(next != LLONG_MAX && next < now + kDay ? next : now + kDay,
                 std::memory_order_relaxed);
  g_builtBy.store(processId(), std::memory_order_relaxed);
  g_published.store(slot + 1, std::memory_order_release);
  g_building.store(false, std::memory_order_release);
}

std::int32_t utcOffset(std::int64_t seconds) {
  const unsigned current = g_published.load(std::memory_order_acquire);
  if (current == 0) return 0;
  const Zone& zone = g_zones[current - 1];
  if (seconds >= zone.next.load(std::memory_order_relaxed))
    return zone.afterNext.load(std::memory_order_relaxed);
  if (seconds < zone.previous.load(std::memory_order_relaxed))
    return zone.beforePrevious.load(std::memory_order_relaxed);
  return zone.offset.load(std::memory_order_relaxed);
}

Civil localTime(std::int64_t seconds) { return civilFromSeconds(seconds + utcOffset(seconds)); }

}  // namespace os
}  // namespace plwrt
