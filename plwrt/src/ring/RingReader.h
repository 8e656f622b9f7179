// RingReader.h - reads the records of a ring (layout in RingLayout.h).
//
// The reader accepts any bytes: it checks the header against the object's
// size before it touches a slot, reads nothing outside [0, size), and never
// trusts a length. It may run while the writer writes (in this or another
// process): a record overwritten during the copy is skipped and counted,
// never returned torn.
//
// The bytes come from a source, so that the same checks serve a mapping
// (readRing, for tests and tools in the writer's process) and a copy made
// with pread (plwrt-tail, which never maps another process's object: a
// mapped object that shrinks kills its reader with SIGBUS, and reading a
// mapped hole allocates memory). A source has
//     bool header(unsigned char (&out)[kHeaderBytes]);
//     bool sequences(std::uint64_t offset, std::size_t slots, std::uint32_t slotBytes,
//                    std::uint64_t* out);  // the sequence words of `slots` slots
//     bool slots(std::uint64_t offset, std::size_t bytes, unsigned char* out);
// each false when the bytes are no longer there (the object shrank).
//
// Records are read in chunks of at most kChunkBytes: the sequence words of
// the chunk first, then the whole slots, then the sequence words again. A
// record whose word is its complete mark (2n+2) both times was not touched
// in between, so the copy is whole. Memory use is one chunk, whatever the
// header claims.
//
// Header-only, so that tools and tests use it without the runtime's
// internals.
#ifndef PLWRT_RING_READER_H
#define PLWRT_RING_READER_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ring/RingLayout.h"

