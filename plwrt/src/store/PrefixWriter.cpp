// PrefixWriter.cpp - the writer's line prefix for a journal's records.
#include "store/PrefixWriter.h"

#include <cstring>

#include "format/LinePrefix.h"
#include "os/Os.h"

namespace plwrt {

using lineprefix::levelLength;
using lineprefix::numberLength;
using lineprefix::putDigits;
using lineprefix::putLevel;
using lineprefix::putNumber;

void PrefixWriter::setPid(std::uint64_t pid) {
  pid_ = pid;
  pidLength_ = static_cast<std::uint32_t>(putNumber(pidText_, pid) - pidText_);
  // No stamp divided by 1000000 gives -1, so the next write formats the date afresh.
  second_ = -1;
}

std::size_t PrefixWriter::length(std::uint64_t tid, int level) const {
  // "YYYY-MM-DD HH:MM:SS" "." micros " " pid " " tid " " level " "
  return 27 + pidLength_ + 1 + numberLength(tid) + 1 + levelLength(level) + 1;
}

// The caller provides length(tid, level) bytes at `out`; no terminating null is added. The cached
// date changes here, so concurrent calls on one object need outside locking.
char* PrefixWriter::write(char* out, std::uint64_t stamp, std::uint64_t tid, int level) {
  const std::int64_t second = static_cast<std::int64_t>(stamp / 1000000u);
  // Stamps within one second reuse the date text; a step backwards formats it again too.
  if (second != second_) {
    lineprefix::writeDateTime(date_, os::localTime(second));
    second_ = second;
  }
  std::memcpy(out, date_, 19);
  out[19] = '.';
  // Stamp 5000042 gives second 5 and digits 000042; the fixed width keeps the pid at offset 27.
  putDigits(out + 20, static_cast<unsigned>(stamp % 1000000u), 6);
  out[26] = ' ';
  std::memcpy(out + 27, pidText_, pidLength_);
  char* at = out + 27 + pidLength_;
  *at++ = ' ';
  at = putNumber(at, tid);
  *at++ = ' ';
  at = putLevel(at, level);
  *at++ = ' ';
  return at;
}

}  // namespace plwrt
