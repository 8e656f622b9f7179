// HexRows.cpp - the rows of a hex dump.
#include <cstddef>

#include "RecordText.h"

namespace oxaplw {
namespace {

constexpr std::size_t kBytesPerRow = 16;
// CR LF TAB, then "xx " per byte.
constexpr std::size_t kRowPrefix = 3;
constexpr std::size_t kCharsPerByte = 3;
constexpr std::size_t kRowChars = kRowPrefix + kBytesPerRow * kCharsPerByte;
// Rows are built in a local chunk and appended together, so a dump costs one
// append per chunk rather than several per byte.
constexpr std::size_t kRowsPerChunk = 32;

// "%.2x " of every byte value: two lowercase hex digits and a blank.
struct HexTable {
  char text[256][kCharsPerByte];
  constexpr HexTable() : text() {
    const char digits[] = "0123456789abcdef";
    for (int b = 0; b < 256; ++b) {
      text[b][0] = digits[b >> 4];
      text[b][1] = digits[b & 15];
      text[b][2] = ' ';
    }
  }
};
constexpr HexTable kHex;

}  // namespace

void appendHexRows(OxaBtStringBuf& buffer, const unsigned char* data, std::size_t size) {
  if (size == 0) return;
  const std::size_t rows = (size + kBytesPerRow - 1) / kBytesPerRow;
  buffer.reserve(buffer.length() + rows * kRowPrefix + size * kCharsPerByte);
  char chunk[kRowsPerChunk * kRowChars];
  std::size_t i = 0;
  while (i < size) {
    char* out = chunk;
    for (std::size_t row = 0; row < kRowsPerChunk && i < size; ++row) {
      *out++ = '\r';
      *out++ = '\n';
      *out++ = '\t';
      const std::size_t end = (size - i < kBytesPerRow) ? size : i + kBytesPerRow;
      for (; i < end; ++i) {
        std::memcpy(out, kHex.text[data[i]], kCharsPerByte);
        out += kCharsPerByte;
      }
    }
    buffer.append(chunk, static_cast<std::size_t>(out - chunk));
  }
}

}  // namespace oxaplw
