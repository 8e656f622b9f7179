// JournalDrain.cpp - the journal's writer: the ready records, in claim
// order, become lines of the trace file (their prefixes built here, their
// stamps lifted so that they never go backwards, but for a step of the
// clock back, which gets a line of its own), each write committed in the
// journal's header; loss lines; lines written directly.
#include "store/Journal.h"

#include <cerrno>
#include <cstring>

#include "store/JournalInternal.h"
#include "store/StampOrder.h"

namespace plwrt {

using namespace journal;

namespace {
// Microseconds a record stays claimed and not ready before the writer passes
// it by (Journal::setStallBound).
std::atomic<std::int64_t> g_stallBound{500000};
// A clock step's mark: a prefix of thread 0 and level 0, and its text.
constexpr std::size_t kLongestMark = 256;
}  // namespace

const Journal::Record* Journal::readyAt(std::uint64_t position, std::uint64_t end,
                                        std::uint64_t& bytes) const {
  const std::uint64_t offset = position & mask_;
  const Record* r = recordAt(position);
  const std::uint32_t state = r->state.load(std::memory_order_acquire);
  if (state == kPad) {
    // A pad fills the ring to its end.
    bytes = r->length;
    if (bytes < 16 || offset + bytes != ringBytes_ || position + bytes > end ||
        r->check != checkOf(position, kPad, r->length, 0, 0, 0))
      return nullptr;
    return r;
  }
  // A line, a recorder's line a dump placed, or the void of one.
  if ((state != kLine && state != kRecorded && state != kVoid) ||
      ringBytes_ - offset < kRecordHeaderBytes)
    return nullptr;
  bytes = recordBytes(r->length);
  const std::size_t most = state == kVoid ? ringBytes_ : longest_;
  if (r->length > most || offset + bytes > ringBytes_ || position + bytes > end) return nullptr;
  // A live journal's records are this process's own; a dead one's are
  // checked word for word.
  if (recovering_ && r->check != checkOf(position, state, r->length, r->level, r->stamp, r->tid))
    return nullptr;
  return r;
}

std::uint64_t Journal::unreportedLosses() const {
  if (!map_.base) return 0;
  const std::uint64_t lost = header(map_).lost.load(std::memory_order_acquire) & ~kSealed;
  return lost > reported_ ? lost - reported_ : 0;
}

std::size_t Journal::lossText(char* out, std::size_t size, std::uint64_t lost, int error) {
  // Put together by hand: the crash handler and a signal handler's direct
  // write may write it, so no formatting function of the C library (locale)
  // is called. The system's text is only looked up for a write error.
  char reason[256];
  if (error > 0) os::errorTextInto(error, reason, sizeof reason);
  const char* why = error > 0           ? reason
                    : error == kCutOff  ? "cut off in their put when the process ended"
                    : error == kStalled ? "passed by: their put did not finish in time"
                                        : "journal full";
  char digits[24];
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + lost % 10);
    lost /= 10;
  } while (lost != 0);
  std::size_t n = 0;
  auto append = [&](const char* text, std::size_t length) {
    for (std::size_t i = 0; i < length && n + 1 < size; ++i) out[n++] = text[i];
  };
  append("plwrt: ", 7);
  while (count > 0 && n + 1 < size) out[n++] = digits[--count];
  append(" lines lost (", 13);
  append(why, std::strlen(why));
  append(")", 1);
  if (size > 0) out[n] = '\0';
  return n;
}

void Journal::commit(const TraceFile& file, std::uint64_t direct, std::uint64_t directLost) {
  if (successor_) {
    // Retired: the one that took its place tells recovery what the trace
    // file holds (a loss line of this journal counts as written or cut
    // away, not as reported there); its own header too, in case it stays
    // behind where a recovery finds it (a renamed folder or name).
    if (lastStamp_ > successor_->lastStamp_) successor_->lastStamp_ = lastStamp_;
    successor_->commit(file, direct, 0);
  }
  if (!map_.base) return;  // closed at exit: lines are written at once
  Header& h = header(map_);
  const std::uint32_t next = 1 - (h.commitIndex.load(std::memory_order_relaxed) & 1);
  Commit& c = h.commits[next];
  c.sequence = file.sequence;
  c.size = file.size;
  c.direct = direct;
  c.directLost = directLost;
  c.read = read_;
  c.lastStamp = lastStamp_;
  c.reported = reported_;
  h.commitIndex.store(next, std::memory_order_release);
}

