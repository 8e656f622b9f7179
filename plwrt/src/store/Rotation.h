// Rotation.h - the rule that tells whether a trace's next line starts its
// next file. The writer asks it once for every line it places (TraceFile::
// startsNewFile), the lines of a batch, a loss line and a line written
// directly alike, so that a rule added here holds for all of them.
#ifndef PLWRT_ROTATION_H
#define PLWRT_ROTATION_H

#include <cstdint>

namespace plwrt {

class Rotation {
 public:
  // A rule that never starts a new file.
  Rotation() = default;
  // A file takes lines up to `sizeLimit` bytes (0 = no limit).
  explicit Rotation(std::uint64_t sizeLimit) : sizeLimit_(sizeLimit) {}

  // True when a line of `lineBytes` bytes, placed after `fileBytes` bytes of
  // the current file (written or batched for it), starts the next file. The
  // first line of a file never does: a line longer than the limit gets a
  // file of its own.
  bool startsNewFile(std::uint64_t fileBytes, std::uint64_t lineBytes) const;

  std::uint64_t sizeLimit() const { return sizeLimit_; }

 private:
  std::uint64_t sizeLimit_ = 0;
};

}  // namespace plwrt

#endif  // PLWRT_ROTATION_H
