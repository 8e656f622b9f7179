// Fuzz target: the ring reader of plwrt-tail on arbitrary ring bytes, whose
// size may change while they are read.
//
// Input: byte 0 holds flags (bit 0: stamp a valid magic and version over the
// header, so that mutations reach the slots; bit 1: keep `from` small, so
// that records are returned), bytes 1-8 give the record number to read from,
// byte 9 the read call after which the object changes size, bytes 10-11 the
// new size as a fraction of the ring's (0 to 65535/32768: shrink or grow),
// and the rest are the ring.
//
// The ring is read twice: mapped (readRing on a heap block of exactly its
// size, so that AddressSanitizer reports any read past it), and through a
// source that copies like pread and changes the object's size at the chosen
// call (it answers false for bytes no longer there, as a short pread does).
// In both, the records returned must be in order, from `from` on, below the
// header's next number and no longer than a slot holds, and the reader must
// never ask for bytes beyond the size it was given.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "ring/RingReader.h"

namespace {

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "finding: %s\n", what);
  std::abort();
}

using namespace plwrt::ring;

// Copies from `bytes`, whose size becomes `later` after `changeAt` calls.
class ChangingSource {
 public:
  ChangingSource(const unsigned char* bytes, std::size_t size, std::size_t capacity,
                 unsigned changeAt, std::size_t later)
      : bytes_(bytes),
        given_(size),
        current_(size),
        capacity_(capacity),
        changeAt_(changeAt),
        later_(later) {}
  bool header(unsigned char (&out)[kHeaderBytes]) { return copy(0, out, kHeaderBytes); }
  bool sequences(std::uint64_t offset, std::size_t slots, std::uint32_t slotBytes,
                 std::uint64_t* out) {
    if (slots == 0 || slotBytes < 8) finding("an empty or impossible sequence request");
    const std::uint64_t span = static_cast<std::uint64_t>(slots - 1) * slotBytes + 8;
    unsigned char word[8];
    if (!check(offset, span)) return false;
    for (std::size_t i = 0; i < slots; ++i) {
      std::memcpy(word, bytes_ + offset + i * slotBytes, 8);
      std::memcpy(&out[i], word, 8);
    }
    return true;
  }
  bool slots(std::uint64_t offset, std::size_t bytes, unsigned char* out) {
    return copy(offset, out, bytes);
  }

 private:
  bool check(std::uint64_t offset, std::uint64_t bytes) {
    if (offset > given_ || bytes > given_ - offset) finding("a read beyond the size it was given");
    const bool there = offset <= current_ && bytes <= current_ - offset;
    if (++calls_ == changeAt_) current_ = later_ < capacity_ ? later_ : capacity_;
    return there;
  }
  bool copy(std::uint64_t offset, unsigned char* out, std::size_t bytes) {
    if (!check(offset, bytes)) return false;
    std::memcpy(out, bytes_ + offset, bytes);
    return true;
  }
  const unsigned char* bytes_;
  std::size_t given_, current_, capacity_;
  unsigned calls_ = 0, changeAt_;
  std::size_t later_;
};

void checkRecords(const std::vector<Record>& records, const ReadResult& result, std::uint64_t from,
                  std::uint32_t slotBytes) {
  if (!result.valid && !result.shrank && !records.empty()) finding("records from an invalid ring");
  if (result.valid && *result.error) finding("a valid ring with an error");
  std::uint64_t last = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    if (r.number < from) finding("a record older than asked for");
    if (r.number >= result.next) finding("a record beyond the next number");
    if (i > 0 && r.number <= last) finding("records out of order");
    if (r.text.size() > slotBytes - kSlotHeaderBytes) finding("a text longer than its slot");
    last = r.number;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 12) return 0;
  const bool stamp = (data[0] & 1) != 0;
  std::uint64_t from = 0;
  std::memcpy(&from, data + 1, sizeof from);
  if (data[0] & 2) from %= 64;  // mostly small, so that records are returned
  const unsigned changeAt = data[9];
  const unsigned fraction = data[10] | (data[11] << 8);
  const std::size_t ringSize = size - 12;
  // new[] of the exact size; ASan's allocator aligns it to at least 8.
  std::unique_ptr<unsigned char[]> ringBytes(new unsigned char[ringSize ? ringSize : 1]);
  if (ringSize) std::memcpy(ringBytes.get(), data + 12, ringSize);
  if (stamp && ringSize >= kHeaderBytes) {
    std::memcpy(ringBytes.get(), kMagic, sizeof kMagic);
    const std::uint32_t version = kVersion;
    std::memcpy(ringBytes.get() + kVersionAt, &version, sizeof version);
  }
  std::uint32_t slotBytes = 0;
  if (ringSize >= kHeaderBytes)
    std::memcpy(&slotBytes, ringBytes.get() + kSlotBytesAt, sizeof slotBytes);

  std::vector<Record> records;
  const ReadResult mapped = readRing(ringBytes.get(), ringSize, from, records);
  if (mapped.shrank) finding("a mapping that cannot shrink shrank");
  checkRecords(records, mapped, from, slotBytes);

  // The object starts at half its bytes when the size grows later, so that
  // growth is covered too.
  const std::size_t later = static_cast<std::size_t>(ringSize * (fraction / 32768.0));
  const std::size_t initial = later > ringSize ? ringSize / 2 : ringSize;
  ChangingSource source(ringBytes.get(), initial, ringSize, changeAt, later);
  std::vector<Record> copied;
  const ReadResult changing =
      readRingFrom(source, initial, from, [&](Record&& r) { copied.push_back(std::move(r)); });
  checkRecords(copied, changing, from, slotBytes);
  if (changing.valid && changing.shrank) finding("valid after shrinking");
  return 0;
}