int Journal::writeBatch(TraceFile& file, const char* data, std::size_t size, std::uint64_t read,
                        std::uint64_t stamp) {
  if (size > 0) {
    const bool opening = file.handle == os::kNoFile;
    const int opened = file.ensureOpen();
    if (opened != 0) return opened;
    if (opening) commit(file, 0, 0);
    const int error = file.append(data, size);
    if (error != 0) {
      failure_ = error;
      return error;  // the lines stay in the ring
    }
  }
  if (read == read_) return 0;
  const std::uint64_t from = read_;
  read_ = read;
  lastStamp_ = stamp;
  commit(file, 0, 0);
  if (recovering_) return 0;
  release(from, read);
  if (file.watch) file.watch->roomFreed();
  return 0;
}

void Journal::release(std::uint64_t from, std::uint64_t to) {
  // The records written are made free: their ready words go back to 0
  // before the puts may claim their bytes again.
  for (std::uint64_t p = from; p < to;) {
    std::uint64_t bytes = 16;
    if ((bytes = passedBy(p, to)) != 0) {
      // A claim passed by: its words stay cut.
    } else if (readyAt(p, to, bytes))
      recordAt(p)->state.store(0, std::memory_order_relaxed);
    else
      bytes = 16;
    p += bytes;
  }
  header(map_).read.store(to, std::memory_order_release);
}

int Journal::lossReason() {
  // The reason a put saw, else a write that failed since the last report
  // (the journal filled because the file could not be written), else none.
  Header& h = header(map_);
  const int seen = h.lossError.exchange(0, std::memory_order_relaxed);
  return seen != 0 ? seen : failure_;
}

int Journal::writeLoss(TraceFile& file, std::uint64_t count, int error) {
  char text[320];
  const std::size_t textLength =
      lossText(text, sizeof text, count, error == kTooLong ? EFBIG : error);
  char line[400];
  char* at = prefix_.write(line, lastStamp_, 0, 0);
  std::memcpy(at, text, textLength);
  at[textLength] = '\n';
  const std::size_t length = static_cast<std::size_t>(at + textLength + 1 - line);
  const int opened = file.openFor(length, lastStamp_, prefix_.form());
  if (opened != 0) return opened;
  // Counts of the puts' losses (not the writer's own: records cut off,
  // passed by or too long) are reported ones.
  const bool counted = error != kCutOff && error != kTooLong && error != kStalled;
  if (counted) reported_ += count;
  commit(file, length, counted ? count : 0);
  const int failed = file.append(line, length);
  if (failed != 0 && counted) reported_ -= count;
  if (failed == 0 && counted) failure_ = 0;
  if (failed != 0) failure_ = failed;
  commit(file, 0, 0);
  return failed;
}

int Journal::writeMark(TraceFile& file, std::uint64_t back, std::uint64_t stamp) {
  char line[kLongestMark];
  char* at = prefix_.write(line, stamp, 0, 0);
  at += clockStepText(at, back);
  *at++ = '\n';
  const std::size_t length = static_cast<std::size_t>(at - line);
  const int opened = file.openFor(length, stamp, prefix_.form());
  if (opened != 0) return opened;
  const std::uint64_t before = lastStamp_;
  lastStamp_ = stamp;
  commit(file, length, 0);
  const int failed = file.append(line, length);
  if (failed != 0) {
    failure_ = failed;
    lastStamp_ = before;  // marked again with the next try
  }
  commit(file, 0, 0);
  return failed;
}

std::uint64_t Journal::orderStamp(TraceFile& file, std::uint64_t stamp) {
  std::uint64_t back = 0;
  const std::uint64_t taken = stampAfter(lastStamp_, stamp, back);
  if (back != 0 && writeMark(file, back, taken) != 0) return lastStamp_;
  lastStamp_ = taken;
  return taken;
}

