// HexRows.cpp - the text of a hex dump.
#include <cstddef>
#include <cstring>
#include <limits>

#include "RecordText.h"

namespace oxaplw {
namespace {

constexpr std::size_t kBytesPerRow = 16;
// CR LF TAB, then "xx " per byte.
constexpr std::size_t kRowPrefix = 3;
constexpr std::size_t kCharsPerByte = 3;
constexpr std::size_t kRowChars = kRowPrefix + kBytesPerRow * kCharsPerByte;
// Rows are built in a local chunk and appended together, so a dump costs one
// append per chunk rather than several per byte. The first chunk also holds
// "arg <name> " when the name is short enough.
constexpr std::size_t kRowsPerChunk = 32;
constexpr std::size_t kHeadRoom = 64;

// "%.2x " of every byte value: two lowercase hex digits and a blank, padded to
// four characters so that each byte is one four-byte copy. The copy for a byte
// runs one character past its three, into the place of the next.
struct HexTable {
  char text[256][4];
  constexpr HexTable() : text() {
    const char digits[] = "0123456789abcdef";
    for (int b = 0; b < 256; ++b) {
      text[b][0] = digits[b >> 4];
      text[b][1] = digits[b & 15];
      text[b][2] = ' ';
      text[b][3] = ' ';
    }
  }
};
constexpr HexTable kHex;

// The length of the whole text, or 0 when it would not fit in a size_t (the
// buffer then grows as it goes and fails on its own).
std::size_t dumpLength(std::size_t head, std::size_t size) noexcept {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  // Each byte takes three characters and each row three more: under four per byte.
  if (size > (kMax - head) / 4) return 0;
  return head + (size + kBytesPerRow - 1) / kBytesPerRow * kRowPrefix + size * kCharsPerByte;
}

}  // namespace

void appendHexDump(OxaBtStringBuf& buffer, const char* name, const unsigned char* data,
                   std::size_t size) {
  const std::size_t nameLength = name ? std::strlen(name) : 0;
  const std::size_t head = name ? nameLength + 5 : 4;
  buffer.reserve(buffer.length() + dumpLength(head, size));

  // One spare character for the four-byte copy of the last byte.
  char chunk[kHeadRoom + kRowsPerChunk * kRowChars + 1];
  char* out = chunk;
  if (head <= kHeadRoom) {
    out = put(out, "arg ", 4);
    if (name) {
      out = put(out, name, nameLength);
      out = put(out, ' ');
    }
  } else {
    buffer.append("arg ", 4);
    buffer.append(name, nameLength);
    buffer.append(" ", 1);
  }
  std::size_t i = 0;
  do {
    for (std::size_t row = 0; row < kRowsPerChunk && i < size; ++row) {
      std::memcpy(out, "\r\n\t", kRowPrefix);
      out += kRowPrefix;
      const std::size_t end = (size - i < kBytesPerRow) ? size : i + kBytesPerRow;
      for (; i < end; ++i) {
        std::memcpy(out, kHex.text[data[i]], sizeof kHex.text[0]);
        out += kCharsPerByte;
      }
    }
    buffer.append(chunk, static_cast<std::size_t>(out - chunk));
    out = chunk;
  } while (i < size);
}

}  // namespace oxaplw
