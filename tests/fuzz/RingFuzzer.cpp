// Fuzz target: the ring reader of plwrt-tail on arbitrary ring bytes.
//
// The input's first byte says whether to stamp a valid magic and version over
// the header (so that mutations reach the slots), the next eight give the
// record number to read from, and the rest are the ring: copied into a heap
// block of exactly that size, so that AddressSanitizer reports any read past
// it. The records returned must be in order, from `from` on, below the
// header's next number, and no longer than a slot holds.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "RingReader.h"

namespace {

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "finding: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace plwrt::ring;
  if (size < 9) return 0;
  const bool stamp = (data[0] & 1) != 0;
  std::uint64_t from = 0;
  std::memcpy(&from, data + 1, sizeof from);
  if (data[0] & 2) from %= 64;  // mostly small, so that records are returned
  const std::size_t ringSize = size - 9;
  // new[] of the exact size; ASan's allocator aligns it to at least 8.
  std::unique_ptr<unsigned char[]> ringBytes(new unsigned char[ringSize ? ringSize : 1]);
  if (ringSize) std::memcpy(ringBytes.get(), data + 9, ringSize);
  if (stamp && ringSize >= kHeaderBytes) {
    std::memcpy(ringBytes.get(), kMagic, sizeof kMagic);
    const std::uint32_t version = kVersion;
    std::memcpy(ringBytes.get() + kVersionAt, &version, sizeof version);
  }

  std::vector<Record> records;
  const ReadResult result = readRing(ringBytes.get(), ringSize, from, records);
  if (!result.valid && !records.empty()) finding("records from an invalid ring");
  std::uint32_t slotBytes = 0;
  if (ringSize >= kHeaderBytes)
    std::memcpy(&slotBytes, ringBytes.get() + kSlotBytesAt, sizeof slotBytes);
  std::uint64_t last = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    if (r.number < from) finding("a record older than asked for");
    if (r.number >= result.next) finding("a record beyond the next number");
    if (i > 0 && r.number <= last) finding("records out of order");
    if (r.text.size() > slotBytes - kSlotHeaderBytes) finding("a text longer than its slot");
    last = r.number;
  }
  return 0;
}