int Journal::drain(TraceFile& file, char* buffer, std::size_t bufferBytes, Pass pass,
                   std::uint64_t* written) {
  if (written) *written = 0;
  if (!map_.base) return 0;
  Header& h = header(map_);
  // A file deleted (or its folder removed) while open: the next one starts.
  if (file.handle != os::kNoFile && os::fileUnlinked(file.handle)) {
    file.close();
    commit(file, 0, 0);
  }
  // Losses counted before the end is read lie before it.
  const std::uint64_t lost = h.lost.load(std::memory_order_acquire) & ~kSealed;
  DrainPass p;
  p.end = claimedEnd(&p.endKnown);
  // A gap before the end of the claims is a put cut off; one past a
  // damaged cursor's end is none that is known of.
  p.claims = p.endKnown ? p.end : read_;
  // A recovery does not stop at the cursor: from the committed read
  // position it reads, by the records' checks, up to a ring's worth (a
  // record of an earlier round of the ring fails its check); past a sound
  // cursor only while whole records come.
  if (recovering_) p.end = read_ + ringBytes_;
  if (!recovering_) {
    reserveAhead(p.end);
    noteClaims(p.end);
  }
  p.at = read_;
  p.stamp = lastStamp_;
  p.buffer = buffer;
  p.bufferBytes = bufferBytes;
  int error = 0;
  while (p.at < p.end) {
    std::uint64_t bytes = 0;
    const Record* r = readyAt(p.at, p.end, bytes);
    if (!r ? !passNotReady(p) : !placeRecord(file, p, *r, bytes, error)) break;
  }
  if (error == 0) error = writeBatch(file, buffer, p.used, p.at, p.stamp);
  if (error == 0 && p.at == p.end) error = endPass(file, lost, pass);
  if (written) *written = p.total;
  return error;
}

bool Journal::passNotReady(DrainPass& p) {
  std::uint64_t bytes = 0;
  // A claim passed by already (and counted): a pass that wrote nothing
  // after it, its write failed; or a recovery.
  if ((bytes = passedBy(p.at, p.end)) != 0) {
    p.at += bytes;
    return true;
  }
  // Not ready: a put under way. One that stays so past the bound is passed
  // by (its thread stopped, starved, ended or jumped out of it): the lines
  // of the other threads go on.
  if (!recovering_ && !cutOff_) {
    if (!passStalled(p.at, p.end, bytes)) return false;
    ++stalled_;
    p.at += bytes;
    return true;
  }
  // In a recovery its process is gone, and at exit once the other threads
  // are: the record was cut off, and the next whole one is found by its
  // check.
  if (p.at >= p.claims && p.endKnown) {
    // Past a sound cursor's end: the records a cursor damaged low left out
    // are read while they come whole; the rest of the ring is not searched.
    p.end = p.at;
    return false;
  }
  if (p.at < p.claims) ++torn_;
  // A cut-off record is searched past within the claims of a sound cursor,
  // else within the ring.
  p.at = nextWhole(p.at, p.at < p.claims && p.endKnown ? p.claims : p.end);
  return true;
}

bool Journal::placeRecord(TraceFile& file, DrainPass& p, const Record& r, std::uint64_t bytes,
                          int& error) {
  const std::uint32_t state = r.state.load(std::memory_order_relaxed);
  if (state == kPad || state == kVoid) {
    p.at += bytes;
    return true;
  }
  if (lossUpTo_ > reported_ && p.used == 0) {
    // The losses of an earlier pass come before this pass's lines.
    lastStamp_ = p.stamp;
    if ((error = writeLoss(file, lossUpTo_ - reported_, lossReason())) != 0) return false;
  }
  const std::size_t lineLength = lineBytes(r);
  if (!file.fits(lineLength)) {
    // Longer than the process's file-size limit, lowered since the journal
    // was made: no file holds it. It is passed by and counted, after the
    // lines before it.
    if ((error = writeBatch(file, p.buffer, p.used, p.at + bytes, p.stamp)) != 0) return false;
    p.used = 0;
    p.at += bytes;
    ++tooLong_;
    if ((error = writeLoss(file, tooLong_, kTooLong)) != 0) return false;
    tooLong_ = 0;
    return true;
  }
  // Stamps never go backwards in the file, but for a step of the clock
  // back, whose mark follows the lines before it, and for a recorder's
  // lines, which keep their own and lift no later line's (nor rotate by
  // it). The line's stamp as written decides its rotation by the clock.
  std::uint64_t back = 0;
  const std::uint64_t lineStamp = state == kRecorded ? p.stamp : stampAfter(p.stamp, r.stamp, back);
  if (back != 0) {
    if ((error = writeBatch(file, p.buffer, p.used, p.at, p.stamp)) != 0) return false;
    p.used = 0;
    if ((error = writeMark(file, back, lineStamp)) != 0) return false;
    p.stamp = lineStamp;
  }
  const std::uint64_t boundary = file.boundary;
  const bool rotate = file.startsNewFile(p.used, lineLength, lineStamp, prefix_.form());
  if (rotate || p.used + lineLength > p.bufferBytes) {
    // The batch so far goes into the file it was made for; a line that
    // starts the next file closes this one.
    if ((error = writeBatch(file, p.buffer, p.used, p.at, p.stamp)) != 0) {
      file.boundary = boundary;  // the line is asked again
      return false;
    }
    p.used = 0;
    if (rotate) file.close();
    // A buffer smaller than kBufferBytes (a signal handler's, on its
    // stack) stops before a line it cannot hold.
    if (lineLength > p.bufferBytes) return false;
  }
  if (state != kRecorded) p.stamp = lineStamp;
  writeLine(p.buffer + p.used, r, state == kRecorded ? r.stamp : p.stamp);
  p.used += lineLength;
  p.total += lineLength;
  p.at += bytes;
  return true;
}

