// Ring.h - the writing side of a trace's shared-memory ring (RingLayout.h).
//
// write() may be called from any number of threads at once: each takes its
// record number with one fetch_add and its slot with one compare-exchange of
// the slot's sequence word. Everything else belongs to the owner. A ring
// cut short by another process ends (cut()): its records from then on are
// dropped and counted (droppedSinceCut()).
#ifndef PLWRT_RING_H
#define PLWRT_RING_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "Result.h"
#include "os/Os.h"

namespace plwrt {

class RingWriter {
 public:
  RingWriter() = default;
  ~RingWriter() { remove(); }
  RingWriter(const RingWriter&) = delete;
  RingWriter& operator=(const RingWriter&) = delete;

  // Creates the ring of `kib` KiB for trace `traceName` of this process.
  // A ring must hold at least one slot (1 KiB does).
  Result create(const std::string& traceName, std::uint32_t kib);
  bool active() const { return region_.base != nullptr; }
  // True once another process cut the ring's object short: the ring takes
  // no more records (see os::guardShared).
  bool cut() const { return cut_.load(std::memory_order_acquire); }
  // A record left out because the ring is cut short, and their count.
  void countDroppedSinceCut() { droppedSinceCut_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t droppedSinceCut() const { return droppedSinceCut_.load(std::memory_order_relaxed); }
  // Stores a record; texts longer than a slot are cut.
  void write(const char* text, std::size_t length);
  // Takes the name away; readers that have the ring open keep it.
  void unpublish();
  // Unpublishes and unmaps.
  void remove();
  // In a forked child: unmaps, leaving the parent's ring to the parent.
  void detach();

 private:
  os::SharedRegion region_;
  std::size_t slotCount_ = 0;
  std::atomic<std::uint64_t> next_{0};
  // Records left out because their slot was being written by a writer a
  // lap ahead or behind.
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<bool> cut_{false};
  std::atomic<std::uint64_t> droppedSinceCut_{0};
};

}  // namespace plwrt

#endif  // PLWRT_RING_H