namespace plwrt {
namespace ring {

// The largest object a reader accepts: the runtime's largest ring (1 GiB).
constexpr std::uint64_t kMaxRingBytes = 1024ull * 1024 * 1024;
// The largest slot a reader accepts; the writer's are kSlotBytes.
constexpr std::uint32_t kMaxSlotBytes = 64 * 1024;
// Bytes of slots copied per step.
constexpr std::size_t kChunkBytes = 64 * 1024;

struct Record {
  std::uint64_t number = 0;  // record number since the trace started
  std::string text;
};

struct ReadResult {
  bool valid = false;         // the header describes a ring that fits the size
  bool shrank = false;        // the object lost bytes while it was read
  const char* error = "";     // why not valid, or "" when valid
  std::uint64_t pid = 0;      // writer's process id
  std::uint64_t next = 0;     // pass as `from` to read only newer records
  std::uint64_t skipped = 0;  // records since `from` lost to overwriting
};

// The slot geometry of a header; `error` is "" when it describes a ring
// that fits in `size` bytes.
struct Geometry {
  std::uint32_t slotBytes = 0;
  std::uint32_t slotCount = 0;
  const char* error = "";
};

inline Geometry checkHeader(const unsigned char (&header)[kHeaderBytes], std::uint64_t size) {
  Geometry g;
  std::uint32_t version = 0;
  std::memcpy(&version, header + kVersionAt, sizeof version);
  std::memcpy(&g.slotBytes, header + kSlotBytesAt, sizeof g.slotBytes);
  std::memcpy(&g.slotCount, header + kSlotCountAt, sizeof g.slotCount);
  if (size < kHeaderBytes)
    g.error = "smaller than a ring's header";
  else if (size > kMaxRingBytes + kHeaderBytes)
    g.error = "larger than any ring";
  else if (std::memcmp(header, kMagic, sizeof kMagic) != 0)
    g.error = "no ring header";
  else if (version != kVersion)
    g.error = "a ring layout version this reader does not know";
  else if (g.slotBytes < kSlotHeaderBytes + 4 || g.slotBytes > kMaxSlotBytes ||
           g.slotBytes % 8 != 0)
    g.error = "a header with an impossible slot size";
  else if (g.slotCount == 0 ||
           static_cast<std::uint64_t>(g.slotCount) * g.slotBytes > size - kHeaderBytes)
    g.error = "a header that claims more slots than the object holds";
  return g;
}

// Calls `emit(Record&&)` for the records numbered `from` and later that the
// ring of `size` bytes still holds, oldest first.
template <typename Source, typename Emit>
ReadResult readRingFrom(Source& source, std::uint64_t size, std::uint64_t from, Emit&& emit) {
  ReadResult result;
  unsigned char header[kHeaderBytes];
  if (size < kHeaderBytes) {
    result.error = "smaller than a ring's header";
    return result;
  }
  if (!source.header(header)) {
    result.shrank = true;
    result.error = "shrank while it was read";
    return result;
  }
  const Geometry g = checkHeader(header, size);
  if (*g.error) {
    result.error = g.error;
    return result;
  }
  result.valid = true;
  std::memcpy(&result.pid, header + kPidAt, sizeof result.pid);
  std::uint64_t next = 0;
  std::memcpy(&next, header + kNextAt, sizeof next);
  result.next = next;
  const std::uint64_t oldest = next > g.slotCount ? next - g.slotCount : 0;
  std::uint64_t n = from > oldest ? from : oldest;
  if (n > from) result.skipped = n - from;
  const std::size_t textCapacity = g.slotBytes - kSlotHeaderBytes;
  const std::size_t perChunk = kChunkBytes / g.slotBytes > 0 ? kChunkBytes / g.slotBytes : 1;
  std::vector<unsigned char> bytes(perChunk * g.slotBytes);
  std::vector<std::uint64_t> before(perChunk), after(perChunk);
  while (n < next) {
    // A run of slots that does not wrap around the end of the ring.
    const std::size_t first = static_cast<std::size_t>(n % g.slotCount);
    std::size_t count = perChunk;
    if (count > g.slotCount - first) count = g.slotCount - first;
    if (count > next - n) count = static_cast<std::size_t>(next - n);
    const std::uint64_t offset = kHeaderBytes + static_cast<std::uint64_t>(first) * g.slotBytes;
    if (!source.sequences(offset, count, g.slotBytes, before.data()) ||
        !source.slots(offset, count * g.slotBytes, bytes.data()) ||
        !source.sequences(offset, count, g.slotBytes, after.data())) {
      result.shrank = true;
      result.valid = false;
      result.error = "shrank while it was read";
      return result;
    }
    for (std::size_t i = 0; i < count; ++i, ++n) {
      const std::uint64_t want = 2 * n + 2;
      if (before[i] != want || after[i] != want) {
        ++result.skipped;
        continue;
      }
      const unsigned char* slot = bytes.data() + i * g.slotBytes;
      std::uint32_t length = 0;
      std::memcpy(&length, slot + kLengthAt, sizeof length);
      if (length > textCapacity) {  // cannot be a record's
        ++result.skipped;
        continue;
      }
      Record record;
      record.number = n;
      record.text.assign(reinterpret_cast<const char*>(slot + kTextAt), length);
      emit(std::move(record));
    }
  }
  return result;
}

// A source over mapped bytes, read with atomic loads in the sizes the writer
// stores (64-bit sequence words, 32-bit length and text words).
class MappedSource {
 public:
  MappedSource(const void* base, std::size_t size) : base_(base), size_(size) {}
  bool header(unsigned char (&out)[kHeaderBytes]) {
    if (size_ < kHeaderBytes) return false;
    // The magic is written once, before the ring has a name; the other
    // fields are loaded in the sizes they are stored in.
    std::memset(out, 0, kHeaderBytes);
    std::memcpy(out, base_, sizeof kMagic);
    for (const std::size_t at : {kVersionAt, kSlotBytesAt, kSlotCountAt}) {
      const std::uint32_t word = word32(base_, at).load(std::memory_order_relaxed);
      std::memcpy(out + at, &word, 4);
    }
    for (const std::size_t at : {kPidAt, kNextAt}) {
      const std::uint64_t word = word64(base_, at).load(std::memory_order_acquire);
      std::memcpy(out + at, &word, 8);
    }
    return true;
  }
  bool sequences(std::uint64_t offset, std::size_t slots, std::uint32_t slotBytes,
                 std::uint64_t* out) {
    if (!fits(offset, static_cast<std::uint64_t>(slots) * slotBytes)) return false;
    for (std::size_t i = 0; i < slots; ++i)
      out[i] = word64(base_, static_cast<std::size_t>(offset) + i * slotBytes + kSeqAt)
                   .load(std::memory_order_acquire);
    return true;
  }
  bool slots(std::uint64_t offset, std::size_t bytes, unsigned char* out) {
    if (!fits(offset, bytes)) return false;
    for (std::size_t at = 0; at < bytes; at += 4) {
      const std::uint32_t word =
          word32(base_, static_cast<std::size_t>(offset) + at).load(std::memory_order_acquire);
      std::memcpy(out + at, &word, 4);
    }
    return true;
  }

 private:
  bool fits(std::uint64_t offset, std::uint64_t bytes) const {
    return offset <= size_ && bytes <= size_ - offset;
  }
  const void* base_;
  std::size_t size_;
};

// Appends the records numbered `from` and later that the mapped ring still
// holds, oldest first, to `out`. `base` must be 8-byte aligned (a mapping
// is); otherwise, or when the header does not describe a ring that fits in
// `size` bytes, the result is invalid and nothing is appended.
inline ReadResult readRing(const void* base, std::size_t size, std::uint64_t from,
                           std::vector<Record>& out) {
  if (!base || reinterpret_cast<std::uintptr_t>(base) % 8 != 0) {
    ReadResult result;
    result.error = "not aligned";
    return result;
  }
  MappedSource source(base, size);
  return readRingFrom(source, size, from, [&](Record&& r) { out.push_back(std::move(r)); });
}

}  // namespace ring
}  // namespace plwrt

#endif  // PLWRT_RING_READER_H
