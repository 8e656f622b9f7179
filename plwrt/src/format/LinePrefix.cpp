// LinePrefix.cpp - the prefix of a trace line, written and read.
#include "format/LinePrefix.h"

#include <atomic>
#include <cstring>

namespace plwrt {
namespace lineprefix {

namespace {

// Text of the levels 0..kLevels-1 (every level the formatters use), so that
// the common case copies instead of dividing.
constexpr int kLevels = 1024;
// The longest entry, "1023", fills its four bytes with no terminator, so readers must take the
// size from `length`.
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

std::atomic<unsigned> g_writeForm{kClassicLocal};

}  // namespace

unsigned writeForm() { return g_writeForm.load(std::memory_order_relaxed); }
void setWriteForm(unsigned form) {
  // A form above kLastForm falls back to classic local, so the writers never load an unknown one.
  g_writeForm.store(form <= kLastForm ? form : kClassicLocal, std::memory_order_relaxed);
}

// Digits come out lowest first, so they are gathered in a buffer and copied backwards. The
// do-while makes 0 give "0". No terminator is written; the return value is the new end.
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

// Must agree with putLevel for every level, as it tells the characters that putLevel writes: -5
// gives one digit plus the sign, 2.
std::size_t levelLength(int level) {
  if (level >= 0 && level < kLevels) return g_levels.length[level];
  char scratch[24];
  // Widened to 64 bits before the negation, because the lowest int has no positive counterpart in
  // an int.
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
    return putNumber(out, static_cast<std::uint64_t>(-static_cast<std::int64_t>(level)));
  }
  return putNumber(out, static_cast<std::uint64_t>(level));
}

// Fills from the right, padding with zeros and dropping digits beyond `width`: with width 2, 7
// gives "07" and 123 gives "23".
void putDigits(char* out, unsigned value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Does no check of its own: parse calls it only on places already found to hold digits.
unsigned twoDigits(const char* p) {
  return static_cast<unsigned>(p[0] - '0') * 10 + static_cast<unsigned>(p[1] - '0');
}

// Reads the decimal at `p` up to `end`, stopping at a blank; false when
// there is none, it does not end with a blank, or it overflows.
bool readNumber(const char*& p, const char* end, std::uint64_t& value) {
  const char* start = p;
  value = 0;
  while (p < end && isDigit(*p)) {
    // Nineteen digits always fit in 64 bits, so a twentieth is refused before it could overflow.
    if (p - start >= 19) return false;
    value = value * 10 + static_cast<std::uint64_t>(*p - '0');
    ++p;
  }
  if (p == start || p == end || *p != ' ') return false;
  // Steps over the blank, so that the next call starts right at the next field.
  ++p;
  return true;
}

}  // namespace

void writeDateTime(char* out, const Civil& c) {
  // The remainders hold each field to its printed width, so the text stays 19 characters long.
  unsigned fields[6] = {
      static_cast<unsigned>(c.year) % 10000u, static_cast<unsigned>(c.month) % 100u,
      static_cast<unsigned>(c.day) % 100u,    static_cast<unsigned>(c.hour) % 100u,
      static_cast<unsigned>(c.minute) % 100u, static_cast<unsigned>(c.second) % 100u};
  for (int i = 3; i >= 0; --i) {
    out[i] = static_cast<char>('0' + fields[0] % 10);
    fields[0] /= 10;
  }
  static const char kSeparators[] = "-- ::";
  for (int f = 1; f < 6; ++f) {
    // Field f's separator stands at 1 + 3 * f: 4 before the month, 10 before the hour, 16 before
    // the second.
    char* at = out + 1 + 3 * f;
    at[0] = kSeparators[f - 1];
    at[1] = static_cast<char>('0' + fields[f] / 10);
    at[2] = static_cast<char>('0' + fields[f] % 10);
  }
}

// UTC is tested first, so a form with both bits ends in 'Z'. Classic local leaves `zone`
// untouched.
void writeSecond(char* head, char* zone, std::int64_t second, std::int32_t offset, unsigned form) {
  if ((form & kUtc) != 0) {
    writeDateTime(head, civilFromSeconds(second));
    zone[0] = 'Z';
  } else if ((form & kIso) != 0) {
    // The clock is shifted by the same whole minutes that the zone shows, so both name one
    // instant. An offset of 19800 gives 330 minutes, written "+05:30".
    const std::int32_t minutes = offset / 60;
    writeDateTime(head, civilFromSeconds(second + std::int64_t{minutes} * 60));
    const unsigned east = static_cast<unsigned>(minutes < 0 ? -minutes : minutes);
    zone[0] = minutes < 0 ? '-' : '+';
    putDigits(zone + 1, east / 60 % 100, 2);
    zone[3] = ':';
    putDigits(zone + 4, east % 60, 2);
  } else {
    writeDateTime(head, civilFromSeconds(second + offset));
  }
  // Comes last, since writeDateTime puts a blank at this place.
  if ((form & kIso) != 0) head[10] = 'T';
}

bool parse(const char* begin, const char* end, Prefix& out, SecondCache& cache) {
  // 26 characters of time and a blank, then at least six for the numbers, as in "1 1 0 ". This
  // also keeps the fixed places read below in bounds.
  if (end - begin < 27 + 6) return false;
  const char* p = begin;
  // The date, 'T' or a blank, the time and the micros.
  static const char kShape[] = "dddd-dd-dd dd:dd:dd.dddddd";
  const bool iso = p[10] == 'T';
  for (int i = 0; i < 26; ++i) {
    if (i == 10 && iso) continue;
    if (kShape[i] == 'd' ? !isDigit(p[i]) : p[i] != kShape[i]) return false;
  }
  // The zone: none (classic local), "Z", or an ISO line's "+hh:mm".
  std::size_t zone = 0;
  // From here on `out` is filled piece by piece, so its content counts only when the result is
  // true.
  out.zoned = false;
  out.offset = 0;
  if (p[26] == 'Z') {
    zone = 1;
    out.zoned = true;
    out.form = iso ? kIso | kUtc : kUtc;
  } else if (iso && (p[26] == '+' || p[26] == '-')) {
    if (end - begin < 33 + 6 || !isDigit(p[27]) || !isDigit(p[28]) || p[29] != ':' ||
        !isDigit(p[30]) || !isDigit(p[31]))
      return false;
    const unsigned hours = twoDigits(p + 27);
    const unsigned minutes = twoDigits(p + 30);
    if (hours > 23 || minutes > 59) return false;
    zone = kLongestZone;
    out.zoned = true;
    const std::int32_t east = static_cast<std::int32_t>(hours * 3600 + minutes * 60);
    out.offset = p[26] == '-' ? -east : east;
    out.form = kIso;
  } else if (iso) {
    return false;
  } else {
    out.form = kClassicLocal;
  }
  if (p[26 + zone] != ' ') return false;
  // Lines of the same second follow each other often, and a match skips the calendar arithmetic.
  // The zone is not part of the key: `second` is the clock as written, with `offset` still to be
  // taken into account by the caller.
  if (cache.have && std::memcmp(cache.text, p, kDateTimeChars) == 0) {
    out.second = cache.second;
  } else {
    const std::int64_t year = (p[0] - '0') * 1000 + (p[1] - '0') * 100 + twoDigits(p + 2);
    const std::int64_t days = daysFromCivil(year, twoDigits(p + 5), twoDigits(p + 8));
    out.second =
        days * 86400 + twoDigits(p + 11) * 3600 + twoDigits(p + 14) * 60 + twoDigits(p + 17);
    std::memcpy(cache.text, p, kDateTimeChars);
    cache.second = out.second;
    cache.have = true;
  }
  std::int64_t micros = 0;
  for (int i = 20; i < 26; ++i) micros = micros * 10 + (p[i] - '0');
  out.micros = micros;
  p += 27 + zone;
  if (!readNumber(p, end, out.pid) || !readNumber(p, end, out.tid)) return false;
  bool negative = false;
  if (p < end && *p == '-') {
    negative = true;
    ++p;
  }
  std::uint64_t level = 0;
  // The magnitude may reach 2147483648, which is valid only with a minus sign; the next test
  // refuses it without one.
  if (!readNumber(p, end, level) || level > 2147483648ull) return false;
  if (!negative && level > 2147483647ull) return false;
  out.level =
      negative ? static_cast<int>(-static_cast<std::int64_t>(level)) : static_cast<int>(level);
  // The blank after the level is already consumed, so a line with no text gives an offset equal to
  // its length.
  out.textAt = static_cast<std::size_t>(p - begin);
  return true;
}

}  // namespace lineprefix
}  // namespace plwrt
