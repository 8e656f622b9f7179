// RecordText.h - builds each record's text and delivers it.
//
// All record operations of both formatters come through here. A `Sink` is a
// small value with `void put(int level, const char* text) const`, the single
// delivery call of one record. A `Table` is one of the two level-table types.
//
// The call, message, decimal and quoted-string layouts measure every piece
// first and then write each piece once at its final position: into a 1024-byte
// stack buffer when the text is shorter than 1024 characters, otherwise into a
// heap buffer of exactly length + 1 bytes. A failed heap allocation drops the
// record silently. The hex dump and the exception record are built in an
// OxaBtStringBuf, whose std::bad_alloc passes to the caller.
#ifndef OXAPLW_RECORDS_RECORD_TEXT_H
#define OXAPLW_RECORDS_RECORD_TEXT_H

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>

#include "OxaBtStringBuf.h"
#include "RecordKinds.h"

namespace oxaplw {

constexpr std::size_t kStackTextSize = 1024;
constexpr const char kNullText[] = "(null)";
constexpr std::size_t kNullTextLength = sizeof(kNullText) - 1;

// A text and its length, with null replaced by "(null)".
struct Piece {
  const char* text;
  std::size_t length;
};

inline Piece orNull(const char* text) noexcept {
  if (text == nullptr) return Piece{kNullText, kNullTextLength};
  return Piece{text, std::strlen(text)};
}

// Copies `size` bytes, Width <= size <= 2 * Width, from `from` to `to` as two
// possibly overlapping blocks of `Width` bytes; fixed-size copies compile to
// plain loads and stores.
template <std::size_t Width>
inline void copyTwoBlocks(char* to, const char* from, std::size_t size) noexcept {
  char head[Width];
  char tail[Width];
  std::memcpy(head, from, Width);
  std::memcpy(tail, from + size - Width, Width);
  std::memcpy(to, head, Width);
  std::memcpy(to + size - Width, tail, Width);
}

// Copies a piece of at most 32 bytes, the usual names, labels and numbers,
// inline rather than by a library call, which would cost more than the copy
// itself, and returns the position after it.
inline char* putShort(char* out, const char* text, std::size_t length) noexcept {
  if (length >= 16) {
    copyTwoBlocks<16>(out, text, length);
  } else if (length >= 8) {
    copyTwoBlocks<8>(out, text, length);
  } else if (length >= 4) {
    copyTwoBlocks<4>(out, text, length);
  } else if (length > 0) {
    out[0] = text[0];
    out[length / 2] = text[length / 2];
    out[length - 1] = text[length - 1];
  }
  return out + length;
}

// Copies a piece and returns the position after it.
inline char* put(char* out, const char* text, std::size_t length) noexcept {
  if (length > 32) {
    std::memcpy(out, text, length);
    return out + length;
  }
  return putShort(out, text, length);
}

inline char* put(char* out, Piece piece) noexcept { return put(out, piece.text, piece.length); }

inline char* put(char* out, char c) noexcept {
  *out = c;
  return out + 1;
}

// The number of characters of `text` before its first NUL, looking at no more
// than `size` of them. Short texts are scanned inline rather than by a library
// call.
inline std::size_t lengthToNul(const char* text, std::size_t size) noexcept {
  if (size <= 16) {
    std::size_t n = 0;
    while (n < size && text[n] != '\0') ++n;
    return n;
  }
  const void* nul = std::memchr(text, '\0', size);
  return nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - text) : size;
}

// Adds lengths, saturating so that an absurd total fails the allocation
// instead of wrapping around to a small buffer.
inline std::size_t addLength(std::size_t a, std::size_t b) noexcept {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max() / 2;
  return (a > kMax || b > kMax - a) ? kMax : a + b;
}

