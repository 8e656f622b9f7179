// Rotation.h - the rule that tells whether a trace's next line starts its
// next file: by size (the trace's file limit, capped by the process's
// file-size limit) and by the clock (PLWRT_ROTATE), whichever comes first.
// The writer asks it once for every line it places (TraceFile::
// startsNewFile), the lines of a batch, a loss line and a line written
// directly alike, so that a rule added here holds for all of them.
//
// By the clock, each line's own stamp decides, in the zone the stamps are
// written in (local time or UTC): the file's next boundary is computed from
// the first line that reaches the rule, and again from the line that
// crosses it. So a clock stepped back rotates no second time for the same
// boundary, one stepped forward rotates once, and a boundary that no line
// crosses makes no empty file.
#ifndef PLWRT_ROTATION_H
#define PLWRT_ROTATION_H

#include <cstdint>

#include "env/TimeRule.h"

namespace plwrt {

class Rotation {
 public:
  // A rule that never starts a new file.
  Rotation() = default;
  // A file takes lines up to `sizeLimit` bytes (0 = no limit), and a new
  // one starts at each boundary of `time`.
  explicit Rotation(std::uint64_t sizeLimit, TimeRule time = TimeRule())
      : sizeLimit_(sizeLimit), time_(time) {}

  // True when a line of `lineBytes` bytes stamped `stamp` (microseconds
  // since 1970 UTC), placed after `fileBytes` bytes of the current file
  // (written or batched for it), starts the next file. The first line of a
  // file never does: a line longer than the limit gets a file of its own.
  // `boundary` is the trace's next time boundary (microseconds since 1970
  // UTC, 0 = not known yet), kept by the caller and moved on here; `utc`:
  // the stamps are written in UTC, else in local time.
  bool startsNewFile(std::uint64_t fileBytes, std::uint64_t lineBytes, std::uint64_t stamp,
                     bool utc, std::uint64_t& boundary) const;
  // The first boundary of the time rule after `stamp`; 0 without one.
  std::uint64_t boundaryAfter(std::uint64_t stamp, bool utc) const;

  std::uint64_t sizeLimit() const { return sizeLimit_; }
  TimeRule time() const { return time_; }

 private:
  std::uint64_t sizeLimit_ = 0;
  TimeRule time_;
};

}  // namespace plwrt

#endif  // PLWRT_ROTATION_H
