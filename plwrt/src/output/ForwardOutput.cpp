// ForwardOutput.cpp - a trace's records queued for forwarding.
#include "output/ForwardOutput.h"

#include "output/Writer.h"

namespace plwrt {

LevelRange ForwardOutput::levels(const Thresholds& t) const {
  // The forwarder's own threshold is fixed when it is made.
  const int threshold = forwarder_->threshold();
  return LevelRange::upTo(threshold < t.logLevel ? threshold : t.logLevel);
}

Result ForwardOutput::offer(OfferedLine& line) {
  // With the stamp of the record's own line, queued without waiting. The
  // thread counts as in a put meanwhile (the trace marks it): a signal
  // handler's put that interrupts the offer (which may hold the queue's
  // lock) only tries that lock and allocates nothing.
  line.takeStampOnce();
  const std::uint64_t stamp = line.thread.lastStamp;
  os::Clock clock;
  clock.seconds = static_cast<std::int64_t>(stamp / 1000000u);
  clock.micros = static_cast<std::int32_t>(stamp % 1000000u);
  forwarder_->offer(clock, line.thread.pid, line.thread.tid, line.level, line.text, line.length,
                    !line.mayLock);
  return kOk;
}

// The sender's condition variable is in use meanwhile: a signal handler's
// put on this thread counts as nested and wakes no sender.
void ForwardOutput::beforeClose() {
  const HoldingLocks held;
  forwarder_->close();
}

void ForwardOutput::startExitDrain(std::int64_t now) {
  const HoldingLocks held;
  forwarder_->startExitDrain(now);
}

void ForwardOutput::beforeExitFlush() {
  const HoldingLocks held;
  forwarder_->exitDrain();
}

}  // namespace plwrt