// The heap half of deliverComputed, for texts of 1024 characters or more;
// kept out of line so that the common stack path stays small and inlined.
template <class Sink, class Write>
[[gnu::noinline]] void deliverFromHeap(const Sink& sink, int level, std::size_t length,
                                       const Write& write) noexcept {
  std::unique_ptr<char[]> heap;
  try {
    heap.reset(new (std::nothrow) char[length + 1]);
  } catch (...) {
    return;  // A replaced operator new may throw even in its nothrow form.
  }
  if (!heap) return;
  write(heap.get());
  heap[length] = '\0';
  sink.put(level, heap.get());
}

// Runs `write(char* out)` into a buffer of `length` + 1 bytes chosen by the
// buffer policy, ends the text with a NUL and delivers it. `write` must write
// exactly `length` characters.
template <class Sink, class Write>
inline void deliverComputed(const Sink& sink, int level, std::size_t length,
                            const Write& write) noexcept {
  if (length >= kStackTextSize) {
    deliverFromHeap(sink, level, length, write);
    return;
  }
  char text[kStackTextSize];
  write(text);
  text[length] = '\0';
  sink.put(level, text);
}

// "<label> [<scope>::][<name>()]"; a null scope or name is left out together
// with its separator.
template <class Sink>
inline void writeCallRecord(const Sink& sink, Label label, const char* scope, const char* name,
                            int level) noexcept {
  const std::size_t scopeLength = scope ? std::strlen(scope) : 0;
  const std::size_t nameLength = name ? std::strlen(name) : 0;
  std::size_t length = label.length + 1;
  if (scope) length = addLength(length, addLength(scopeLength, 2));
  if (name) length = addLength(length, addLength(nameLength, 2));
  deliverComputed(sink, level, length, [&](char* out) {
    out = put(out, label.text, label.length);
    out = put(out, ' ');
    if (scope) {
      out = put(out, scope, scopeLength);
      out = put(out, "::", 2);
    }
    if (name) {
      out = put(out, name, nameLength);
      put(out, "()", 2);
    }
  });
}

// "<label> <text>", with a null text written as "(null)".
template <class Sink>
inline void writeMessageRecord(const Sink& sink, Label label, const char* text,
                               int level) noexcept {
  const Piece body = orNull(text);
  const std::size_t length = addLength(label.length + 1, body.length);
  deliverComputed(sink, level, length, [&](char* out) {
    out = put(out, label.text, label.length);
    out = put(out, ' ');
    put(out, body);
  });
}

// The label of every arg record, a constant where the record is built: the
// builders below copy it with fixed stores, also inside the out-of-line part
// of deliverComputed, which would otherwise read a captured length.
inline constexpr Label kArgLabel = recordLabel(kArg);

// "arg <name> <value>", the value already written as text of at most
// kValueTextSize characters (a number, a pointer, "inf"); a null name is
// written as "(null)".
constexpr std::size_t kValueTextSize = 48;

template <class Sink>
inline void writeValueArg(const Sink& sink, const char* name, const char* value,
                          std::size_t valueLength, int level) noexcept {
  const Piece label = orNull(name);
  const std::size_t length = addLength(kArgLabel.length + 2 + valueLength, label.length);
  deliverComputed(sink, level, length, [&](char* out) {
    out = put(out, kArgLabel.text, kArgLabel.length);
    out = put(out, ' ');
    out = put(out, label);
    out = put(out, ' ');
    put(out, value, valueLength);
  });
}

// "arg <name> <decimal>", with a null name written as "(null)".
template <class Sink, class Integer>
inline void writeDecimalArg(const Sink& sink, const char* name, Integer value, int level) noexcept {
  char digits[24];
  const std::to_chars_result number = std::to_chars(digits, digits + sizeof digits, value);
  writeValueArg(sink, name, digits, static_cast<std::size_t>(number.ptr - digits), level);
}

