// Rotation.cpp - when a line starts a trace's next file.
#include "store/Rotation.h"

#include "os/Os.h"

namespace plwrt {

namespace {

constexpr std::int64_t kDay = 86400;

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  return a >= 0 ? a / b : -((-a + b - 1) / b);
}

}  // namespace

std::uint64_t Rotation::boundaryAfter(std::uint64_t stamp, bool utc) const {
  if (time_.kind == TimeRule::kNone) return 0;
  // In the civil time the lines are written in: local seconds, as if UTC.
  const std::int64_t seconds = static_cast<std::int64_t>(stamp / 1000000u);
  const std::int32_t offset = utc ? 0 : os::utcOffset(seconds);
  const std::int64_t civil = seconds + offset;
  const std::int64_t midnight = floorDiv(civil, kDay) * kDay;
  std::int64_t next = 0;
  if (time_.kind == TimeRule::kEvery) {
    const std::int64_t every = static_cast<std::int64_t>(time_.minutes) * 60;
    next = midnight + ((civil - midnight) / every + 1) * every;
    if (next > midnight + kDay) next = midnight + kDay;
  } else {
    next = midnight + static_cast<std::int64_t>(time_.minutes) * 60;
    if (next <= civil) next += kDay;
  }
  // Back to UTC with the offset in force at the boundary (a change of the
  // zone's offset may lie in between).
  std::int64_t at = next - offset;
  if (!utc) at = next - os::utcOffset(at);
  if (at <= seconds) at = seconds + 1;
  return static_cast<std::uint64_t>(at) * 1000000u;
}

bool Rotation::startsNewFile(std::uint64_t fileBytes, std::uint64_t lineBytes, std::uint64_t stamp,
                             bool utc, std::uint64_t& boundary) const {
  const bool bySize = sizeLimit_ != 0 && fileBytes != 0 && fileBytes + lineBytes > sizeLimit_;
  if (time_.kind == TimeRule::kNone) return bySize;
  if (boundary == 0) {
    boundary = boundaryAfter(stamp, utc);
    return bySize;
  }
  if (stamp < boundary) return bySize;
  boundary = boundaryAfter(stamp, utc);
  return fileBytes != 0;
}

}  // namespace plwrt
