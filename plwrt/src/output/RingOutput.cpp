// RingOutput.cpp - a trace's lines into its shared-memory ring.
#include "output/RingOutput.h"

#include <cstring>

#include "env/Reporter.h"
#include "output/LineFormat.h"
#include "ring/RingLayout.h"

namespace plwrt {

static_assert(kLongestPrefix < ring::kSlotTextBytes, "a ring slot holds every prefix");

Result RingOutput::create(const std::string& name, std::uint32_t kib) {
  name_ = name;
  kib_ = kib;
  return kib == 0 ? kOk : ring_.create(name, kib);
}

LevelRange RingOutput::levels(const Thresholds& t) const {
  if (kib_ == 0) return LevelRange::none();
  return LevelRange::upTo(t.shmThreshold < t.logLevel ? t.shmThreshold : t.logLevel);
}

Result RingOutput::offer(OfferedLine& line) {
  if (!ring_.active()) return kOk;
  if (ring_.cut()) return cutShort(line);
  // The ring keeps a slot's text of each line: only those bytes are built.
  char text[ring::kSlotTextBytes];
  const std::uint64_t stamp = line.takeStampOnce();
  const unsigned form = lineprefix::writeForm();
  const std::size_t prefix = prefixLength(line.thread, line.level, form);
  const std::size_t room = sizeof text - prefix;
  const std::size_t kept = line.length < room ? line.length : room;
  if (kept < line.length) cutOff_.fetch_add(1, std::memory_order_relaxed);
  char* at = writePrefix(text, line.thread, stamp, line.level, form);
  std::memcpy(at, line.text, kept);
  ring_.write(text, prefix + kept);
  return kOk;
}

Result RingOutput::cutShort(OfferedLine& line) {
  ring_.countDroppedSinceCut();
  // Said once, by a put that may allocate (not a signal handler's): that
  // put returns the ring's error.
  if (line.interrupted || reported_.exchange(true, std::memory_order_relaxed)) return kOk;
  try {
    report(name_, "ring",
           "its shared-memory ring was cut short by another process: the trace goes on without "
           "it");
  } catch (...) {
    // Out of memory: the put's code still tells.
  }
  return PLWR_E_RING;
}

Result RingOutput::close() {
  ring_.remove();
  return kOk;
}

bool RingOutput::exitFlush() {
  // Readers that have it open keep it; the name goes with the process.
  ring_.unpublish();
  return true;
}

void RingOutput::forkedChild() { ring_.detach(); }

Result RingOutput::reopenInChild() {
  reported_.store(false, std::memory_order_relaxed);
  if (kib_ > 0) ring_.create(name_, kib_);
  return kOk;
}

}  // namespace plwrt
