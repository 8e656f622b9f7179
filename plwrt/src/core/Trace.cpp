// Trace.cpp - one trace: settings, journal, files with rotation, ring.
#include "core/Trace.h"

#include <cstring>

#include "format/LineFormat.h"
#include "ring/RingLayout.h"
#include "format/Names.h"
#include "store/Privacy.h"
#include "env/Report.h"
#include "store/Retention.h"
#include "core/Writer.h"

namespace plwrt {

void resetThreadCache() { resetThreadState(); }

bool writesToFile(int fileThreshold, int level) {
  if (fileThreshold >= 1000) return false;
  return fileThreshold <= 0 || level >= fileThreshold;
}

namespace {

std::string withSeparator(const std::string& folder) {
  std::string base = folder;
  if (!base.empty() && std::strchr(os::pathSeparators(), base.back()) == nullptr) base += '/';
  return base;
}

// Opens the journal, the first file and the ring of `trace` (also in a
// forked child, for its own).
}  // namespace

Result Trace::open(const std::string& name, const std::string& folder, std::uint32_t fileLimitKiB,
                   std::uint32_t ringKiB, std::shared_ptr<Trace>& out, Result& ringError) {
  ringError = kOk;
  prepareTraceOpen();
  std::shared_ptr<Trace> trace(new Trace());
  trace->name_ = name;
  trace->folder_ = withSeparator(folder);
  trace->ringKiB_ = ringKiB;
  TraceFile& file = trace->file_;
  file.folder = trace->folder_;
  file.name = name;
  file.limit = static_cast<std::uint64_t>(fileLimitKiB) * 1024;
  file.pid = os::processId();
  const std::int64_t now = os::now().seconds;
  os::refreshLocalTime(now);  // before any line needs it
  file.start = os::localTime(now);
  file.dir = &trace->folderHandle_;
  file.rotated = &trace->rotated_;
  // Settings from the environment win over the program's for this trace.
  trace->overrides_ = environmentOverrides(name);
  const Overrides& env = trace->overrides_;
  if (env.logLevel) trace->logLevel_.store(env.logLevelValue);
  if (env.fileThreshold) trace->fileThreshold_.store(env.fileThresholdValue);
  if (env.shmThreshold) trace->shmThreshold_.store(env.shmThresholdValue);
  if (!trace->folderHandle_.open(folder)) {
    report(name, "folder",
           "cannot create folder " + folder + ": " + os::errorText(os::lastErrorCode()));
    return PLWR_E_IO;
  }
  const int opened = file.openNext();
  if (opened != 0) {
    report(name, "create",
           "cannot create " + file.pathOf(file.sequence + 1) + ": " + os::errorText(opened));
    return PLWR_E_IO;
  }
  const int journaled = trace->journal_.create(file);
  if (journaled != 0) {
    report(name, "journal",
           "cannot create " + file.folder + Journal::fileName(name, file.pid) + ": " +
               os::errorText(journaled));
    file.close();
    return PLWR_E_IO;
  }
  if (ringKiB > 0) {
    const Result made = trace->ring_.create(name, ringKiB);
    if (made == PLWR_E_BAD_ARGUMENT) return made;
    if (made != kOk) {
      // The files work without it.
      ringError = made;
      report(name, "ring", "cannot create its shared-memory ring: the trace goes on without it");
    }
  }
  trace->retentionKey_ = retentionTraceOpened(trace->folder_, name);
  // Forwarding hook: the spec in force now decides; the sender's loss
  // notices become records of level 0 of this trace.
  Trace* self = trace.get();
  trace->forward_ = Forwarder::fromSettings(name, [self](const char* text) { self->put(0, text); });
  if (!Writer::instance().add(trace.get())) return PLWR_E_NO_MEMORY;
  out = std::move(trace);
  return kOk;
}

Trace::~Trace() { close(); }

Result Trace::reopenInChild() {
  // A signal handler's put that interrupted the reopening: dropped.
  if (HoldingLocks::here()) return PLWR_E_IO;
  const HoldingLocks held;
  std::lock_guard<SpinLock> lock(writeLock_);
  if (!forked_.load(std::memory_order_relaxed)) return kOk;
  file_.pid = os::processId();
  file_.start = os::localTime(os::now().seconds);
  file_.sequence = 0;
  file_.size = 0;
  Result result = kOk;
  const int opened = file_.openNext();
  if (opened != 0) {
    report(name_, "create", "cannot create " + file_.pathOf(1) + ": " + os::errorText(opened));
    result = PLWR_E_IO;
  } else if (journal_.create(file_) != 0) {
    result = PLWR_E_IO;
  }
  if (ringKiB_ > 0) ring_.create(name_, ringKiB_);
  if (result == kOk) {
    Writer::instance().add(this);
    forked_.store(false, std::memory_order_release);
  }
  recoverParent();
  return result;
}

void Trace::recoverParent() {
  // The parent's lines were left in its journal at the fork (the fork
  // handler writes nothing); its writer writes them while it lives.
  const std::uint64_t parent = parentPid_.load(std::memory_order_relaxed);
  if (parent == 0 || os::parentProcessId() == parent) return;
  if (parentPid_.exchange(0, std::memory_order_relaxed) != parent) return;
  Journal::recoverFolder(folder_);
}

Result Trace::put(int level, const char* text) {
  if (!text) return PLWR_E_NULL_ARGUMENT;
  if (closed_.load(std::memory_order_acquire)) return kClosed;
  if (level > logLevel_.load(std::memory_order_relaxed)) return kOk;
  const bool toFile = writesToFile(fileThreshold_.load(std::memory_order_relaxed), level);
  const bool toRing = level <= shmThreshold_.load(std::memory_order_relaxed) && ring_.active();
  const bool toForward = forward_ && forward_->wants(level);  // forwarding hook
  if (!toFile && !toRing && !toForward) return kOk;
  if (forked_.load(std::memory_order_acquire)) {
    const Result reopened = reopenInChild();
    if (reopened != kOk) return reopened;
  }
  ThreadState& thread = threadState();
  const std::size_t textLength = std::strlen(text);
  Result result = kOk;
  if (toFile || toRing)
    result = putLine(thread, level, text, textLength, toFile, toRing);
  else
    takeStamp(thread, 0);
  if (toForward) {
    // Forwarding hook: with the stamp of the record's own line, queued
    // without waiting.
    os::Clock clock;
    clock.seconds = static_cast<std::int64_t>(thread.lastStamp / 1000000u);
    clock.micros = static_cast<std::int32_t>(thread.lastStamp % 1000000u);
    forward_->offer(clock, thread.pid, thread.tid, level, text, textLength);
  }
  return result;
}

Result Trace::putLine(ThreadState& thread, int level, const char* text, std::size_t textLength,
                      bool toFile, bool toRing) {
  const std::size_t lineLength = prefixLength(thread, level) + textLength + 1;
  // A line too long for a segment, and every line after the exit flush,
  // goes straight to the file.
  if (toFile &&
      (lineLength > journal::kLongestLine || writeThrough_.load(std::memory_order_relaxed)))
    return putLong(level, text, textLength);
  const bool nested = thread.inPut;
  const bool wasNested = thread.nested;
  thread.inPut = true;
  thread.nested = nested;
  Result result = kOk;
  if (toFile) {
    result = putToJournal(thread, level, text, textLength, lineLength, toRing, nested);
  } else {
    const std::uint64_t stamp = takeStamp(thread, 0);
    char head[kLongestPrefix];
    const std::size_t headLength =
        static_cast<std::size_t>(writePrefix(head, thread, stamp, level) - head);
    writeRing(head, headLength, text, textLength);
  }
  thread.inPut = nested;
  thread.nested = wasNested;
  if (toFile && !nested &&
      (writeThrough_.load(std::memory_order_relaxed) ||
       (settings().flushLevelSet && level <= settings().flushLevel))) {
    // Written at once, after the lines before it, by this thread.
    Writer::instance().flush(*this, false);
  }
  return result;
}

Result Trace::putToJournal(ThreadState& thread, int level, const char* text, std::size_t textLength,
                           std::size_t lineLength, bool toRing, bool nested) {
  for (int attempt = 0;; ++attempt) {
    Segment* segment = nullptr;
    for (int round = 0; round < 64 && !segment; ++round) {
      segment = journal_.claim(thread.slot);
      if (!segment) os::yieldThread();
    }
    if (!segment) {
      journal_.countUnplaced();
      return PLWR_E_IO;
    }
    const std::uint64_t stamp = takeStamp(thread, journal_.floorOf(segment));
    journal_.announce(segment, stamp);
    bool wake = false;
    writeLossLine(thread, segment, stamp, wake);
    // While the file cannot be written, a full segment drops at once (the
    // writer keeps trying); otherwise the put helps writing first.
    const bool last = nested || HoldingLocks::here() || attempt > 1 ||
                      writeError_.load(std::memory_order_relaxed) != 0;
    char* at = journal_.reserve(segment, lineLength, stamp, last, wake);
    if (at) {
      writeLine(at, thread, stamp, level, text, textLength);
      if (toRing) ring_.write(at, lineLength - 1);
      journal_.publish(segment);
    }
    journal_.release(segment);
    // A nested put does not notify: the interrupted code may be inside the
    // condition variable (the writer wakes on its own within its bound).
    if (wake && !nested) Writer::instance().wake();
    if (at) return kOk;
    if (last) {
      // Counted, and reported in the file later with the reason.
      lossError_.store(writeError_.load(std::memory_order_relaxed), std::memory_order_relaxed);
      return PLWR_E_IO;
    }
    // The segment is full: the writer has fallen behind. This put writes
    // what is pending itself (after a write under way ends), holding no
    // segment, so that no other put waits for it; then it tries again. The
    // second time it writes past the horizon too (a put stalled in another
    // thread must not hold this one up), which may set that put's line a
    // little out of stamp order. Only a file that cannot be written (disk
    // full) then drops the line.
    Writer::instance().flush(*this, attempt > 0);
  }
}

void Trace::writeLossLine(ThreadState& thread, Segment* segment, std::uint64_t stamp, bool& wake) {
  const std::uint64_t lost = journal_.unreported(segment);
  if (lost == 0) return;
  // The gap gets its line, of level 0, before the next line.
  char marker[320];
  const std::size_t markerSize =
      Journal::lossText(marker, sizeof marker, lost, lossError_.load(std::memory_order_relaxed));
  const std::size_t markerLength = prefixLength(thread, 0) + markerSize + 1;
  if (char* at = journal_.reserve(segment, markerLength, stamp, false, wake)) {
    writeLine(at, thread, stamp, 0, marker, markerSize);
    journal_.publish(segment);
    journal_.reported(segment, lost);
  }
}

void Trace::writeLossLines() {
  // At close no put is under way: every segment with lines lost since its
  // last put gets its count now.
  ThreadState& thread = threadState();
  for (std::uint32_t i = 0; i < journal::kSegments; ++i) {
    Segment* segment = journal_.claimWithLosses(i);
    if (!segment) continue;
    bool wake = false;
    const std::uint64_t stamp = takeStamp(thread, journal_.floorOf(segment));
    journal_.announce(segment, stamp);
    writeLossLine(thread, segment, stamp, wake);
    journal_.release(segment);
  }
}

Result Trace::putLong(int level, const char* text, std::size_t textLength) {
  ThreadState& thread = threadState();
  if (thread.inPut || HoldingLocks::here()) {
    // A signal handler's, on a thread in the middle of a put or holding the
    // locks this one needs: dropped, and counted in the journal.
    for (std::uint32_t k = 0; k < journal::kSegments; ++k) {
      if (Segment* segment = journal_.claim(thread.slot + k)) {
        journal_.countLost(segment);
        journal_.release(segment);
        return PLWR_E_IO;
      }
    }
    journal_.countUnplaced();
    return PLWR_E_IO;
  }
  // A signal handler's put from now on sees a put under way.
  thread.inPut = true;
  // The lines before it first (after the exit flush there are none), then
  // this one straight to the file, its prefix and text from where they are
  // (nothing is allocated).
  if (!writeThrough_.load(std::memory_order_relaxed)) Writer::instance().flush(*this, true);
  int error = 0;
  {
    const HoldingLocks held;
    std::lock_guard<SpinLock> lock(writeLock_);
    const std::uint64_t stamp = takeStamp(thread, 0);
    // A line that fits is written with one write (after the exit flush
    // every line comes here, and the process may end between two writes).
    char line[4096];
    const std::size_t headLength =
        static_cast<std::size_t>(writePrefix(line, thread, stamp, level) - line);
    if (ring_.active() && level <= shmThreshold_.load(std::memory_order_relaxed))
      writeRing(line, headLength, text, textLength);
    if (headLength + textLength + 1 <= sizeof line) {
      std::memcpy(line + headLength, text, textLength);
      line[headLength + textLength] = '\n';
      error = journal_.writeDirect(file_, line, headLength + textLength + 1, nullptr, 0);
    } else {
      error = journal_.writeDirect(file_, line, headLength, text, textLength);
    }
    noteWrite(error);
  }
  thread.inPut = false;
  return error == 0 ? kOk : PLWR_E_IO;
}

void Trace::writeRing(const char* head, std::size_t headLength, const char* text,
                      std::size_t textLength) {
  // The ring cuts a record to a slot's text: only that much is put
  // together, on the stack.
  char record[ring::kSlotTextBytes];
  if (headLength > sizeof record) headLength = sizeof record;
  std::memcpy(record, head, headLength);
  const std::size_t room = sizeof record - headLength;
  const std::size_t taken = textLength < room ? textLength : room;
  std::memcpy(record + headLength, text, taken);
  ring_.write(record, headLength + taken);
}

void Trace::noteWrite(int error) {
  const int before = writeError_.exchange(error, std::memory_order_relaxed);
  if (error == 0 || before == error) return;
  try {
    report(name_, "write",
           "cannot write " + file_.pathOf(file_.sequence) + ": " + os::errorText(error));
  } catch (...) {
    // Out of memory: the flush's code still tells.
  }
}

std::uint64_t Trace::writePending(char* buffer, std::size_t bytes, bool all) {
  if (forked_.load(std::memory_order_acquire)) return 0;
  recoverParent();
  std::lock_guard<SpinLock> lock(writeLock_);
  std::uint64_t written = 0;
  const int error = journal_.drain(file_, all, buffer, bytes, &written);
  noteWrite(error);
  // A put that reached the journal as the exit flush began wrote itself
  // out: the journal's file goes once nothing is left in it.
  if (writeThrough_.load(std::memory_order_relaxed) && error == 0 && journal_.pending() == 0)
    journal_.unlinkFile();
  return written;
}

void Trace::crashWrite(char* buffer, std::size_t bytes) {
  if (forked_.load(std::memory_order_relaxed) || closed_.load(std::memory_order_relaxed)) return;
  // The writer thread may be in a pass: wait for it to end it (a busy disk
  // may take a while), never for ever (it may be the thread that crashed):
  // half a second at most, by the clock, which a signal handler may read.
  const os::Clock start = os::now();
  while (!writeLock_.try_lock()) {
    const os::Clock now = os::now();
    if ((now.seconds - start.seconds) * 1000000 + (now.micros - start.micros) > 500000) return;
    os::yieldThread();
  }
  const int error = journal_.drain(file_, true, buffer, bytes);
  // Everything is in the file: the journal's name goes (its mapping stays
  // for the puts of other threads until the process ends).
  if (error == 0 && journal_.pending() == 0) journal_.unlinkFile();
  writeLock_.unlock();
}

Result Trace::flush() {
  if (closed_.load(std::memory_order_acquire)) return kClosed;
  Writer::instance().flush(*this, false);
  return writeError_.load(std::memory_order_relaxed) == 0 ? kOk : PLWR_E_IO;
}

Result Trace::close() {
  // Forwarding hook: drains first, as the sender's loss notice is put into
  // this trace.
  if (forward_ && !closed_.load(std::memory_order_acquire)) forward_->close();
  if (closed_.exchange(true)) return kClosed;
  Writer::instance().remove(this);
  Result result = kOk;
  if (!forked_.load(std::memory_order_relaxed)) {
    if (journal_.open()) writeLossLines();
    Writer::instance().flush(*this, true);
    const HoldingLocks held;
    std::lock_guard<SpinLock> lock(writeLock_);
    const int error = writeError_.load(std::memory_order_relaxed);
    if (error != 0) result = PLWR_E_IO;
    // Lines that could not be written stay in the journal for recovery.
    journal_.close(error == 0 && journal_.pending() == 0);
  }
  const HoldingLocks held;
  std::lock_guard<SpinLock> lock(writeLock_);
  file_.close();
  ring_.remove();
  if (!retentionKey_.empty()) {
    retentionTraceClosed(retentionKey_);
    if (takeRotated()) applyRetention(folder_, name_);
  }
  return result;
}

void Trace::exitFlush() {
  if (closed_.load(std::memory_order_relaxed) || forked_.load(std::memory_order_relaxed)) return;
  if (forward_) forward_->exitDrain();  // forwarding hook, as in close()
  recoverParent();
  if (!Writer::instance().flushAtExit(*this)) return;  // the journal keeps them
  if (takeRotated()) applyRetention(folder_, name_);
  ring_.unpublish();
}

bool Trace::writePendingAtExit(char* buffer, std::size_t bytes, bool ownerGone) {
  if (!writeLock_.try_lock_spinning(ownerGone ? 1 : 100000)) {
    if (!ownerGone) return false;
    // Its holder was ended in mid-write: the lock is taken over.
    writeLock_.reset();
    writeLock_.lock();
  }
  // Every later line is written at once, by its put, once this lock is
  // free again: after the lines before it. The puts already in the journal
  // are let finish (for a bounded time: a thread may have been stopped in
  // one), so that their lines are in this drain.
  writeThrough_.store(true, std::memory_order_seq_cst);
  for (int i = 0; i < 10000 && !journal_.idle(); ++i) os::yieldThread();
  // A writer ended in mid-write: take up from the last commit.
  if (ownerGone) journal_.resume(file_);
  const int error = journal_.drain(file_, true, buffer, bytes);
  noteWrite(error);
  // Everything written: the journal's file goes. Its mapping stays: a put
  // of another thread may still be on its way out of it, and unmapping
  // under it would crash the process as it ends.
  if (error == 0 && journal_.pending() == 0) journal_.unlinkFile();
  writeLock_.unlock();
  return true;
}

void Trace::forkedChild() {
  // Allocates nothing and takes no lock: the parent keeps and writes all
  // of it.
  if (!forked_.load(std::memory_order_relaxed))
    parentPid_.store(file_.pid, std::memory_order_relaxed);
  writeLock_.reset();
  journal_.detach();
  file_.close();
  ring_.detach();
  if (!closed_.load(std::memory_order_relaxed)) forked_.store(true, std::memory_order_release);
}

Result Trace::setLogLevel(int value) {
  if (closed_.load(std::memory_order_acquire)) return kClosed;
  if (overrides_.logLevel) return kOk;  // the environment's setting stays
  logLevel_.store(value, std::memory_order_relaxed);
  return kOk;
}

Result Trace::setFileThreshold(int value) {
  if (closed_.load(std::memory_order_acquire)) return kClosed;
  if (overrides_.fileThreshold) return kOk;  // the environment's setting stays
  fileThreshold_.store(value, std::memory_order_relaxed);
  return kOk;
}

Result Trace::setShmThreshold(int value) {
  if (closed_.load(std::memory_order_acquire)) return kClosed;
  if (overrides_.shmThreshold) return kOk;  // the environment's setting stays
  shmThreshold_.store(value, std::memory_order_relaxed);
  return kOk;
}

os::FileId Trace::liveFile() {
  std::lock_guard<SpinLock> lock(writeLock_);
  return file_.id;
}

}  // namespace plwrt
