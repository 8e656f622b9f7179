// LineFormat.cpp - the text of a trace line.
#include "core/LineFormat.h"

#include <cstring>

#include "format/LinePrefix.h"
#include "os/Os.h"

namespace plwrt {

namespace {

// The thread numbers handed out so far (they pick a thread's segment).
std::uint32_t nextSlot() {
  static std::uint32_t counter = 0;
  // Add-and-fetch returns the new value, so the first thread gets 1 and 0 stays free as the value
  // of a reset state. Relaxed order is enough, since only the numbers' distinctness matters.
  return __atomic_add_fetch(&counter, 1, __ATOMIC_RELAXED);
}

// Digits come out lowest first and are copied back in reverse. The do-while makes 0 give "0"; 24
// bytes hold the 20 digits of the largest 64-bit value. No terminator is written.
char* putNumber(char* out, std::uint64_t value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) *out++ = digits[--n];
  return out;
}

// Text of the levels 0..kLevels-1 (every level the formatters use), so that
// the common case copies instead of dividing.
constexpr int kLevels = 1024;
// Four bytes hold "1023" without a terminator, so a text is usable only together with its length.
// Raising kLevels above 10000 would overflow an entry.
struct LevelTable {
  char text[kLevels][4];
  unsigned char length[kLevels];
  LevelTable() {
    for (int i = 0; i < kLevels; ++i) {
      char* end = putNumber(text[i], static_cast<std::uint64_t>(i));
      length[i] = static_cast<unsigned char>(end - text[i]);
    }
  }
};
const LevelTable g_levels;

// Must count exactly what putLevel() writes, as prefixLength() and LinePrefix::length() rely on
// it: level -5 gives one digit plus the sign, 2.
std::size_t levelLength(int level) {
  if (level >= 0 && level < kLevels) return g_levels.length[level];
  char scratch[24];
  std::uint64_t magnitude =
      level < 0 ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(level)) : level;
  return static_cast<std::size_t>(putNumber(scratch, magnitude) - scratch) + (level < 0 ? 1 : 0);
}

char* putLevel(char* out, int level) {
  if (level >= 0 && level < kLevels) {
    std::memcpy(out, g_levels.text[level], g_levels.length[level]);
    return out + g_levels.length[level];
  }
  if (level < 0) {
    *out++ = '-';
    // Widened before the negation, because the lowest int has no positive counterpart in 32 bits.
    return putNumber(out, static_cast<std::uint64_t>(-static_cast<std::int64_t>(level)));
  }
  return putNumber(out, static_cast<std::uint64_t>(level));
}

// Renders both ids once per thread, each with its trailing space, so a line copies them in one go:
// pid 812 and thread 90 give "812 90 ", idsLength 7.
void fillIds(ThreadState& state, std::uint64_t pid) {
  char* at = putNumber(state.ids, pid);
  *at++ = ' ';
  state.tid = os::threadId();
  at = putNumber(at, state.tid);
  *at++ = ' ';
  state.idsLength = static_cast<std::uint32_t>(at - state.ids);
  state.pid = pid;
}

std::size_t numberLength(std::uint64_t value) {
  std::size_t n = 1;
  while (value >= 10) {
    value /= 10;
    ++n;
  }
  return n;
}

// Fixed width, padded with zeros on the left: 42 at width 6 gives "000042". Digits beyond the
// width are dropped.
void putDigits(char* out, unsigned value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

}  // namespace

void LinePrefix::setPid(std::uint64_t pid) {
  pid_ = pid;
  pidLength_ = static_cast<std::uint32_t>(putNumber(pidText_, pid) - pidText_);
  // No stamp yields second -1, so the next write() renders the date text anew.
  second_ = -1;
}

