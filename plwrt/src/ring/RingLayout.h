// RingLayout.h - the byte layout of a trace's shared-memory ring, shared by
// the writer in the runtime and every reader.
//
// A ring is a 64-byte header followed by `slotCount` slots of `slotBytes`
// bytes. Record number n (counted from 0 since the trace started) lives in
// slot n % slotCount. Each slot carries a sequence word: 0 while empty,
// 2n+1 while record n is being written, 2n+2 once it is complete. A writer
// takes a slot by a compare-exchange from an even word below 2n+1 to 2n+1,
// so one writer at a time writes a slot; a record whose slot is held or
// already newer is dropped. A reader
// that sees the same even word before and after copying a slot has a whole
// record; any other outcome means the slot was overwritten meanwhile and the
// record is skipped (a sequence lock per slot). The writer stores the odd
// word, then length and text with release stores, then the even word; a
// reader loads the word, then length and text with acquire loads, then the
// word again.
//
// Header (little-endian host order, offsets in bytes):
//    0  8 bytes  magic "PLWRING1"
//    8  u32      layout version (1)
//   12  u32      slotBytes
//   16  u32      slotCount
//   20  u32      reserved (0)
//   24  u64      process id of the writer
//   32  u64      next: number of records written so far (atomic)
// Slot:
//    0  u64      sequence word (atomic)
//    8  u32      length of the record text in bytes (atomic)
//   12  u32      reserved
//   16  ...      record text, no terminator, read and written as atomic
//                32-bit words
#ifndef PLWRT_RING_LAYOUT_H
#define PLWRT_RING_LAYOUT_H

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace plwrt {
namespace ring {

constexpr char kMagic[8] = {'P', 'L', 'W', 'R', 'I', 'N', 'G', '1'};
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kHeaderBytes = 64;
constexpr std::size_t kSlotBytes = 512;
constexpr std::size_t kSlotHeaderBytes = 16;
// Longest record text a slot holds; longer records are cut to this length.
constexpr std::size_t kSlotTextBytes = kSlotBytes - kSlotHeaderBytes;

constexpr std::size_t kVersionAt = 8;
constexpr std::size_t kSlotBytesAt = 12;
constexpr std::size_t kSlotCountAt = 16;
constexpr std::size_t kPidAt = 24;
constexpr std::size_t kNextAt = 32;
constexpr std::size_t kSeqAt = 0;
constexpr std::size_t kLengthAt = 8;
constexpr std::size_t kTextAt = 16;

using Word64 = std::atomic<std::uint64_t>;
using Word32 = std::atomic<std::uint32_t>;
static_assert(Word64::is_always_lock_free, "the ring needs lock-free 64-bit atomics");
static_assert(Word32::is_always_lock_free, "the ring needs lock-free 32-bit atomics");
static_assert(sizeof(Word64) == 8 && sizeof(Word32) == 4,
              "atomics must have the size of their value");

// The word at byte `offset` of a mapping whose base is 8-byte aligned.
inline Word64& word64(void* base, std::size_t offset) {
  return *reinterpret_cast<Word64*>(static_cast<unsigned char*>(base) + offset);
}
inline const Word64& word64(const void* base, std::size_t offset) {
  return *reinterpret_cast<const Word64*>(static_cast<const unsigned char*>(base) + offset);
}
inline Word32& word32(void* base, std::size_t offset) {
  return *reinterpret_cast<Word32*>(static_cast<unsigned char*>(base) + offset);
}
inline const Word32& word32(const void* base, std::size_t offset) {
  return *reinterpret_cast<const Word32*>(static_cast<const unsigned char*>(base) + offset);
}

// Number of slots a ring of `bytes` bytes holds (0 when it is too small).
constexpr std::size_t slotsFor(std::size_t bytes) {
  return bytes < kHeaderBytes + kSlotBytes ? 0 : (bytes - kHeaderBytes) / kSlotBytes;
}

}  // namespace ring
}  // namespace plwrt

#endif  // PLWRT_RING_LAYOUT_H
