// LinePrefix.h - the prefix of a trace line, written and read here:
//     "<YYYY-MM-DD HH:MM:SS>.<micros> <pid> <tid> <level> <text>\n"
// local date and time, six digits of microseconds, the process and thread
// ids and the level in decimal (the level may be negative), one blank
// after each field. The runtime's put path (output/LineFormat.h) writes the
// fields after the date by these offsets; plwrt-export reads lines back.
// No dependency on the platform.
#ifndef PLWRT_LINE_PREFIX_H
#define PLWRT_LINE_PREFIX_H

#include <cstddef>
#include <cstdint>

#include "format/Civil.h"

namespace plwrt {
namespace lineprefix {

constexpr std::size_t kDateTimeChars = 19;  // "YYYY-MM-DD HH:MM:SS"
constexpr std::size_t kMicrosAt = 20;       // after the '.'
constexpr std::size_t kIdsAt = 27;          // after the micros' blank

// Decimal texts of the prefix's fields, written without the C library (a
// signal handler's or a crash handler's line builds them too).
// `value` in decimal at `out`; returns its end.
char* putNumber(char* out, std::uint64_t value);
// A level (which may be negative) in decimal at `out`; returns its end.
char* putLevel(char* out, int level);
std::size_t levelLength(int level);
// `value` in exactly `width` digits, zeros in front.
void putDigits(char* out, unsigned value, int width);

// Writes the 19 characters of "YYYY-MM-DD HH:MM:SS" for `c` at `out` (no
// terminator); each field is cut to its width.
void writeDateTime(char* out, const Civil& c);

// The fields of a prefix as read.
struct Prefix {
  std::int64_t second = 0;  // of the local date and time, counted as if UTC
  std::int64_t micros = 0;
  std::uint64_t pid = 0;
  std::uint64_t tid = 0;
  int level = 0;
  std::size_t textAt = 0;  // offset of the text in its line
};

// The date and time text of the last second read and its value, so that the
// lines of one second convert their date once.
struct SecondCache {
  char text[kDateTimeChars] = {};
  std::int64_t second = 0;
  bool have = false;
};

// True when [begin, end) starts with a prefix; its fields into `out`.
bool parse(const char* begin, const char* end, Prefix& out, SecondCache& cache);

}  // namespace lineprefix
}  // namespace plwrt

#endif  // PLWRT_LINE_PREFIX_H
