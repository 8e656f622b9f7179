// Names.cpp - trace names and the names of trace files.
#include "format/Names.h"

#include <cstring>

namespace plwrt {

namespace {

bool nameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

bool digits(const std::string& s, std::size_t from, std::size_t to) {
  // An empty range is not a number, so two '_' in a row are no valid field.
  if (from >= to) return false;
  for (std::size_t i = from; i < to; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// The digits [from, to) of `s` as a number; UINT64_MAX when too large, which
// only needs to compare as very large.
std::uint64_t decimal(const std::string& s, std::size_t from, std::size_t to) {
  std::uint64_t value = 0;
  for (std::size_t i = from; i < to; ++i) {
    const std::uint64_t digit = static_cast<std::uint64_t>(s[i] - '0');
    // Tests before multiplying. At 1844674407370955161 a next digit 5 still fits and gives
    // UINT64_MAX itself; a 6 would overflow and returns the same value.
    if (value > (UINT64_MAX - digit) / 10) return UINT64_MAX;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

bool validTraceName(const char* name) {
  if (!name) return false;
  std::size_t length = 0;
  for (; name[length] != '\0'; ++length) {
    // Reaching index 64 without the terminator means a 65th character, so the scan of an overlong
    // name ends there.
    if (length == 64 || !nameChar(name[length])) return false;
  }
  if (length == 0) return false;
  // Both pass the character check but mean folders in a path.
  return std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

namespace {

// `value` in decimal, at least `width` digits.
char* putDecimal(char* out, std::uint64_t value, int width) {
  char digits[24];
  int n = 0;
  // Runs at least once, so 0 gives "0", and goes on with zeros until `width` is reached: 1 in
  // width 6 gives "000001". A longer value is not cut.
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 || n < width);
  while (n > 0) *out++ = digits[--n];
  return out;
}

// A calendar field cut to `width` digits, as the name has room for them.
char* putField(char* out, int value, int width, unsigned modulus) {
  // A negative value wraps to a large unsigned one, and the modulo still brings it within `width`
  // digits, so the name cannot outgrow its buffer.
  return putDecimal(out, static_cast<unsigned>(value) % modulus, width);
}

}  // namespace

void traceFileNameInto(char* out, const std::string& traceName, const Civil& start,
                       std::uint64_t pid, std::uint32_t sequence) {
  // Cut to the 64 characters that kTraceFileNameBytes counts on; validTraceName allows no more.
  const std::size_t length = traceName.size() < 64 ? traceName.size() : 64;
  std::memcpy(out, traceName.data(), length);
  char* at = out + length;
  *at++ = '_';
  at = putField(at, start.year, 4, 10000);
  at = putField(at, start.month, 2, 100);
  at = putField(at, start.day, 2, 100);
  *at++ = '-';
  at = putField(at, start.hour, 2, 100);
  at = putField(at, start.minute, 2, 100);
  at = putField(at, start.second, 2, 100);
  *at++ = '_';
  at = putDecimal(at, pid, 1);
  *at++ = '_';
  at = putDecimal(at, sequence, 6);
  // Five bytes: the suffix and its terminator, which traceFileName needs to build its string.
  std::memcpy(at, ".log", 5);
}

std::string traceFileName(const std::string& traceName, const Civil& start, std::uint64_t pid,
                          std::uint32_t sequence) {
  char name[kTraceFileNameBytes];
  traceFileNameInto(name, traceName, start, pid, sequence);
  return name;
}

// Works from the right because the trace name may itself contain '_'. `out` is written only after
// every check has passed. In "a_20240131-235959_42_000001.log", end is 27, seqSep 20, pidSep 17
// and timeSep 1.
bool parseTraceFileName(const std::string& fileName, TraceFileName& out) {
  static const std::string suffix = ".log";
  if (fileName.size() <= suffix.size() ||
      fileName.compare(fileName.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  const std::size_t end = fileName.size() - suffix.size();
  // sequence: six or more digits
  const std::size_t seqSep = fileName.rfind('_', end - 1);
  // A '_' directly before the suffix leaves no digits and fails the length check.
  if (seqSep == std::string::npos || end - seqSep - 1 < 6 || !digits(fileName, seqSep + 1, end))
    return false;
  // pid: decimal without leading zeros
  if (seqSep == 0) return false;
  const std::size_t pidSep = fileName.rfind('_', seqSep - 1);
  if (pidSep == std::string::npos || !digits(fileName, pidSep + 1, seqSep)) return false;
  // Refuses a pid of 0 as well as leading zeros. Twenty digits is the longest 64-bit number; a
  // larger one of that length becomes UINT64_MAX in decimal().
  if (fileName[pidSep + 1] == '0' || seqSep - pidSep - 1 > 20) return false;
  // start: YYYYMMDD-HHMMSS
  if (pidSep < 16) return false;
  // The start field is 15 characters and its '_' one more, so its place follows from pidSep; the
  // check above keeps the subtraction from wrapping.
  const std::size_t timeSep = pidSep - 16;
  if (fileName[timeSep] != '_' || fileName[timeSep + 9] != '-') return false;
  if (!digits(fileName, timeSep + 1, timeSep + 9) || !digits(fileName, timeSep + 10, pidSep))
    return false;
  // With timeSep 0 the trace name is empty and the file name still parses.
  out.traceName = fileName.substr(0, timeSep);
  out.start = fileName.substr(timeSep + 1, 15);
  out.pid = decimal(fileName, pidSep + 1, seqSep);
  out.sequence = decimal(fileName, seqSep + 1, end);
  return true;
}

bool isTraceFile(const std::string& traceName, const std::string& fileName) {
  TraceFileName parsed;
  return parseTraceFileName(fileName, parsed) && parsed.traceName == traceName;
}

}  // namespace plwrt
