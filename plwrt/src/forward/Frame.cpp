// Frame.cpp - the RFC 5424 frame encoder.
#include "forward/Frame.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#ifndef PLWRT_VERSION
#define PLWRT_VERSION "0"
#endif

namespace plwrt {

namespace {

void appendNumber(std::string& out, std::uint64_t value) {
  char digits[24];
  const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, static_cast<std::size_t>(end.ptr - digits));
}

void appendSigned(std::string& out, long long value) {
  if (value < 0) {
    out += '-';
    appendNumber(out, static_cast<std::uint64_t>(-(value + 1)) + 1);
  } else {
    appendNumber(out, static_cast<std::uint64_t>(value));
  }
}

void appendDigits(std::string& out, unsigned value, int width) {
  char digits[8];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits, static_cast<std::size_t>(width));
}

// A PARAM-VALUE: `"`, `\` and `]` get a backslash.
std::string escapeValue(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '"' || c == '\\' || c == ']') out += '\\';
    out += c;
  }
  return out;
}

// A header field: printable ASCII without spaces, at most `limit`
// characters; "-" (NILVALUE) when nothing is left.
std::string headerField(const std::string& value, std::size_t limit) {
  std::string out;
  for (char c : value) {
    if (out.size() == limit) break;
    out += (c > 32 && c < 127) ? c : '_';
  }
  return out.empty() ? "-" : out;
}

}  // namespace

int severityOf(int level) {
  if (level <= 0) return 5;
  if (level <= 10) return 3;
  if (level <= 20) return 4;
  if (level < 1000) return 6;
  return 7;
}

std::string formatOffset(int offsetMinutes) {
  std::string out(1, offsetMinutes < 0 ? '-' : '+');
  const unsigned minutes =
      static_cast<unsigned>(offsetMinutes < 0 ? -offsetMinutes : offsetMinutes);
  appendDigits(out, (minutes / 60) % 100, 2);
  out += ':';
  appendDigits(out, minutes % 60, 2);
  return out;
}

int utcOffsetMinutes(std::int64_t seconds, const os::Civil& local) {
  const std::int64_t localSeconds = daysFromCivil(local.year, static_cast<unsigned>(local.month),
                                                  static_cast<unsigned>(local.day)) *
                                        86400 +
                                    local.hour * 3600 + local.minute * 60 + local.second;
  const std::int64_t minutes = (localSeconds - seconds) / 60;
  // Offsets lie within a day; anything else is a failed conversion.
  return minutes > -24 * 60 && minutes < 24 * 60 ? static_cast<int>(minutes) : 0;
}

FrameEncoder::FrameEncoder(const std::string& traceName, const std::string& hostName,
                           const std::string& sdid, int facility)
    : facility_(facility) {
  hostApp_ = " " + headerField(hostName, 255) + " " + headerField(traceName, 48) + " ";
  sdHead_ = " - [" + sdid + " name=\"" + escapeValue(traceName) + "\" tid=\"";
  sdTail_ = "\"][origin software=\"oxaplw\" swVersion=\"" + escapeValue(PLWRT_VERSION) + "\"] ";
  // "<191>1 " + stamp (32) + the parts + pid, tid, level, sequence (20 each)
  // + the fixed texts between them + "LEN " (at most 11).
  fixed_ = std::strlen("<191>1 ") + 32 + hostApp_.size() + sdHead_.size() + sdTail_.size() +
           std::strlen("\" level=\"\"][meta sequenceId=\"");
}

namespace {
// Decimal digits of `value`, in constant time (a put counts four numbers):
// from the bit length, log10(2) ~ 1233 / 4096, corrected by one power of 10.
std::size_t digitsOf(std::uint64_t value) {
  static const std::uint64_t powers[20] = {1ull,
                                           10ull,
                                           100ull,
                                           1000ull,
                                           10000ull,
                                           100000ull,
                                           1000000ull,
                                           10000000ull,
                                           100000000ull,
                                           1000000000ull,
                                           10000000000ull,
                                           100000000000ull,
                                           1000000000000ull,
                                           10000000000000ull,
                                           100000000000000ull,
                                           1000000000000000ull,
                                           10000000000000000ull,
                                           100000000000000000ull,
                                           1000000000000000000ull,
                                           10000000000000000000ull};
  const unsigned bits = 64u - static_cast<unsigned>(__builtin_clzll(value | 1));
  const unsigned guess = bits * 1233u >> 12;  // digits - 1, or one more
  // (value | 1) counts 0 as one digit and moves no value across a power of 10.
  return guess + 1 - ((value | 1) < powers[guess] ? 1 : 0);
}
}  // namespace

std::size_t FrameEncoder::frameBytes(std::uint64_t pid, std::uint64_t tid, int level,
                                     std::size_t textLength) const {
  const std::size_t levelDigits =
      level < 0 ? 1 + digitsOf(static_cast<std::uint64_t>(-(static_cast<long long>(level))))
                : digitsOf(static_cast<std::uint64_t>(level));
  // The sequence number takes at most 10 digits.
  const std::size_t message =
      fixed_ + digitsOf(pid) + digitsOf(tid) + levelDigits + 10 + textLength;
  return digitsOf(message) + 1 + message;
}

void FrameEncoder::append(const FrameRecord& r, std::string& scratch, std::string& out,
                          bool counted) const {
  std::string& m = scratch;
  m.clear();
  m += '<';
  appendNumber(m, static_cast<std::uint64_t>(facility_ * 8 + severityOf(r.level)));
  m += ">1 ";
  // "YYYY-MM-DDTHH:MM:SS.ffffff": each field cut to its width.
  const struct {
    int value;
    unsigned modulo;
    int width;
    char after;
  } stamp[] = {{r.local.year, 10000, 4, '-'}, {r.local.month, 100, 2, '-'},
               {r.local.day, 100, 2, 'T'},    {r.local.hour, 100, 2, ':'},
               {r.local.minute, 100, 2, ':'}, {r.local.second, 100, 2, '.'},
               {r.micros, 1000000, 6, 0}};
  for (const auto& field : stamp) {
    appendDigits(m, static_cast<unsigned>(field.value) % field.modulo, field.width);
    if (field.after) m += field.after;
  }
  m += formatOffset(r.offsetMinutes);
  m += hostApp_;
  appendNumber(m, r.pid);
  m += sdHead_;
  appendNumber(m, r.tid);
  m += "\" level=\"";
  appendSigned(m, r.level);
  m += "\"][meta sequenceId=\"";
  // sequenceId runs 1..2147483647 and then starts again at 1.
  appendNumber(m, (r.sequence - 1) % 2147483647u + 1);
  m += sdTail_;
  m.append(r.text, r.textLength);
  // The frame goes into `out` whole or not at all.
  std::string length;
  if (counted) {
    appendNumber(length, m.size());
    length += ' ';
  }
  out.reserve(out.size() + length.size() + m.size());
  out += length;
  out += m;
}

}  // namespace plwrt