// The text of a double that is an integer below 2^53 in magnitude, or has at
// most six fraction digits and is below 2^31, as std::to_chars writes it; 0
// when the value is neither, or when its exponent form would be shorter. The
// common values of a trace (42.0, 0.5, 3.14159) are written here without the
// general shortest-digits search.
//
// m = value * 10^6, rounded, is the value's text with six fraction digits
// exactly when m / 10^6, one correctly rounded division, gives the value back;
// below 2^31 no other text of six fraction digits reads back to the same
// value, so m's trailing zeros, dropped, leave the fewest digits.
inline std::size_t shortDecimalText(char* out, double value) noexcept {
  constexpr double kExact = 9007199254740992.0;  // 2^53
  constexpr double kScaledBelow = 2147483648.0;  // 2^31
  constexpr double kScale = 1e6;
  if (!(value > -kExact && value < kExact) || value == 0) return 0;
  long long m = static_cast<long long>(value);
  std::size_t places = 0;
  if (static_cast<double>(m) != value) {
    if (!(value > -kScaledBelow && value < kScaledBelow)) return 0;
    const double scaled = value * kScale;
    m = static_cast<long long>(scaled < 0 ? scaled - 0.5 : scaled + 0.5);
    if (static_cast<double>(m) / kScale != value) return 0;
    places = 6;
    while (m % 10 == 0) {
      m /= 10;
      --places;
    }
  }
  char digits[20];
  const unsigned long long magnitude =
      m < 0 ? 0 - static_cast<unsigned long long>(m) : static_cast<unsigned long long>(m);
  const std::size_t n = static_cast<std::size_t>(
      std::to_chars(digits, digits + sizeof digits, magnitude).ptr - digits);
  // The exponent form: the significant digits, a point after the first of
  // several, "e", the exponent's sign and at least two of its digits (it is
  // at most 15 and at least -6 here).
  std::size_t significant = n;
  while (significant > 1 && digits[significant - 1] == '0') --significant;
  const std::size_t scientific = significant + (significant > 1 ? 1 : 0) + 4;
  const std::size_t fixed = places == 0 ? n : (n > places ? n + 1 : places + 2);
  if (scientific < fixed) return 0;
  char* p = out;
  if (m < 0) *p++ = '-';
  if (places == 0) {
    p = putShort(p, digits, n);
  } else if (n > places) {
    p = putShort(p, digits, n - places);
    *p++ = '.';
    p = putShort(p, digits + n - places, places);
  } else {
    *p++ = '0';
    *p++ = '.';
    for (std::size_t i = n; i < places; ++i) *p++ = '0';
    p = putShort(p, digits, n);
  }
  return static_cast<std::size_t>(p - out);
}

// The shortest text that reads back to `value` in its own type, "inf", "-inf"
// or "nan" (whatever the sign or payload of a NaN). std::to_chars writes the
// C locale's form: '.' as the decimal point, whatever the process's locale.
// An integral text of 2^53 or more is written with an exponent instead
// ("1.2345678901234568e+17"), so that no floating value reads as a 64-bit
// integer; that text reads back alike.
template <class Float>
inline std::size_t floatText(char* out, Float value) noexcept {
  if constexpr (std::is_same_v<Float, double>) {
    const std::size_t length = shortDecimalText(out, value);
    if (length != 0) return length;
  }
  if (value != value) {
    std::memcpy(out, "nan", 3);
    return 3;
  }
  char* const end = out + kValueTextSize;
  std::to_chars_result r = std::to_chars(out, end, value);
  constexpr Float kExact = static_cast<Float>(9007199254740992.0);  // 2^53
  if ((value >= kExact || value <= -kExact) && value - value == 0 &&
      std::memchr(out, 'e', static_cast<std::size_t>(r.ptr - out)) == nullptr &&
      std::memchr(out, '.', static_cast<std::size_t>(r.ptr - out)) == nullptr) {
    r = std::to_chars(out, end, value, std::chars_format::scientific);
  }
  return static_cast<std::size_t>(r.ptr - out);
}

template <class Sink, class Float>
inline void writeFloatArg(const Sink& sink, const char* name, Float value, int level) noexcept {
  char text[kValueTextSize];
  writeValueArg(sink, name, text, floatText(text, value), level);
}