std::uint64_t Journal::claimedEnd(bool* known) const {
  const std::uint64_t end = header(map_).cursor.load(std::memory_order_acquire) & ~kSealed;
  const bool damaged = end < read_ || end - read_ > ringBytes_ || (end & 15) != 0;
  if (known) *known = !damaged;
  return damaged ? read_ + ringBytes_ : end;
}

void Journal::reserveAhead(std::uint64_t end) {
  const std::uint64_t limit = reserved_.load(std::memory_order_acquire);
  if (limit != kAllReserved && end > limit / 2) reserve(end + limit / 2);
}

std::uint64_t Journal::nextWhole(std::uint64_t at, std::uint64_t end) const {
  std::uint64_t bytes = 0;
  at += 16;
  while (at < end && !readyAt(at, end, bytes)) at += 16;
  return at;
}

std::size_t Journal::lineBytes(const Record& r) const {
  return prefix_.length(r.tid, r.level) + r.length + 1;
}

void Journal::writeLine(char* out, const Record& r, std::uint64_t stamp) {
  char* text = prefix_.write(out, stamp, r.tid, r.level);
  std::memcpy(text, reinterpret_cast<const unsigned char*>(&r) + kRecordHeaderBytes, r.length);
  text[r.length] = '\n';
}

std::int64_t Journal::claimedSince(std::uint64_t position) const {
  // The first look of the writer that saw the claims pass `position`.
  for (const Seen& seen : seen_)
    if (seen.micros != 0 && seen.end > position) return seen.micros;
  return 0;
}

void Journal::noteClaims(std::uint64_t end) {
  // A look at the claims' end every eighth of the stall bound, the last
  // kSeen kept: a claim older than the bound is known to be.
  const os::Clock clock = os::now();
  const std::int64_t now = clock.seconds * 1000000 + clock.micros;
  Seen& last = seen_[kSeen - 1];
  if (last.micros != 0 && now - last.micros < g_stallBound.load(std::memory_order_relaxed) / 8 &&
      now >= last.micros)
    return;
  for (std::size_t i = 0; i + 1 < kSeen; ++i) seen_[i] = seen_[i + 1];
  last = {end, now};
}