// Pid 812, thread 90 and level 30 give 27 + 3 + 1 + 2 + 1 + 2 + 1 = 37, the bytes write() fills.
std::size_t LinePrefix::length(std::uint64_t tid, int level) const {
  // "YYYY-MM-DD HH:MM:SS" "." micros " " pid " " tid " " level " "
  return 27 + pidLength_ + 1 + numberLength(tid) + 1 + levelLength(level) + 1;
}

// Renews the cached date text without a lock, so calls on one object must not overlap.
char* LinePrefix::write(char* out, std::uint64_t stamp, std::uint64_t tid, int level) {
  const std::int64_t second = static_cast<std::int64_t>(stamp / 1000000u);
  if (second != second_) {
    lineprefix::writeDateTime(date_, os::localTime(second));
    second_ = second;
  }
  std::memcpy(out, date_, 19);
  out[19] = '.';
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

thread_local ThreadState t_threadState PLWRT_TLS = {0, -1, 0, 0, 0, false, false, {0}, {0}, 0};

void initThreadState(ThreadState& state) {
  state.slot = nextSlot();
  fillIds(state, os::processId());
}

// The ids text stays stale until initThreadState() fills it again.
void resetThreadState() {
  t_threadState.slot = 0;
  t_threadState.second = -1;
  t_threadState.lastStamp = 0;
  t_threadState.inPut = false;
  t_threadState.nested = false;
}

// Stamps of a thread never run backwards, even when the clock is set back: with lastStamp 500,
// clock 400 and floor 450 the result is 500.
std::uint64_t takeStamp(ThreadState& thread, std::uint64_t floor) {
  const os::Clock clock = os::now();
  std::uint64_t stamp = static_cast<std::uint64_t>(clock.seconds) * 1000000u +
                        static_cast<std::uint64_t>(clock.micros);
  if (stamp < thread.lastStamp) stamp = thread.lastStamp;
  if (stamp < floor) stamp = floor;
  thread.lastStamp = stamp;
  return stamp;
}

// idsLength already includes the space before the level, so only the last space is added.
std::size_t prefixLength(const ThreadState& thread, int level) {
  // "YYYY-MM-DD HH:MM:SS" "." micros " " ids level " "
  return lineprefix::kIdsAt + thread.idsLength + levelLength(level) + 1;
}

char* writePrefix(char* out, ThreadState& thread, std::uint64_t stamp, int level) {
  const std::int64_t second = static_cast<std::int64_t>(stamp / 1000000u);
  using lineprefix::kDateTimeChars;
  using lineprefix::kIdsAt;
  using lineprefix::kMicrosAt;
  if (thread.nested) {
    // A signal handler's put: the interrupted put may be in the middle of
    // reading or renewing the thread's date text, which stays its own.
    lineprefix::writeDateTime(out, os::localTime(second));
  } else {
    if (second != thread.second) {
      lineprefix::writeDateTime(thread.date, os::localTime(second));
      thread.second = second;
    }
    std::memcpy(out, thread.date, kDateTimeChars);
  }
  out[kDateTimeChars] = '.';
  std::uint32_t m = static_cast<std::uint32_t>(stamp % 1000000u);
  // The test compares before it decrements, so the unsigned index runs from the last micros digit
  // down to kMicrosAt without wrapping.
  for (std::size_t i = kMicrosAt + 6; i-- > kMicrosAt;) {
    out[i] = static_cast<char>('0' + m % 10);
    m /= 10;
  }
  out[kIdsAt - 1] = ' ';
  std::memcpy(out + kIdsAt, thread.ids, thread.idsLength);
  char* at = putLevel(out + kIdsAt + thread.idsLength, level);
  *at++ = ' ';
  return at;
}

// Fills prefixLength() + textLength + 1 bytes, which `out` must have room for; the line ends in a
// newline, without a terminator.
void writeLine(char* out, ThreadState& thread, std::uint64_t stamp, int level, const char* text,
               std::size_t textLength) {
  char* at = writePrefix(out, thread, stamp, level);
  std::memcpy(at, text, textLength);
  at[textLength] = '\n';
}

}  // namespace plwrt
