// ConsoleOutput.cpp - accepted lines on standard error, whole, coloured on a
// terminal, never waited for.
#include "output/ConsoleOutput.h"

#include <cstring>

#include "env/Reporter.h"
#include "format/LinePrefix.h"
#include "os/Os.h"

namespace plwrt {

namespace {

// The README's table of levels: 1 to 10 error (red), 11 to 20 warning
// (yellow), 1000 and above debug (dim); 0 and below and 21 to 999 info,
// which keeps the terminal's colour.
const char* colourOf(int level) {
  if (level >= 1 && level <= 10) return "\x1b[31m";
  if (level >= 11 && level <= 20) return "\x1b[33m";
  if (level >= 1000) return "\x1b[2m";
  return "";
}
constexpr char kReset[] = "\x1b[0m";
constexpr char kCut[] = " [cut: the whole line is in the file]";

static_assert(kLongestPrefix + sizeof kCut + 16 < os::kConsoleLine,
              "a console line holds every prefix");

}  // namespace

LevelRange ConsoleOutput::levels(const Thresholds& t) const {
  return LevelRange::upTo(level_ < t.logLevel ? level_ : t.logLevel);
}

namespace {

bool shownEscaped(unsigned char c) {
  return (c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7f;
}

// Copies `text` to `at` with its control bytes as \xHH, up to `limit`;
// returns the end, and in `whole` whether all of it fit.
char* copyEscaped(char* at, const char* limit, const char* text, std::size_t length, bool& whole) {
  static const char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool escaped = shownEscaped(c);
    if (at + (escaped ? 4 : 1) > limit) {
      whole = false;
      return at;
    }
    if (escaped) {
      at[0] = '\\';
      at[1] = 'x';
      at[2] = kHex[c >> 4];
      at[3] = kHex[c & 15];
      at += 4;
    } else {
      *at++ = static_cast<char>(c);
    }
  }
  whole = true;
  return at;
}

}  // namespace

std::size_t ConsoleOutput::format(char* out, OfferedLine& line, std::uint64_t stamp, bool colour,
                                  bool escape) {
  const char* start = colour ? colourOf(line.level) : "";
  const std::size_t startLength = std::strlen(start);
  const std::size_t endLength = startLength != 0 ? sizeof kReset - 1 : 0;
  const unsigned form = lineprefix::writeForm();
  char* at = out;
  std::memcpy(at, start, startLength);
  at = writePrefix(at + startLength, line.thread, stamp, line.level, form);
  const std::size_t used = static_cast<std::size_t>(at - out);
  const std::size_t room = os::kConsoleLine - used - endLength - 1;
  if (escape) {
    bool whole = false;
    char* end = copyEscaped(at, at + room, line.text, line.length, whole);
    if (!whole) {
      end = copyEscaped(at, at + room - (sizeof kCut - 1), line.text, line.length, whole);
      std::memcpy(end, kCut, sizeof kCut - 1);
      end += sizeof kCut - 1;
    }
    at = end;
  } else if (line.length <= room) {
    std::memcpy(at, line.text, line.length);
    at += line.length;
  } else {
    // One write keeps a line whole only up to kConsoleLine bytes.
    const std::size_t kept = room - (sizeof kCut - 1);
    std::memcpy(at, line.text, kept);
    std::memcpy(at + kept, kCut, sizeof kCut - 1);
    at += room;
  }
  std::memcpy(at, kReset, endLength);
  at += endLength;
  *at++ = '\n';
  return static_cast<std::size_t>(at - out);
}

Result ConsoleOutput::offer(OfferedLine& line) {
  const std::uint64_t stamp = line.takeStampOnce();
  // Once stderr had no room, the lines of the next millisecond are dropped
  // without a try: a reader that stopped costs the puts no system call each.
  if (stamp < retryAt_.load(std::memory_order_relaxed)) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return kOk;
  }
  char out[os::kConsoleLine];
  const std::size_t length = format(out, line, stamp, colour_, escape_);
  const os::ConsoleWrite written = os::writeConsole(out, length);
  if (written != os::ConsoleWrite::written) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    retryAt_.store(stamp + kRetryMicros, std::memory_order_relaxed);
  }
  return kOk;
}

Result ConsoleOutput::close() {
  const std::uint64_t lost = dropped();
  if (lost == 0) return kOk;
  try {
    report(name_, "console",
           std::to_string(lost) + " line" + (lost == 1 ? "" : "s") +
               " not shown on stderr, which had no room for them; the file has them");
  } catch (...) {
    // Out of memory: the count goes unsaid.
  }
  return kOk;
}

}  // namespace plwrt
