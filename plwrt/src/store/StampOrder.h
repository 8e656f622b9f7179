// StampOrder.h - the order of the stamps in a trace file: they never go
// backwards, but for a step of the system's clock back (by
// os::kClockStepMicros or more), which the file marks with one line,
// "plwrt: the clock went back by S s", and which its stamps then follow, so
// that they never go backwards on either side of the mark. A step forward
// is followed as it comes.
#ifndef PLWRT_STAMP_ORDER_H
#define PLWRT_STAMP_ORDER_H

#include <cstddef>
#include <cstdint>

#include "os/Os.h"

namespace plwrt {

// The stamp a line stamped `stamp` gets after a line stamped `last`: `last`
// for a stamp a hair behind it (lifted), else `stamp`. `back` receives the
// microseconds the clock went back by when the line is the first after a
// step back (its mark comes first), else 0.
inline std::uint64_t stampAfter(std::uint64_t last, std::uint64_t stamp, std::uint64_t& back) {
  back = 0;
  if (stamp >= last) return stamp;
  if (stamp + os::kClockStepMicros > last) return last;
  back = last - stamp;
  return stamp;
}

// Writes "plwrt: the clock went back by S s" (S in seconds, to the
// millisecond) at `out`, which holds 64 bytes; returns its length.
// Allocates nothing.
inline std::size_t clockStepText(char* out, std::uint64_t backMicros) {
  static const char kHead[] = "plwrt: the clock went back by ";
  std::size_t n = 0;
  for (const char* c = kHead; *c; ++c) out[n++] = *c;
  const std::uint64_t millis = (backMicros + 500) / 1000;
  char digits[24];
  std::size_t count = 0;
  std::uint64_t whole = millis / 1000;
  do {
    digits[count++] = static_cast<char>('0' + whole % 10);
    whole /= 10;
  } while (whole != 0);
  while (count > 0) out[n++] = digits[--count];
  out[n++] = '.';
  out[n++] = static_cast<char>('0' + millis / 100 % 10);
  out[n++] = static_cast<char>('0' + millis / 10 % 10);
  out[n++] = static_cast<char>('0' + millis % 10);
  out[n++] = ' ';
  out[n++] = 's';
  return n;
}

}  // namespace plwrt

#endif  // PLWRT_STAMP_ORDER_H
