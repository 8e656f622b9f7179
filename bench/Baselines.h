// Baselines.h - other ways of building the same record texts, for comparison.
//
// Every builder here makes exactly the bytes the library makes for the same
// arguments and hands them to PLWR_PutWithId, so that a benchmark of a builder
// and one of the library differ only in how the text is built:
//   limit     - lengths by strlen, pieces by memcpy, into a stack buffer (a
//               heap buffer of length + 1 from 1024 characters on); the floor
//   snprintf  - one snprintf into a stack buffer
//   string    - std::string concatenation
//   fmt       - fmt::format_to into an fmt::memory_buffer (when fmt is found)
// plus the hex-dump and decimal variants named at each function.
// Arguments must not be null; the builders serve benchmarks only.
#ifndef OXAPLW_BENCH_BASELINES_H
#define OXAPLW_BENCH_BASELINES_H

#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#if OXAPLW_BENCH_HAVE_FMT
#include <fmt/format.h>
#endif

#include "plwrt.h"

namespace baseline {

constexpr int kLevel = 1000;
constexpr std::size_t kStackSize = 1024;

inline void deliver(const char* text) { PLWR_PutWithId(kLevel, 0, text); }

inline char* put(char* out, const char* text, std::size_t length) {
  std::memcpy(out, text, length);
  return out + length;
}

// Runs `write(char*)`, which writes exactly `length` characters, into a stack
// buffer or, from 1024 characters on, a heap buffer; ends it with a NUL and
// delivers it.
template <class Write>
inline void deliverLimit(std::size_t length, Write write) {
  if (length < kStackSize) {
    char text[kStackSize];
    write(text);
    text[length] = '\0';
    deliver(text);
    return;
  }
  std::unique_ptr<char[]> heap(new char[length + 1]);
  write(heap.get());
  heap[length] = '\0';
  deliver(heap.get());
}

// ---- call layout: "<label> <scope>::<name>()" ----

inline void callLimit(const char* label, const char* scope, const char* name) {
  const std::size_t l = std::strlen(label);
  const std::size_t s = std::strlen(scope);
  const std::size_t n = std::strlen(name);
  deliverLimit(l + s + n + 5, [&](char* out) {
    out = put(out, label, l);
    *out++ = ' ';
    out = put(out, scope, s);
    out = put(out, "::", 2);
    out = put(out, name, n);
    put(out, "()", 2);
  });
}

inline void callSnprintf(const char* label, const char* scope, const char* name) {
  char text[kStackSize];
  std::snprintf(text, sizeof text, "%s %s::%s()", label, scope, name);
  deliver(text);
}

inline void callString(const char* label, const char* scope, const char* name) {
  const std::string text = std::string(label) + " " + scope + "::" + name + "()";
  deliver(text.c_str());
}

// ---- message layout: "<label> <text>" ----

inline void messageLimit(const char* label, const char* body) {
  const std::size_t l = std::strlen(label);
  const std::size_t b = std::strlen(body);
  deliverLimit(l + 1 + b, [&](char* out) {
    out = put(out, label, l);
    *out++ = ' ';
    put(out, body, b);
  });
}

inline void messageSnprintf(const char* label, const char* body) {
  char text[kStackSize];
  std::snprintf(text, sizeof text, "%s %s", label, body);
  deliver(text);
}

inline void messageString(const char* label, const char* body) {
  const std::string text = std::string(label) + " " + body;
  deliver(text.c_str());
}

// ---- decimal arg: "arg <name> <value>" ----

// Hand-written decimal digits of `value` into `out`; returns their count.
inline std::size_t limitDigits(long value, char* out) {
  char digits[24];
  char* first = digits + sizeof digits;
  unsigned long magnitude =
      value < 0 ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
  do {
    *--first = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) *--first = '-';
  const std::size_t count = static_cast<std::size_t>(digits + sizeof digits - first);
  std::memcpy(out, first, count);
  return count;
}

// The record around a number already written to `digits`.
inline void decimalAround(const char* name, const char* digits, std::size_t count) {
  const std::size_t n = std::strlen(name);
  deliverLimit(n + 5 + count, [&](char* out) {
    out = put(out, "arg ", 4);
    out = put(out, name, n);
    *out++ = ' ';
    put(out, digits, count);
  });
}

inline void decimalLimit(const char* name, long value) {
  char digits[24];
  decimalAround(name, digits, limitDigits(value, digits));
}

// The number by std::to_chars, the rest as the limit.
inline void decimalToChars(const char* name, long value) {
  char digits[24];
  const std::to_chars_result r = std::to_chars(digits, digits + sizeof digits, value);
  decimalAround(name, digits, static_cast<std::size_t>(r.ptr - digits));
}

// The number by snprintf("%ld"), the rest as the limit.
inline void decimalSnprintfNumber(const char* name, long value) {
  char digits[24];
  const int count = std::snprintf(digits, sizeof digits, "%ld", value);
  decimalAround(name, digits, static_cast<std::size_t>(count));
}

inline void decimalSnprintf(const char* name, long value) {
  char text[kStackSize];
  std::snprintf(text, sizeof text, "arg %s %ld", name, value);
  deliver(text);
}

inline void decimalString(const char* name, long value) {
  const std::string text = std::string("arg ") + name + " " + std::to_string(value);
  deliver(text.c_str());
}

// ---- quoted-string arg: "arg <name> \"<value>\"" ----

// The value is measured with strlen, so that a value holding a NUL ends there,
// as the library's record does.
inline void quotedLimit(const char* name, const std::string& value) {
  const std::size_t n = std::strlen(name);
  const std::size_t v = std::strlen(value.c_str());
  deliverLimit(n + 7 + v, [&](char* out) {
    out = put(out, "arg ", 4);
    out = put(out, name, n);
    out = put(out, " \"", 2);
    out = put(out, value.data(), v);
    *out = '"';
  });
}

inline void quotedSnprintf(const char* name, const std::string& value) {
  char text[kStackSize];
  std::snprintf(text, sizeof text, "arg %s \"%s\"", name, value.c_str());
  deliver(text);
}

inline void quotedString(const char* name, const std::string& value) {
  const std::string text = std::string("arg ") + name + " \"" + value + "\"";
  deliver(text.c_str());
}

// ---- hex dump: "arg <name> " then rows of "\r\n\t" and up to 16 "xx " ----

// Table-driven: one heap buffer of exactly the text's length, each byte's
// three characters copied from a table of all 256 values.
inline void hexLimit(const char* name, const unsigned char* data, std::size_t size) {
  struct Table {
    char text[256][3];
    Table() {
      const char digits[] = "0123456789abcdef";
      for (int b = 0; b < 256; ++b) {
        text[b][0] = digits[b >> 4];
        text[b][1] = digits[b & 15];
        text[b][2] = ' ';
      }
    }
  };
  static const Table table;
  const std::size_t n = std::strlen(name);
  const std::size_t length = 4 + n + 1 + (size + 15) / 16 * 3 + size * 3;
  std::unique_ptr<char[]> text(new char[length + 1]);
  char* out = put(text.get(), "arg ", 4);
  out = put(out, name, n);
  *out++ = ' ';
  for (std::size_t i = 0; i < size; ++i) {
    if (i % 16 == 0) out = put(out, "\r\n\t", 3);
    out = put(out, table.text[data[i]], 3);
  }
  *out = '\0';
  deliver(text.get());
}

// One snprintf("%.2x ") per byte, appended to a std::string.
inline void hexSnprintf(const char* name, const unsigned char* data, std::size_t size) {
  std::string text = "arg ";
  text += name;
  text += " ";
  for (std::size_t i = 0; i < size; ++i) {
    if (i % 16 == 0) text += "\r\n\t";
    char byte[4];
    std::snprintf(byte, sizeof byte, "%.2x ", data[i]);
    text += byte;
  }
  deliver(text.c_str());
}

#if OXAPLW_BENCH_HAVE_FMT
// fmt::format_to into a memory_buffer, NUL appended, delivered.
template <class... Args>
inline void deliverFmt(fmt::format_string<Args...> format, Args&&... args) {
  fmt::memory_buffer text;
  fmt::format_to(std::back_inserter(text), format, std::forward<Args>(args)...);
  text.push_back('\0');
  deliver(text.data());
}
#endif

}  // namespace baseline

#endif  // OXAPLW_BENCH_BASELINES_H
