// LinePrefix.h - the prefix of a trace line, written and read here:
//     "<YYYY-MM-DD HH:MM:SS>.<micros><zone> <pid> <tid> <level> <text>\n"
// date and time, six digits of microseconds, the zone, the process and
// thread ids and the level in decimal (the level may be negative), one
// blank after each field. The time takes one of four forms (PLWRT_TIME,
// PLWRT_TIME_FORMAT), and each line carries its own, so that a file whose
// lines were written by processes of other settings reads back whole:
//     classic local  2027-01-04 16:13:38.267657        (no zone: local time)
//     classic UTC    2027-01-04 15:13:38.267657Z
//     ISO local      2027-01-04T16:13:38.267657+01:00
//     ISO UTC        2027-01-04T15:13:38.267657Z
// The runtime's put path (output/LineFormat.h) and the writer
// (store/PrefixWriter.h) write the fields after the date by these offsets;
// plwrt-export reads lines back. No dependency on the platform.
#ifndef PLWRT_LINE_PREFIX_H
#define PLWRT_LINE_PREFIX_H

#include <cstddef>
#include <cstdint>

#include "format/Civil.h"

namespace plwrt {
namespace lineprefix {

constexpr std::size_t kDateTimeChars = 19;  // "YYYY-MM-DD HH:MM:SS"
constexpr std::size_t kMicrosAt = 20;       // after the '.'
constexpr std::size_t kZoneAt = 26;         // after the micros
constexpr std::size_t kIdsAt = 27;          // after the micros' blank, without a zone
constexpr std::size_t kLongestZone = 6;     // "+hh:mm"

// The forms of a line's time: bit kUtc writes UTC with a "Z", bit kIso the
// ISO 8601 shape ('T' between date and time, a local time's offset).
enum TimeForm : unsigned { kClassicLocal = 0, kUtc = 1, kIso = 2 };
constexpr unsigned kLastForm = kUtc | kIso;
// Characters of the zone text of `form`: none, "Z" or "+hh:mm".
inline std::size_t zoneLength(unsigned form) {
  return (form & kUtc) != 0 ? 1 : (form & kIso) != 0 ? kLongestZone : 0;
}
// Where the ids begin in a line of `form`.
inline std::size_t idsAt(unsigned form) { return kIdsAt + zoneLength(form); }

// The form this process writes: classic local until the environment sets
// another at a start (env/Environment.h). One relaxed load; a line reads it
// once and formats by what it read.
unsigned writeForm();
void setWriteForm(unsigned form);

// Writes the 19 characters of the date and time of `second` (since 1970
// UTC) at `head` and its zone text (zoneLength(form) characters) at `zone`,
// in `form`; `offset` is the local time's offset from UTC in seconds east
// (unused by the UTC forms). An ISO offset is whole minutes: a local time of
// an offset with seconds is written at the offset cut to its minutes, so
// that the line still tells its instant.
void writeSecond(char* head, char* zone, std::int64_t second, std::int32_t offset, unsigned form);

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
  std::int64_t second = 0;  // of the date and time as written, counted as if UTC
  std::int64_t micros = 0;
  // The line names its zone ("Z" or an offset; not the classic local form):
  // the instant is `second` - `offset` UTC.
  bool zoned = false;
  std::int32_t offset = 0;  // seconds east of UTC, 0 for "Z"
  unsigned form = kClassicLocal;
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

// True when [begin, end) starts with a prefix of any of the forms; its
// fields into `out`.
bool parse(const char* begin, const char* end, Prefix& out, SecondCache& cache);

}  // namespace lineprefix
}  // namespace plwrt

#endif  // PLWRT_LINE_PREFIX_H
