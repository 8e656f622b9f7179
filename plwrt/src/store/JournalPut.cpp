// JournalPut.cpp - the journal's put side: a line's record claimed with one
// compare-exchange, its stamp read inside the claim, and made ready with one
// release store; or no room, or counted lost; any thread, also a signal
// handler; no lock, no allocation, no wait but a brief one for another
// put's reservation of disk blocks.
#include "store/Journal.h"

#include <cerrno>
#include <cstring>

#include "store/JournalInternal.h"

namespace plwrt {

using namespace journal;

bool Journal::countLost(int error) {
  if (!map_.base) return true;
  Header& h = header(map_);
  // A compare-exchange, not an add: a count either precedes the seal, and
  // the writer sees it, or finds the seal and goes into the next journal.
  std::uint64_t lost = h.lost.load(std::memory_order_acquire);
  do {
    if (lost & kSealed) return false;
  } while (!h.lost.compare_exchange_weak(lost, lost + 1, std::memory_order_release,
                                         std::memory_order_acquire));
  if (error != 0) h.lossError.store(error, std::memory_order_relaxed);
  return true;
}

int Journal::put(const StampSource& clock, std::uint64_t tid, int level, const char* text,
                 std::size_t length, int error, bool& wake, std::uint64_t& stamp) {
  Header& h = *reinterpret_cast<Header*>(ring_ - kHeaderBytes);
  const std::uint64_t bytes = recordBytes(length);
  std::uint64_t at = h.cursor.load(std::memory_order_acquire);
  std::uint64_t pad = 0;
  std::uint64_t end = 0;
  std::uint64_t read = 0;
  std::uint32_t first = 0;
  for (;;) {
    // Sealed (the file was deleted): the trace's next journal takes it.
    // (Read with acquire: the trace's journal, loaded next, names the next
    // one, published before the seal.)
    if (at & kSealed) return kMoved;
    const std::uint64_t offset = at & mask_;
    pad = offset + bytes > ringBytes_ ? ringBytes_ - offset : 0;
    end = at + pad + bytes;
    read = h.readCache.load(std::memory_order_acquire);
    if (end - read > ringBytes_) {
      // Full by the copy: the writer's own position, once.
      read = h.read.load(std::memory_order_acquire);
      h.readCache.store(read, std::memory_order_release);
      if (end - read > ringBytes_) return kFull;
    }
    // Blocks are reserved ahead, by the writer or by the put that enters
    // the last quarter of them; only a disk that refused them stops the
    // claims at what is reserved.
    const std::uint64_t limit = reserved_.load(std::memory_order_acquire);
    if (limit != kAllReserved && end > limit - limit / 4) reserve(end);
    // No claim goes past the reserved blocks: its store would fault on a
    // full disk. Past them, a reservation the disk refused drops the line;
    // one under way in another thread is waited for (one this thread's put
    // was interrupted in, by a signal handler that puts, drops the line).
    const std::uint32_t rounds = reserveRounds_.load(std::memory_order_acquire);
    const std::uint64_t reserved = reserved_.load(std::memory_order_acquire);
    if (end > reserved) {
      if (!refused_.load(std::memory_order_acquire) &&
          reserving_.load(std::memory_order_acquire) != os::threadId()) {
        waitForReservation(rounds);
        at = h.cursor.load(std::memory_order_acquire);
        continue;
      }
      return countLost(error != 0 ? error : ENOSPC) ? kDropped : kMoved;
    }
    // The clock between the cursor's load and the compare-exchange, again
    // on each retry: a claim that succeeds after another's read the clock
    // after it, so claim order is stamp order (a put preempted between the
    // two finds the cursor moved and reads the clock again).
    stamp = clock.take(clock.context);
    // The first word of the bytes to claim, read after the room was seen
    // (the writer's release of them before it): the claim's first store is
    // a compare-exchange from it, which fails once the writer passed the
    // claim by.
    first = recordAt(at)->state.load(std::memory_order_acquire);
    // Acquire: a claim after sealClaims() sees what was stored before it.
    if (h.cursor.compare_exchange_weak(at, end, std::memory_order_acquire,
                                       std::memory_order_acquire))
      break;
  }
  // At once after the claim, before any other store into its bytes: its
  // first word says claimed and how far the claim reaches, so that the
  // writer can pass it by should this put never finish (its thread stopped,
  // starved, ended or jumped out of it). It stays so until the put is done:
  // a pad's word and a record's word are made ready last, by one
  // compare-exchange, which fails when the writer passed the claim by.
  Record* head = recordAt(at);
  std::uint32_t claimed = claimedWord(salt_, at, end - at);
  if (!head->state.compare_exchange_strong(first, claimed, std::memory_order_acq_rel,
                                           std::memory_order_relaxed))
    return kPassed;
  const std::uint64_t position = at + pad;
  Record* r = recordAt(position);
  r->length = static_cast<std::uint32_t>(length);
  r->level = level;
  r->stamp = stamp;
  r->tid = tid;
  r->check = checkOf(position, kLine, r->length, level, stamp, tid);
  // Passed by already (its bytes may be another claim's by now): no more
  // stores.
  if (head->state.load(std::memory_order_relaxed) != claimed) return kPassed;
  std::memcpy(reinterpret_cast<unsigned char*>(r) + kRecordHeaderBytes, text, length);
  if (pad != 0) {
    // The record behind the pad is made ready first (the writer reads it
    // only once the pad is), then the pad, from claimed.
    head->length = static_cast<std::uint32_t>(pad);
    head->check = checkOf(at, kPad, head->length, 0, 0, 0);
    r->state.store(kLine, std::memory_order_relaxed);
  }
  if (!head->state.compare_exchange_strong(claimed, pad != 0 ? kPad : kLine,
                                           std::memory_order_release, std::memory_order_relaxed))
    return kPassed;
  // Each quarter of the ring claimed wakes the writer (a put of a quarter's
  // first bytes, not every put).
  const std::uint64_t quarter = ringBytes_ / 4;
  if (at / quarter != end / quarter) wake = true;
  return kPlaced;
}

void Journal::closeClaims() {
  if (!map_.base) return;
  header(map_).cursor.fetch_or(kSealed, std::memory_order_acq_rel);
}

void Journal::sealClaims() {
  if (!map_.base) return;
  // A read-modify-write: every claim is ordered before or after it.
  header(map_).cursor.fetch_add(0, std::memory_order_acq_rel);
}

std::uint64_t Journal::pending() const {
  if (!map_.base) return 0;
  // The published read position: any thread may ask, the writer's own
  // copy is under the write lock.
  const Header& h = header(map_);
  return (h.cursor.load(std::memory_order_acquire) & ~kSealed) -
         h.read.load(std::memory_order_acquire);
}

}  // namespace plwrt
