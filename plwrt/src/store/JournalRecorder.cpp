// JournalRecorder.cpp - the recorder in a trace's journal: the last lines
// the file does not take, kept in the slots after the ring (any thread, a
// signal handler's too: no lock, no allocation, no wait), and their dump:
// into the ring by the put that triggers it, between two marker lines and
// with one claim, or by a recovery into the file.
#include <atomic>
#include <cerrno>
#include <cstring>

#include "store/Journal.h"
#include "store/JournalInternal.h"

namespace plwrt {

using namespace journal;

namespace {

constexpr char kEndMarker[] = "plwrt: recorder: end";

// "plwrt: recorder: N lines below the trace's level" at `out` (room for
// 80), padded with blanks to `least` bytes; returns its length.
std::size_t beginMarker(char* out, std::uint64_t count, std::size_t least) {
  static const char head[] = "plwrt: recorder: ";
  static const char tail[] = " lines below the trace's level";
  std::size_t n = 0;
  for (const char* p = head; *p; ++p) out[n++] = *p;
  char digits[24];
  std::size_t d = 0;
  do {
    digits[d++] = static_cast<char>('0' + count % 10);
    count /= 10;
  } while (count != 0);
  while (d > 0) out[n++] = digits[--d];
  for (const char* p = tail; *p; ++p) out[n++] = *p;
  while (n < least) out[n++] = ' ';
  return n;
}

constexpr std::size_t kMarkerRoom = 80;

}  // namespace

bool Journal::record(std::uint64_t tid, int level, const char* text, std::size_t length,
                     std::uint64_t stamp) {
  if (slotCount_ == 0) return true;
  Header& h = *reinterpret_cast<Header*>(ring_ - kHeaderBytes);
  if (h.cursor.load(std::memory_order_acquire) & kSealed) return false;
  const std::uint64_t number = h.recorderNext.fetch_add(1, std::memory_order_relaxed);
  Slot* s = slotAt(number);
  // The slot is taken from whatever older line it holds; a put writing it
  // now, or a newer line already there, leaves this one out.
  std::uint64_t state = s->state.load(std::memory_order_relaxed);
  if ((state & kSlotBusy) != 0 || state > number) return true;
  if (!s->state.compare_exchange_strong(state, (number + 1) | kSlotBusy, std::memory_order_acquire,
                                        std::memory_order_relaxed))
    return true;
  const std::uint32_t kept = static_cast<std::uint32_t>(length < kSlotText ? length : kSlotText);
  s->length = kept;
  s->level = level;
  s->stamp = stamp;
  s->tid = tid;
  s->check = checkOf(number, kRecorded, kept, level, stamp, tid);
  std::memcpy(reinterpret_cast<unsigned char*>(s) + kSlotHeaderBytes, text, kept);
  s->state.store(number + 1, std::memory_order_release);
  return true;
}

bool Journal::recorderPending() const {
  if (slotCount_ == 0) return false;
  const Header& h = *reinterpret_cast<const Header*>(ring_ - kHeaderBytes);
  return h.recorderDumped.load(std::memory_order_acquire) <
         h.recorderNext.load(std::memory_order_acquire);
}

void Journal::takeDump(Dump& dump) {
  Header& h = *reinterpret_cast<Header*>(ring_ - kHeaderBytes);
  dump.of = this;
  const std::uint64_t to = h.recorderNext.load(std::memory_order_acquire);
  std::uint64_t from = h.recorderDumped.load(std::memory_order_acquire);
  // One dump takes each line: a compare-exchange of the dumped count.
  do {
    if (from >= to) {
      dump.from = dump.to = to;
      return;
    }
  } while (!h.recorderDumped.compare_exchange_weak(from, to, std::memory_order_acq_rel,
                                                   std::memory_order_acquire));
  dump.from = to - from > slotCount_ ? to - slotCount_ : from;
  dump.to = to;
}

void Journal::giveBack(const Dump& dump) {
  if (dump.of != this || dump.from == dump.to) return;
  Header& h = *reinterpret_cast<Header*>(ring_ - kHeaderBytes);
  std::uint64_t expected = dump.to;
  h.recorderDumped.compare_exchange_strong(expected, dump.from, std::memory_order_acq_rel,
                                           std::memory_order_relaxed);
}

void Journal::placeRecord(std::uint64_t position, std::uint32_t state, std::uint64_t tid, int level,
                          std::uint64_t stamp, const char* text, std::size_t length, bool ready) {
  Record* r = recordAt(position);
  r->length = static_cast<std::uint32_t>(length);
  r->level = level;
  r->stamp = stamp;
  r->tid = tid;
  r->check = checkOf(position, state, r->length, level, stamp, tid);
  if (text) std::memcpy(reinterpret_cast<unsigned char*>(r) + kRecordHeaderBytes, text, length);
  if (ready) r->state.store(state, std::memory_order_release);
}

int Journal::putWithDump(Dump& dump, const StampSource& clock, std::uint64_t tid, int level,
                         const char* text, std::size_t length, int error, bool& wake,
                         std::uint64_t& stamp) {
  Header& h = *reinterpret_cast<Header*>(ring_ - kHeaderBytes);
  if (h.cursor.load(std::memory_order_acquire) & kSealed) return kMoved;
  if (slotCount_ == 0) {
    dump = Dump();
    if (!text) return kPlaced;
    return put(clock, tid, level, text, length, error, wake, stamp);
  }
  if (dump.of != this) takeDump(dump);
  // The lines to place, and their bytes: the newest that fit half the ring.
  const std::uint64_t cap = ringBytes_ / 2;
  std::uint64_t lines = 0;
  std::uint64_t bytes = 0;
  for (std::uint64_t n = dump.from; n < dump.to; ++n) {
    const Slot* s = slotAt(n);
    if (s->state.load(std::memory_order_acquire) != n + 1 || s->length > kSlotText) continue;
    ++lines;
    bytes += recordBytes(s->length);
  }
  std::uint64_t first = dump.from;
  while (bytes > cap && first < dump.to) {
    const Slot* s = slotAt(first++);
    if (s->state.load(std::memory_order_acquire) != first || s->length > kSlotText) continue;
    --lines;
    bytes -= recordBytes(s->length);
  }
  if (lines == 0) {
    if (!text) return kPlaced;
    return put(clock, tid, level, text, length, error, wake, stamp);
  }
  char begin[kMarkerRoom];
  const std::size_t beginLength = beginMarker(begin, lines, 0);
  const std::size_t endLength = sizeof kEndMarker - 1;
  const std::uint64_t total =
      recordBytes(beginLength) + bytes + recordBytes(endLength) + (text ? recordBytes(length) : 0);
  // The claim, as put() makes it, for all of the block at once.
  std::uint64_t at = h.cursor.load(std::memory_order_acquire);
  std::uint64_t pad = 0;
  std::uint64_t end = 0;
  std::uint32_t firstWord = 0;
  for (;;) {
    if (at & kSealed) return kMoved;
    const std::uint64_t offset = at & mask_;
    pad = offset + total > ringBytes_ ? ringBytes_ - offset : 0;
    end = at + pad + total;
    std::uint64_t read = h.readCache.load(std::memory_order_acquire);
    if (end - read > ringBytes_) {
      read = h.read.load(std::memory_order_acquire);
      h.readCache.store(read, std::memory_order_release);
      if (end - read > ringBytes_) return kFull;
    }
    const std::uint64_t limit = reserved_.load(std::memory_order_acquire);
    if (limit != kAllReserved && end > limit - limit / 4) reserve(end);
    if (refused_.load(std::memory_order_relaxed) &&
        end > reserved_.load(std::memory_order_acquire)) {
      giveBack(dump);
      if (!text) return kPlaced;
      return countLost(error != 0 ? error : ENOSPC) ? kDropped : kMoved;
    }
    stamp = clock.take(clock.context);
    // As in put(): the claim's first word, for its first store.
    firstWord = recordAt(at)->state.load(std::memory_order_acquire);
    if (h.cursor.compare_exchange_weak(at, end, std::memory_order_acquire,
                                       std::memory_order_acquire))
      break;
  }
  // As in put(): the claim marked claimed at once, its first word made
  // ready last, each with a compare-exchange that fails once the writer
  // passed the claim by (the dump's lines are given back then).
  Record* head = recordAt(at);
  std::uint32_t claimed = claimedWord(salt_, at, end - at);
  if (!head->state.compare_exchange_strong(firstWord, claimed, std::memory_order_acq_rel,
                                           std::memory_order_relaxed)) {
    giveBack(dump);
    return kPassed;
  }
  const std::uint64_t start = at + pad;
  // The recorded lines first, each under its own stamp, copied while its
  // slot keeps the line (read again after the copy); the first marker's
  // ready word last, so that the writer takes the block once it is whole.
  std::uint64_t position = start + recordBytes(beginLength);
  const std::uint64_t linesEnd = position + bytes;
  std::uint64_t placed = 0;
  for (std::uint64_t n = first; n < dump.to; ++n) {
    const Slot* s = slotAt(n);
    const std::uint64_t state = s->state.load(std::memory_order_acquire);
    const std::uint32_t kept = s->length;
    if (state != n + 1 || kept > kSlotText || position + recordBytes(kept) > linesEnd) continue;
    Record* r = recordAt(position);
    r->length = kept;
    r->level = s->level;
    r->stamp = s->stamp;
    r->tid = s->tid;
    std::memcpy(reinterpret_cast<unsigned char*>(r) + kRecordHeaderBytes,
                reinterpret_cast<const unsigned char*>(s) + kSlotHeaderBytes, kept);
    // Overwritten meanwhile? The copy's loads come before the look again.
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer takes no fences: a read-modify-write of the word that
    // changes nothing orders the copy before it as the fence does.
    if (const_cast<std::atomic<std::uint64_t>&>(s->state).fetch_add(0, std::memory_order_acq_rel) !=
        state)
      continue;
#else
    std::atomic_thread_fence(std::memory_order_acquire);
    if (s->state.load(std::memory_order_relaxed) != state) continue;
#endif
    r->check = checkOf(position, kRecorded, kept, r->level, r->stamp, r->tid);
    r->state.store(kRecorded, std::memory_order_release);
    position += recordBytes(kept);
    ++placed;
  }
  // Room of lines overwritten while they were copied: one void record.
  if (position < linesEnd)
    placeRecord(position, kVoid, 0, 0, 0, nullptr,
                static_cast<std::size_t>(linesEnd - position - kRecordHeaderBytes));
  placeRecord(linesEnd, kLine, 0, 0, stamp, kEndMarker, endLength);
  if (text) placeRecord(linesEnd + recordBytes(endLength), kLine, tid, level, stamp, text, length);
  // The count of the lines placed, in the room planned for it; the claim's
  // first word last (the pad's, or this marker's).
  placeRecord(start, kLine, 0, 0, stamp, begin, beginMarker(begin, placed, beginLength), pad != 0);
  if (pad != 0) {
    head->length = static_cast<std::uint32_t>(pad);
    head->check = checkOf(at, kPad, head->length, 0, 0, 0);
  }
  if (!head->state.compare_exchange_strong(claimed, pad != 0 ? kPad : kLine,
                                           std::memory_order_release, std::memory_order_relaxed)) {
    giveBack(dump);
    return kPassed;
  }
  const std::uint64_t quarter = ringBytes_ / 4;
  if (at / quarter != end / quarter) wake = true;
  return kPlaced;
}

int Journal::dumpRecorder(TraceFile& file, char* buffer, std::size_t bufferBytes) {
  if (slotCount_ == 0 || !map_.base) return 0;
  Header& h = header(map_);
  const std::uint64_t to = h.recorderNext.load(std::memory_order_acquire);
  const std::uint64_t dumped = h.recorderDumped.load(std::memory_order_acquire);
  if (dumped >= to) return 0;
  const std::uint64_t from = to - dumped > slotCount_ ? to - slotCount_ : dumped;
  // A slot counts when it is whole and its check word matches.
  const auto whole = [this](std::uint64_t n) -> const Slot* {
    const Slot* s = slotAt(n);
    if (s->state.load(std::memory_order_acquire) != n + 1 || s->length > kSlotText ||
        s->check != checkOf(n, kRecorded, s->length, s->level, s->stamp, s->tid))
      return nullptr;
    return s;
  };
  std::uint64_t lines = 0;
  for (std::uint64_t n = from; n < to; ++n)
    if (whole(n)) ++lines;
  int error = 0;
  if (lines != 0) {
    error = file.ensureOpen();
    std::size_t used = 0;
    const auto put = [&](std::uint64_t stamp, std::uint64_t tid, int level, const char* text,
                         std::size_t length) {
      const std::size_t bytes = prefix_.length(tid, level) + length + 1;
      if (error == 0 && used + bytes > bufferBytes) {
        error = file.append(buffer, used);
        used = 0;
      }
      if (error != 0 || bytes > bufferBytes) return;
      char* at = prefix_.write(buffer + used, stamp, tid, level);
      std::memcpy(at, text, length);
      at[length] = '\n';
      used += bytes;
    };
    char begin[kMarkerRoom];
    put(lastStamp_, 0, 0, begin, beginMarker(begin, lines, 0));
    for (std::uint64_t n = from; n < to; ++n)
      if (const Slot* s = whole(n))
        put(s->stamp, s->tid, s->level, reinterpret_cast<const char*>(s) + kSlotHeaderBytes,
            s->length);
    put(lastStamp_, 0, 0, kEndMarker, sizeof kEndMarker - 1);
    if (error == 0 && used != 0) error = file.append(buffer, used);
    if (error != 0) return error;
    commit(file, 0, 0);
  }
  h.recorderDumped.store(to, std::memory_order_release);
  return 0;
}

}  // namespace plwrt
