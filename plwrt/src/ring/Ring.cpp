// Ring.cpp - the writing side of a trace's shared-memory ring.
#include "ring/Ring.h"

#include <cstring>

#include "ring/RingLayout.h"

namespace plwrt {

Result RingWriter::create(const std::string& traceName, std::uint32_t kib) {
  const std::size_t bytes = static_cast<std::size_t>(kib) * 1024;
  if (kib > 1024 * 1024 || ring::slotsFor(bytes) == 0) return PLWR_E_BAD_ARGUMENT;
  os::RingResult made = os::createShared(traceName, bytes, region_);
  if (made == os::RingResult::exists) {
    // The caller has checked that no live trace of this process owns the
    // name: it is left over from an earlier process with the same id, or
    // someone else took it (another user's object, a folder). Our own
    // leftover is removed; anything else gets a name nobody can guess, so
    // that a squatter costs the trace nothing.
    made = os::removeStaleShared(traceName) ? os::createShared(traceName, bytes, region_)
                                            : os::RingResult::exists;
    if (made == os::RingResult::exists) made = os::createSharedRandom(traceName, bytes, region_);
  }
  if (made == os::RingResult::noSpace) return PLWR_E_NO_SPACE;
  if (made != os::RingResult::ok) return PLWR_E_RING;
  cut_.store(false, std::memory_order_relaxed);
  os::guardShared(region_, &cut_);
  slotCount_ = ring::slotsFor(bytes);
  unsigned char* base = static_cast<unsigned char*>(region_.base);
  std::memcpy(base, ring::kMagic, sizeof ring::kMagic);
  ring::word32(base, ring::kVersionAt).store(ring::kVersion, std::memory_order_relaxed);
  ring::word32(base, ring::kSlotBytesAt)
      .store(static_cast<std::uint32_t>(ring::kSlotBytes), std::memory_order_relaxed);
  ring::word32(base, ring::kSlotCountAt)
      .store(static_cast<std::uint32_t>(slotCount_), std::memory_order_relaxed);
  ring::word64(base, ring::kPidAt).store(os::processId(), std::memory_order_relaxed);
  next_.store(0, std::memory_order_relaxed);
  ring::word64(base, ring::kNextAt).store(0, std::memory_order_release);
  return kOk;
}

void RingWriter::write(const char* text, std::size_t length) {
  if (!region_.base) return;
  if (cut_.load(std::memory_order_relaxed)) {
    countDroppedSinceCut();
    return;
  }
  if (length > ring::kSlotTextBytes) length = ring::kSlotTextBytes;
  void* base = region_.base;
  const std::uint64_t n = next_.fetch_add(1, std::memory_order_relaxed);
  const std::size_t slot =
      ring::kHeaderBytes + static_cast<std::size_t>(n % slotCount_) * ring::kSlotBytes;
  ring::Word64& seq = ring::word64(base, slot + ring::kSeqAt);
  // The slot is claimed by turning its sequence word odd: the writer that
  // does owns it until it stores the even word, so no two writers (a lap
  // apart) ever mix their bytes in it. A slot being written by another
  // writer, or already holding a later record, is left alone and this
  // record dropped (it would have been overwritten at once). Every later
  // store is a release store, so a reader whose acquire load sees any of
  // them also sees the odd word when it reads the sequence word again, and
  // drops the record.
  std::uint64_t held = seq.load(std::memory_order_relaxed);
  do {
    if ((held & 1) != 0 || held >= 2 * n + 1) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  } while (!seq.compare_exchange_weak(held, 2 * n + 1, std::memory_order_relaxed,
                                      std::memory_order_relaxed));
  ring::word32(base, slot + ring::kLengthAt)
      .store(static_cast<std::uint32_t>(length), std::memory_order_release);
  // Whole words loaded straight from the text (a fixed-size copy is one
  // load); only the last word is assembled from its remaining bytes.
  const std::size_t whole = length & ~static_cast<std::size_t>(3);
  unsigned char* words = static_cast<unsigned char*>(base) + slot + ring::kTextAt;
  for (std::size_t at = 0; at < whole; at += 4) {
    std::uint32_t word;
    std::memcpy(&word, text + at, 4);
    reinterpret_cast<ring::Word32*>(words + at)->store(word, std::memory_order_release);
  }
  if (whole < length) {
    std::uint32_t word = 0;
    unsigned char tail[4] = {0, 0, 0, 0};
    const std::size_t rest = length - whole;  // 1..3
    for (std::size_t i = 0; i < rest && i < 4; ++i)
      tail[i] = static_cast<unsigned char>(text[whole + i]);
    std::memcpy(&word, tail, 4);
    reinterpret_cast<ring::Word32*>(words + whole)->store(word, std::memory_order_release);
  }
  seq.store(2 * n + 2, std::memory_order_release);
  // Writers finish out of order: the published count only grows.
  ring::Word64& next = ring::word64(base, ring::kNextAt);
  std::uint64_t seen = next.load(std::memory_order_relaxed);
  while (seen < n + 1 && !next.compare_exchange_weak(seen, n + 1, std::memory_order_release,
                                                     std::memory_order_relaxed)) {
  }
}

void RingWriter::detach() {
  os::detachShared(region_);
  slotCount_ = 0;
}

void RingWriter::unpublish() { os::unlinkShared(region_); }

void RingWriter::remove() {
  if (!region_.base && region_.handle == -1) return;
  os::unlinkShared(region_);
  os::closeShared(region_);
  slotCount_ = 0;
}

}  // namespace plwrt
