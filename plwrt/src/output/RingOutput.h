// RingOutput.h - a trace's output to its shared-memory ring (ring/Ring.h):
// each record it takes is stored as its whole line, prefix and all, cut to
// a slot's text, for plwrt-tail and other readers of live traces. A ring
// that another process cuts short ends there, with one report.
#ifndef PLWRT_RING_OUTPUT_H
#define PLWRT_RING_OUTPUT_H

#include <atomic>
#include <cstdint>
#include <string>

#include "Result.h"
#include "output/Output.h"
#include "ring/Ring.h"

namespace plwrt {

class RingOutput final : public Output {
 public:
  RingOutput() = default;
  ~RingOutput() = default;

  // Makes the ring of `kib` KiB (none when 0) for trace `name`.
  Result create(const std::string& name, std::uint32_t kib);
  bool active() const { return ring_.active(); }
  // Records kept cut to a slot's text so far.
  std::uint64_t cutOff() const { return cutOff_.load(std::memory_order_relaxed); }
  // Records dropped since another process cut the ring short.
  std::uint64_t droppedRingCut() const { return ring_.droppedSinceCut(); }

  // Up to the shared-memory threshold, when the trace has a ring (a
  // forked child's first put makes its own).
  LevelRange levels(const Thresholds& thresholds) const override;
  Result offer(OfferedLine& line) override;
  Result close() override;
  bool exitFlush() override;
  void forkedChild() override;
  Result reopenInChild() override;

 private:
  // A put after another process cut the ring short.
  Result cutShort(OfferedLine& line);

  RingWriter ring_;
  std::atomic<std::uint64_t> cutOff_{0};
  std::atomic<bool> reported_{false};  // the cut ring was reported
  std::string name_;
  std::uint32_t kib_ = 0;
};

}  // namespace plwrt

#endif  // PLWRT_RING_OUTPUT_H
