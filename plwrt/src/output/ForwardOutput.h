// ForwardOutput.h - a trace's output to a syslog engine (forward/Forward.h):
// each record it takes is queued, with its file line's stamp and ids, for
// the forwarder's sender thread, never waiting for it.
#ifndef PLWRT_FORWARD_OUTPUT_H
#define PLWRT_FORWARD_OUTPUT_H

#include <cstdint>
#include <memory>

#include "Result.h"
#include "forward/Forward.h"
#include "output/Output.h"

namespace plwrt {

class ForwardOutput final : public Output {
 public:
  explicit ForwardOutput(std::unique_ptr<Forwarder> forwarder) : forwarder_(std::move(forwarder)) {}
  ~ForwardOutput() = default;

  // Up to the forwarding spec's threshold.
  LevelRange levels(const Thresholds& thresholds) const override;
  Result offer(OfferedLine& line) override;
  // Both drain the queue for at most the flush bound, while the trace still
  // takes the sender's loss notice.
  void beforeClose() override;
  void startExitDrain(std::int64_t now) override;
  void beforeExitFlush() override;

 private:
  std::unique_ptr<Forwarder> forwarder_;
};

}  // namespace plwrt

#endif  // PLWRT_FORWARD_OUTPUT_H