// "arg <name> 0x<lowercase hex>"; a null pointer is "0x0".
template <class Sink>
inline void writePointerArg(const Sink& sink, const char* name, const void* value,
                            int level) noexcept {
  char text[2 + 2 * sizeof(std::uintptr_t)];
  text[0] = '0';
  text[1] = 'x';
  const std::to_chars_result r =
      std::to_chars(text + 2, text + sizeof text, reinterpret_cast<std::uintptr_t>(value), 16);
  writeValueArg(sink, name, text, static_cast<std::size_t>(r.ptr - text), level);
}

// "arg <name> \"<value>\"", with a null name written as "(null)"; `chars`
// holds `valueLength` characters and no NUL among them.
template <class Sink>
inline void writeQuotedArg(const Sink& sink, const char* name, const char* chars,
                           std::size_t valueLength, int level) noexcept {
  const Piece label = orNull(name);
  const std::size_t length = addLength(addLength(valueLength, kArgLabel.length + 4), label.length);
  deliverComputed(sink, level, length, [&](char* out) {
    out = put(out, kArgLabel.text, kArgLabel.length);
    out = put(out, ' ');
    out = put(out, label);
    out = put(out, " \"", 2);
    out = put(out, chars, valueLength);
    put(out, '"');
  });
}

// The quoted record of a string. The value is written up to its first NUL, if
// it holds one, and the closing quote follows directly, so the record is
// always well formed.
template <class Sink>
inline void writeQuotedArg(const Sink& sink, const char* name, const std::string& value,
                           int level) noexcept {
  const char* chars = value.c_str();
  writeQuotedArg(sink, name, chars, lengthToNul(chars, value.size()), level);
}

// The quoted record of a string view, up to its first NUL as a string's.
template <class Sink>
inline void writeQuotedArg(const Sink& sink, const char* name, std::string_view value,
                           int level) noexcept {
  writeQuotedArg(sink, name, value.data(), lengthToNul(value.data(), value.size()), level);
}

// The quoted record of a NUL-terminated text; a null text is written as
// "(null)" without quotes, so that it is not taken for the text "(null)".
template <class Sink>
inline void writeQuotedArg(const Sink& sink, const char* name, const char* value,
                           int level) noexcept {
  if (value == nullptr) {
    writeValueArg(sink, name, kNullText, kNullTextLength, level);
    return;
  }
  writeQuotedArg(sink, name, value, std::strlen(value), level);
}

// Appends "arg [<name> ]" and then `size` bytes of `data` as rows of sixteen
// "%.2x " groups, each row introduced by CR LF TAB; a null name is left out
// with its blank. The rows are appended in chunks of a local buffer, through
// operator+= alone. std::bad_alloc from the buffer passes to the caller.
void appendHexDump(OxaBtStringBuf& buffer, const char* name, const unsigned char* data,
                   std::size_t size);

// "arg [<name> ]" followed by the hex rows. A null name is left out with its
// blank. Null data with a non-zero size reads nothing and writes "(null)".
template <class Sink>
inline void writeHexArg(const Sink& sink, const char* name, const void* data, unsigned int size,
                        int level) {
  OxaBtStringBuf buffer;
  if (data == nullptr && size != 0) {
    appendHexDump(buffer, name, nullptr, 0);
    buffer += kNullText;
    sink.put(level, buffer.c_str());
    return;
  }
  // One record, whole, however long: its text is 3.2 times the data.
  appendHexDump(buffer, name, static_cast<const unsigned char*>(data), size);
  sink.put(level, buffer.c_str());
}

// "exception <group> <text>", with a null text written as "(null)". The buffer
// is used through operator+= alone: a record that fits kExceptionStackSize is
// built on the stack and appended once, so that the buffer allocates at most
// once; a longer one appends its head and then the caller's text.
constexpr std::size_t kExceptionStackSize = 256;

