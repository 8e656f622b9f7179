// RingReader.h - reads the records of a mapped ring (layout in RingLayout.h).
//
// readRing() accepts any bytes: it checks the header against the mapping's
// size before it touches a slot, reads nothing outside [base, base + size),
// and never trusts a length. It may run while the writer writes (in this or
// another process): a record overwritten during the copy is skipped, never
// returned torn. Header-only, so that tools and tests use it without the
// runtime's internals.
#ifndef PLWRT_RING_READER_H
#define PLWRT_RING_READER_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "RingLayout.h"

namespace plwrt {
namespace ring {

struct Record {
  std::uint64_t number = 0;  // record number since the trace started
  std::string text;
};

struct ReadResult {
  bool valid = false;         // the bytes are a ring
  std::uint64_t pid = 0;      // writer's process id
  std::uint64_t next = 0;     // pass as `from` to read only newer records
  std::uint64_t skipped = 0;  // records lost to overwriting since `from`
};

// Appends the records numbered `from` and later that the ring still holds,
// oldest first, to `out`. `base` must be 8-byte aligned (a mapping is);
// otherwise, or when the header does not describe a ring that fits in `size`
// bytes, the result is invalid and nothing is appended.
inline ReadResult readRing(const void* base, std::size_t size, std::uint64_t from,
                           std::vector<Record>& out) {
  ReadResult result;
  if (!base || size < kHeaderBytes || reinterpret_cast<std::uintptr_t>(base) % 8 != 0)
    return result;
  const unsigned char* bytes = static_cast<const unsigned char*>(base);
  if (std::memcmp(bytes, kMagic, sizeof kMagic) != 0) return result;
  const std::uint32_t version = word32(base, kVersionAt).load(std::memory_order_relaxed);
  const std::uint32_t slotBytes = word32(base, kSlotBytesAt).load(std::memory_order_relaxed);
  const std::uint32_t slotCount = word32(base, kSlotCountAt).load(std::memory_order_relaxed);
  if (version != kVersion || slotBytes < kSlotHeaderBytes + 4 || slotBytes % 8 != 0 ||
      slotCount == 0)
    return result;
  if (slotCount > (size - kHeaderBytes) / slotBytes) return result;
  result.valid = true;
  result.pid = word64(base, kPidAt).load(std::memory_order_relaxed);
  const std::uint64_t next = word64(base, kNextAt).load(std::memory_order_acquire);
  result.next = next;
  const std::uint64_t oldest = next > slotCount ? next - slotCount : 0;
  std::uint64_t n = from > oldest ? from : oldest;
  if (n > from) result.skipped = n - from;
  const std::size_t textCapacity = slotBytes - kSlotHeaderBytes;
  std::string text;
  for (; n < next; ++n) {
    const std::size_t slot = kHeaderBytes + static_cast<std::size_t>(n % slotCount) * slotBytes;
    const std::uint64_t want = 2 * n + 2;
    const std::uint64_t before = word64(base, slot + kSeqAt).load(std::memory_order_acquire);
    if (before != want) {
      ++result.skipped;
      continue;
    }
    // Acquire loads: seeing any store of a newer writer of this slot makes
    // the second look at the sequence word see that writer's mark.
    std::uint32_t length = word32(base, slot + kLengthAt).load(std::memory_order_acquire);
    if (length > textCapacity) length = 0;  // cannot be a record's; the check below decides
    text.resize(length);
    for (std::size_t at = 0; at < length; at += 4) {
      const std::uint32_t word = word32(base, slot + kTextAt + at).load(std::memory_order_acquire);
      const std::size_t take = length - at < 4 ? length - at : 4;
      std::memcpy(&text[at], &word, take);
    }
    const std::uint64_t after = word64(base, slot + kSeqAt).load(std::memory_order_relaxed);
    if (after != before) {
      ++result.skipped;
      continue;
    }
    Record record;
    record.number = n;
    record.text = text;
    out.push_back(std::move(record));
  }
  return result;
}

}  // namespace ring
}  // namespace plwrt

#endif  // PLWRT_RING_READER_H
