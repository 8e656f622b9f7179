// HexRows.cpp - the text of a hex dump.
#include <cstddef>
#include <cstring>

#include "RecordText.h"

namespace oxaplw {
namespace {

constexpr std::size_t kBytesPerRow = 16;
// CR LF TAB, then "xx " per byte.
constexpr std::size_t kRowPrefix = 3;
constexpr std::size_t kCharsPerByte = 3;
constexpr std::size_t kRowChars = kRowPrefix + kBytesPerRow * kCharsPerByte;
// Rows are built in a local chunk, ended with a NUL and appended with one +=,
// so a dump costs one append per chunk rather than several per byte; the
// buffer is used through its text operators only. The first chunk also holds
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

}  // namespace

void appendHexDump(OxaBtStringBuf& buffer, const char* name, const unsigned char* data,
                   std::size_t size) {
  const Label kind = recordLabel(kArg);
  const std::size_t nameLength = name ? std::strlen(name) : 0;
  const std::size_t head = kind.length + 1 + (name ? nameLength + 1 : 0);

  // One spare character, for the four-byte copy of the last byte and then the NUL.
  char chunk[kHeadRoom + kRowsPerChunk * kRowChars + 1];
  char* out = chunk;
  if (head <= kHeadRoom) {
    out = put(out, kind.text, kind.length);
    out = put(out, ' ');
    if (name) {
      out = put(out, name, nameLength);
      out = put(out, ' ');
    }
  } else {
    buffer += kind.text;
    buffer += " ";
    buffer += name;
    buffer += " ";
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
    *out = '\0';
    buffer += chunk;
    out = chunk;
  } while (i < size);
}

}  // namespace oxaplw