bool Journal::passStalled(std::uint64_t position, std::uint64_t end, std::uint64_t& bytes) {
  Record* r = recordAt(position);
  std::uint32_t state = 0;
  if (!stallNow_) {
    const std::int64_t since = claimedSince(position);
    const os::Clock clock = os::now();
    const std::int64_t now = clock.seconds * 1000000 + clock.micros;
    if (since == 0 || now - since < g_stallBound.load(std::memory_order_relaxed)) return false;
  }
  state = r->state.load(std::memory_order_acquire);
  if (state == kLine || state == kPad) return false;  // made ready meanwhile (or damaged)
  if ((state & kClaimedBit) != 0 && claimedWord(salt_, position, claimedBytes(state)) == state) {
    // Claimed, its size known: taken from its put with one compare-exchange
    // (the put's ready store is one too: one of them wins).
    bytes = claimedBytes(state);
    if (bytes < 16 || position + bytes > end) return false;
    return r->state.compare_exchange_strong(state, cutWord(salt_, position, bytes),
                                            std::memory_order_acq_rel, std::memory_order_acquire);
  }
  // A put between its claim and its first store: its claim reaches the next
  // one (a first word claimed or ready and well formed), or the end. Every
  // word up to there is taken, each with a compare-exchange, so that the
  // first store of each put claiming in between fails; one that wins first
  // is a claim's start, where the pass stops.
  std::uint64_t next = position + 16;
  while (next < end && !claimStart(next, end)) next += 16;
  for (std::uint64_t at = position; at < next; at += 16) {
    std::atomic<std::uint32_t>& word = recordAt(at)->state;
    const std::uint32_t cut = cutWord(salt_, at, 16);
    std::uint32_t seen = word.load(std::memory_order_acquire);
    while (seen != cut && !claimStart(at, end) &&
           !word.compare_exchange_weak(seen, cut, std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
    }
    if (seen != cut && claimStart(at, end)) {
      if (at == position) return false;  // its put marked it claimed just now
      next = at;
      break;
    }
  }
  bytes = next - position;
  return true;
}

std::uint64_t Journal::passedBy(std::uint64_t position, std::uint64_t end) const {
  const std::uint32_t state = recordAt(position)->state.load(std::memory_order_acquire);
  const std::uint64_t bytes = claimedBytes(state);
  if ((state & 0xc0000000u) != 0x40000000u || bytes < 16 || position + bytes > end ||
      cutWord(salt_, position, bytes) != state)
    return 0;
  return bytes;
}

bool Journal::claimStart(std::uint64_t position, std::uint64_t end) const {
  const std::uint32_t state = recordAt(position)->state.load(std::memory_order_acquire);
  if ((state & kClaimedBit) != 0) return claimedWord(salt_, position, claimedBytes(state)) == state;
  if (state != kLine && state != kPad) return false;
  std::uint64_t bytes = 0;
  const Record* r = readyAt(position, end, bytes);
  return r && r->check == checkOf(position, state, r->length, state == kPad ? 0 : r->level,
                                  state == kPad ? 0 : r->stamp, state == kPad ? 0 : r->tid);
}

void Journal::setStallBound(std::int64_t micros) {
  g_stallBound.store(micros, std::memory_order_relaxed);
}

int Journal::endPass(TraceFile& file, std::uint64_t lost, Pass pass) {
  // The records passed by are told at once, after the lines before them.
  int error = 0;
  if (stalled_ > 0 && (error = writeLoss(file, stalled_, kStalled)) != 0) return error;
  stalled_ = 0;
  // The drops counted before the pass's end was read lie before every line
  // claimed after it. Their count is written with the next line, or now
  // when the pass is final, so that one gap gets one line.
  lossUpTo_ = lost;
  // A count of lines too long for any file whose line could not be written.
  if (tooLong_ > 0 && (error = writeLoss(file, tooLong_, kTooLong)) == 0) tooLong_ = 0;
  if (error != 0 || (pass != Pass::final && !recovering_)) return error;
  if (lost > reported_) error = writeLoss(file, lost - reported_, lossReason());
  if (error == 0 && torn_ > 0 && (error = writeLoss(file, torn_, kCutOff)) == 0) torn_ = 0;
  return error;
}

int Journal::writeDirect(TraceFile& file, const char* head, std::size_t headLength,
                         const char* text, std::size_t textLength, std::uint64_t stamp) {
  const std::size_t length = headLength + (text ? textLength + 1 : 0);
  const int opened = file.openFor(length, stamp, prefix_.form());
  if (opened != 0) return opened;
  if (stamp > lastStamp_) lastStamp_ = stamp;
  commit(file, length, 0);
  // Three writes under one commit: a torn end is cut back as one line.
  if (file.watch) file.watch->writing();
  int error = os::writeAllCode(file.handle, head, headLength);
  if (error == 0 && text) error = os::writeAllCode(file.handle, text, textLength);
  if (error == 0 && text) error = os::writeAllCode(file.handle, "\n", 1);
  if (file.watch) file.watch->written();
  if (error != 0) {
    os::truncateFile(file.handle, file.size);
    file.lastError = error;
  } else {
    file.size += length;
    file.lastError = 0;
  }
  commit(file, 0, 0);
  return error;
}

}  // namespace plwrt
