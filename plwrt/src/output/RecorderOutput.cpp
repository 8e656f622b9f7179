// RecorderOutput.cpp - the records the file does not take into the
// journal's recorder.
#include "output/RecorderOutput.h"

#include <climits>

namespace plwrt {

LevelRange RecorderOutput::levels(const Thresholds& thresholds) const {
  const LevelRange file = file_.levels(thresholds);
  LevelRange range = LevelRange::upTo(level_);
  LevelRange inside = LevelRange::none();
  if (file.low <= file.high) {
    if (file.low == INT_MIN)
      range.low = file.high == INT_MAX ? INT_MAX : file.high + 1;
    else
      inside = file;
  }
  if (range.low > range.high) range = LevelRange::none();
  fileLow_.store(inside.low, std::memory_order_relaxed);
  fileHigh_.store(inside.high, std::memory_order_relaxed);
  return range;
}

Result RecorderOutput::offer(OfferedLine& line) {
  if (fileLow_.load(std::memory_order_relaxed) <= line.level &&
      line.level <= fileHigh_.load(std::memory_order_relaxed))
    return kOk;  // the file writes it
  file_.record(line);
  return kOk;
}

}  // namespace plwrt