template <class Sink>
inline void writeExceptionRecord(const Sink& sink, int group, const char* text, int level) {
  constexpr Label kind = recordLabel(kException);
  const Label groupLabel = exceptionGroupLabel(group);
  const Piece body = orNull(text);
  const std::size_t headLength = kind.length + groupLabel.length + 2;
  OxaBtStringBuf buffer;
  char record[kExceptionStackSize];
  // Every label is short: the head always fits, and so does a short text.
  char* out = put(record, kind.text, kind.length);
  out = put(out, ' ');
  out = put(out, groupLabel.text, groupLabel.length);
  out = put(out, ' ');
  if (body.length < kExceptionStackSize - headLength) {
    out = put(out, body);
    *out = '\0';
    buffer += record;
  } else {
    *out = '\0';
    buffer += record;
    buffer += body.text;
  }
  sink.put(level, buffer.c_str());
}

// The caller's own text, or "(null)"; no label, no copy.
template <class Sink>
inline void writeTimeRecord(const Sink& sink, const char* text, int level) noexcept {
  sink.put(level, text ? text : kNullText);
}

// The sixteen record operations over one level table and one sink. `WarnKind`
// is the kind whose label a warn record carries.
template <class Table, class Sink, RecordKind WarnKind>
struct RecordOperations {
  const Table& levels;
  Sink sink;

  void enter(const char* scope, const char* name) const noexcept {
    writeCallRecord(sink, recordLabel(kEnter), scope, name, levels.enterLevel);
  }
  void exit(const char* scope, const char* name) const noexcept {
    writeCallRecord(sink, recordLabel(kExit), scope, name, levels.exitLevel);
  }
  void call(const char* scope, const char* name) const noexcept {
    writeCallRecord(sink, recordLabel(kCall), scope, name, levels.callLevel);
  }
  void returned(const char* scope, const char* name) const noexcept {
    writeCallRecord(sink, recordLabel(kReturn), scope, name, levels.returnedLevel);
  }
  void arg(const char* name, const void* data, unsigned int size) const {
    writeHexArg(sink, name, data, size, levels.argLevel);
  }
  void arg(const char* name, const std::string& value) const noexcept {
    writeQuotedArg(sink, name, value, levels.argLevel);
  }
  void arg(const char* name, long value) const noexcept {
    writeDecimalArg(sink, name, value, levels.argLevel);
  }
  // The exact values: the decimal record's label, level and buffer policy.
  void argInteger(const char* name, long long value) const noexcept {
    writeDecimalArg(sink, name, value, levels.argLevel);
  }
  void argUnsigned(const char* name, unsigned long long value) const noexcept {
    writeDecimalArg(sink, name, value, levels.argLevel);
  }
  template <class Float>
  void argFloat(const char* name, Float value) const noexcept {
    writeFloatArg(sink, name, value, levels.argLevel);
  }
  void argPointer(const char* name, const void* value) const noexcept {
    writePointerArg(sink, name, value, levels.argLevel);
  }
  void argText(const char* name, const char* value) const noexcept {
    writeQuotedArg(sink, name, value, levels.argLevel);
  }
  void argText(const char* name, std::string_view value) const noexcept {
    writeQuotedArg(sink, name, value, levels.argLevel);
  }
  void mark(const char* text) const noexcept {
    writeMessageRecord(sink, recordLabel(kMsg), text, levels.markLevel);
  }
  void time(const char* text) const noexcept { writeTimeRecord(sink, text, levels.timeLevel); }
  void error(const char* text) const noexcept {
    writeMessageRecord(sink, recordLabel(kError), text, levels.errorLevel);
  }
  void warn(const char* text) const noexcept {
    writeMessageRecord(sink, recordLabel(WarnKind), text, levels.warnLevel);
  }
  void exception(int group, const char* text) const {
    writeExceptionRecord(sink, group, text, levels.exceptionLevel);
  }
};

}  // namespace oxaplw

#endif  // OXAPLW_RECORDS_RECORD_TEXT_H
