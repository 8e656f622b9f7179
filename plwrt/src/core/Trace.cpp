// Trace.cpp - one trace: settings, journal, files with rotation, ring.
#include "core/Trace.h"

#include <cstring>

#include "core/LineFormat.h"
#include "format/Names.h"
#include "store/Privacy.h"
#include "env/Reporter.h"
#include "store/Retention.h"
#include "core/Writer.h"

namespace plwrt {

void resetThreadCache() { resetThreadState(); }

bool writesToFile(int fileThreshold, int level) {
  if (fileThreshold >= 1000) return false;
  return fileThreshold <= 0 || level >= fileThreshold;
}

namespace {

// The journals a trace makes again after deletions. Each costs a page while
// the trace lives (on Windows its whole mapping, which a view cannot shed):
// a folder whose cleaner takes it again and again gets a bounded number.
#if defined(_WIN32)
constexpr std::size_t kMostRenewals = 16;
#else
constexpr std::size_t kMostRenewals = 256;
#endif

std::string withSeparator(const std::string& folder) {
  std::string base = folder;
  if (!base.empty() && std::strchr(os::pathSeparators(), base.back()) == nullptr) base += '/';
  return base;
}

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
  file.rotated = &trace->rotated_;
  // Settings from the environment win over the program's for this trace.
  trace->overrides_ = environmentOverrides(name);
  const Overrides& env = trace->overrides_;
  if (env.logLevel) trace->logLevel_.store(env.logLevelValue);
  if (env.fileThreshold) trace->fileThreshold_.store(env.fileThresholdValue);
  if (env.shmThreshold) trace->shmThreshold_.store(env.shmThresholdValue);
  trace->folderHandle_ = os::TraceFolder::openShared(folder);
  if (!trace->folderHandle_) {
    report(name, "folder",
           "cannot create folder " + folder + ": " + os::errorText(os::lastErrorCode()));
    return PLWR_E_IO;
  }
  file.dir = trace->folderHandle_.get();
  const int opened = file.openNext();
  if (opened != 0) {
    report(name, "create",
           "cannot create " + file.pathOf(file.sequence + 1) + ": " + os::errorText(opened));
    return PLWR_E_IO;
  }
  trace->journalBytes_ = journal::ringBytesFor(journalKiB(), os::fileSizeLimit());
  if (trace->journalBytes_ == 0) {
    // No journal fits under the process's file-size limit: lines are
    // written at once.
    report(name, "journal",
           "the file-size limit leaves no room for a journal: lines are "
           "written at once");
    trace->writeThrough_.store(true, std::memory_order_relaxed);
  } else {
    const int journaled = trace->journal().create(file, trace->journalBytes_);
    if (journaled != 0) {
      report(name, "journal",
             "cannot create " + file.folder + Journal::fileName(name, file.pid) + ": " +
                 os::errorText(journaled));
      file.close();
      return PLWR_E_IO;
    }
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

Trace::~Trace() {
  close();
  os::TraceFolder::releaseShared(folderHandle_);
}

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
  } else if (journalBytes_ != 0 && journal().create(file_, journalBytes_) != 0) {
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
  // Orphaned as the parent ends, which may not be gone yet (a process not
  // yet reaped still exists, and recovery passes by its journal): the next
  // pass looks again.
  if (os::processAlive(parent)) return;
  if (parentPid_.exchange(0, std::memory_order_relaxed) != parent) return;
  Journal::recoverFolder(folder_);
}

Result Trace::put(int level, const char* text) {
  if (!text) return PLWR_E_NULL_ARGUMENT;
  if (closed_.load(std::memory_order_acquire)) return kClosed;
  if (level > logLevel_.load(std::memory_order_relaxed)) return kOk;
  const bool toFile = writesToFile(fileThreshold_.load(std::memory_order_relaxed), level);
  // A forked child has no ring until its first put makes one: that put's
  // record goes into it too.
  const bool forked = forked_.load(std::memory_order_acquire);
  bool toRing = level <= shmThreshold_.load(std::memory_order_relaxed) &&
                (ring_.active() || (forked && ringKiB_ > 0));
  const bool toForward = forward_ && forward_->wants(level);  // forwarding hook
  if (!toFile && !toRing && !toForward) return kOk;
  if (forked) {
    const Result reopened = reopenInChild();
    if (reopened != kOk) return reopened;
    toRing = toRing && ring_.active();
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
    // without waiting. The thread counts as in a put meanwhile: a signal
    // handler's put that interrupts the offer (which may hold the queue's
    // lock) only tries that lock and allocates nothing.
    os::Clock clock;
    clock.seconds = static_cast<std::int64_t>(thread.lastStamp / 1000000u);
    clock.micros = static_cast<std::int32_t>(thread.lastStamp % 1000000u);
    const bool wasInPut = thread.inPut;
    const bool nested = wasInPut || HoldingLocks::here();
    thread.inPut = true;
    forward_->offer(clock, thread.pid, thread.tid, level, text, textLength, nested);
    thread.inPut = wasInPut;
  }
  return result;
}

Result Trace::putLine(ThreadState& thread, int level, const char* text, std::size_t textLength,
                      bool toFile, bool toRing) {
  const bool nested = thread.inPut;
  // A put of a thread in a put or holding the runtime's locks (a signal
  // handler interrupted it) waits for no lock and wakes no one: the
  // interrupted code may hold the lock or be inside the writer's condition
  // variable.
  const bool mayLock = !nested && !HoldingLocks::here();
  // A line too long for the journal goes straight to the file, and so does
  // every line after the exit flush when there is no journal (none fits
  // under the file-size limit, or the exit flush closed it). After the exit
  // flush the journal stays mapped: a line goes into it and is written at
  // once (writeSoon), so that no put waits for the write lock.
  if (toFile && (textLength > journal().longestText() ||
                 (writeThrough_.load(std::memory_order_relaxed) && !journal().open())))
    return putDirect(thread, level, text, textLength, toRing);
  const bool wasNested = thread.nested;
  thread.inPut = true;
  thread.nested = nested;
  const std::uint64_t stamp = takeStamp(thread, 0);
  Result result = kOk;
  bool writeNow = false;
  if (toFile) {
    bool wake = false;
    // A full journal drops the line and counts it: the put never waits.
    if (putJournal(stamp, thread.tid, level, text, textLength, wake) != Journal::kPlaced) {
      result = PLWR_E_IO;
    } else {
      // The exit flush began while this line was on its way into the
      // journal (or had ended): the line is written now (the flush set
      // writeThrough_ before it sealed the claims; a claim after that sees
      // the flag).
      writeNow = writeThrough_.load(std::memory_order_relaxed);
    }
    if (wake && mayLock) Writer::instance().wake();
  }
  if (toRing) {
    // The ring keeps at most 496 bytes of a line: only those are built.
    char line[640];
    const std::size_t prefix = prefixLength(thread, level);
    const std::size_t room = sizeof line - prefix;
    const std::size_t kept = textLength < room ? textLength : room;
    char* at = writePrefix(line, thread, stamp, level);
    std::memcpy(at, text, kept);
    ring_.write(line, prefix + kept);
  }
  thread.inPut = nested;
  thread.nested = wasNested;
  if (toFile && settings().flushLevelSet && level <= settings().flushLevel) writeNow = true;
  // Written at once, after the lines before it: by this thread, or by the
  // one that holds the write lock before it lets go.
  if (writeNow) writeSoon(mayLock);
  return result;
}

// A put asks for the journal to be written (flushAsked_) and tries the
// write lock once; whoever holds the lock looks for the ask after each drain
// and once more after it lets go (releaseWrite). No ask is missed:
//   asker:  (A1) exchange flushAsked_ to true;   (A2) try_lock
//   holder: (H1) unlock;   (H2) compare-exchange flushAsked_ false -> false
// A1 and H2 are read-modify-writes of one atomic, so one comes first in its
// order. If A1 does, either an exchange of the holder took the ask and its
// drain came after it, or H2 reads true (a read-modify-write reads the
// latest value) and the holder takes the lock again (or another thread has
// it, which then looks in turn). If H2 does, A1 reads from it, so H1
// happens before A2, which sees the lock free: the asker takes it itself,
// unless a third thread took it first, which looks in turn (close and a
// forked child's reopening do not: an ask left there goes to the writer
// thread's next pass). A drain after the exchange in releaseWrite
// begins after the asked line was made ready (the ask is stored with
// release after the put, taken with acquire), so the drain writes it,
// unless a put of another thread claimed its place in the journal earlier
// and is not yet ready: that line and the ones after it wait for the next
// pass or the next ask. A holder writes for others kAskRounds times at most
// (the exit flush for 100 ms), so that asks that keep coming to a slow disk
// do not hold one put: the ask it leaves set goes to the writer thread
// (woken when the put may wake it, else within its bound), and after the
// exit flush to the next put, which tries the lock in turn.
void Trace::writeSoon(bool mayWake) {
  flushAsked_.exchange(true, std::memory_order_acq_rel);  // A1
  if (!writeLock_.try_lock()) return;  // A2: its holder writes the line before it lets go
  const HoldingLocks held;
  if (!releaseWrite(nullptr, false) && mayWake) Writer::instance().wake();
}

namespace {
std::int64_t microsNow() {
  const os::Clock now = os::now();
  return now.seconds * 1000000 + now.micros;
}
}  // namespace

bool Trace::releaseWrite(char* buffer, bool mayAllocate, int rounds, std::int64_t untilMicros) {
  for (;;) {
    bool left = false;  // an ask this holder leaves to another
    if (flushAsked_.load(std::memory_order_relaxed)) {
      // A batch buffer of the static ones (or the heap's, if allowed). With
      // every one in use by other traces' flushes, a small one on the stack
      // writes the lines that fit it; a longer line leaves the ask to the
      // next holder or the writer thread's next pass, which has its own.
      const FlushBuffer own(buffer == nullptr && mayAllocate, buffer != nullptr);
      char small[2048];
      char* batch = buffer ? buffer : own.data() ? own.data() : small;
      const std::size_t bytes = batch == small ? sizeof small : journal::kBufferBytes;
      while (rounds > 0 && flushAsked_.exchange(false, std::memory_order_acquire)) {
        --rounds;
        if (!journal().open()) continue;
        noteWrite(drainJournals(batch, bytes, true));
        // After the exit flush the journal's file goes once it is empty.
        if (writeThrough_.load(std::memory_order_relaxed) &&
            writeError_.load(std::memory_order_relaxed) == 0 && pending() == 0)
          journal().unlinkFile();
      }
      if (batch == small && journal().open() && pending() > 0) {
        flushAsked_.store(true, std::memory_order_relaxed);
        left = true;
      }
    }
    // A holder's writes for others are bounded: asks that keep coming while
    // a slow disk writes are left to the next holder or the writer thread.
    if (rounds == 0 || (untilMicros != 0 && microsNow() >= untilMicros)) left = true;
    writeLock_.unlock();  // H1
    bool asked = false;
    if (flushAsked_.compare_exchange_strong(asked, false, std::memory_order_acq_rel,
                                            std::memory_order_acquire))  // H2
      return true;
    if (left) return false;
    if (!writeLock_.try_lock()) return true;  // the new holder looks in turn
  }
}

Result Trace::putDirect(ThreadState& thread, int level, const char* text, std::size_t textLength,
                        bool toRing) {
  // A signal handler's, interrupting a put of this thread or a holder of
  // the locks: it only tries the write lock.
  const bool nested = thread.inPut || HoldingLocks::here();
  if (nested) {
    if (!writeLock_.try_lock()) {
      // Dropped, and counted; the holder writes the count before it lets go.
      countLost(0);
      writeSoon(false);
      return PLWR_E_IO;
    }
  } else {
    writeLock_.lock();
  }
  const bool wasInPut = thread.inPut;
  thread.inPut = true;
  int error = 0;
  bool dropped = false;
  {
    // The lines before it first, then this one straight to the file.
    const HoldingLocks held;
    if (journal().open() && pending() > 0) {
      const FlushBuffer buffer(!nested);
      if (buffer.data()) noteWrite(drainJournals(buffer.data(), journal::kBufferBytes, true));
    }
    // A handler's line that would pass lines still waiting (its own
    // thread's interrupted one among them) is dropped and counted.
    dropped = nested && journal().open() && pending() > 0;
    if (dropped) {
      countLost(0);
      flushAsked_.store(true, std::memory_order_relaxed);
    } else {
      const std::uint64_t stamp = journal().liftStamp(takeStamp(thread, 0));
      // A line that fits is written with one write (after the exit flush
      // without a journal every line comes here, and the process may end
      // between two writes); a longer one from the caller's buffer,
      // allocating nothing.
      char line[4096];
      const std::size_t head =
          static_cast<std::size_t>(writePrefix(line, thread, stamp, level) - line);
      const std::size_t room = sizeof line - head - 1;
      std::memcpy(line + head, text, textLength < room ? textLength : room);
      if (toRing) {
        // The ring keeps at most 496 bytes of a line.
        const std::size_t ringText = textLength < 640 - head ? textLength : 640 - head;
        ring_.write(line, head + ringText);
      }
      if (textLength <= room) {
        line[head + textLength] = '\n';
        error = journal().writeDirect(file_, line, head + textLength + 1, nullptr, 0, stamp);
      } else {
        error = journal().writeDirect(file_, line, head, text, textLength, stamp);
      }
      noteWrite(error);
    }
    if (!releaseWrite(nullptr, !nested) && !nested) Writer::instance().wake();
  }
  thread.inPut = wasInPut;
  return dropped || error != 0 ? PLWR_E_IO : kOk;
}

void Trace::noteWrite(int error) {
  if (writeError_.load(std::memory_order_relaxed) == error) return;
  const int before = writeError_.exchange(error, std::memory_order_relaxed);
  if (error == 0 || before == error) return;
  try {
    report(name_, "write",
           "cannot write " + file_.pathOf(file_.sequence) + ": " + os::errorText(error));
  } catch (...) {
    // Out of memory: the flush's code still tells.
  }
}

std::uint64_t Trace::writePending(char* buffer, std::size_t bytes, bool wait) {
  if (forked_.load(std::memory_order_acquire)) return 0;
  // A file that cannot be written is tried by the writer thread every half
  // flush bound only (a flush tries at once).
  const os::Clock clock = os::now();
  const std::int64_t now = clock.seconds * 1000000 + clock.micros;
  if (!wait && writeError_.load(std::memory_order_relaxed) != 0 &&
      now < retryAt_.load(std::memory_order_relaxed))
    return 0;
  recoverParent();
  const HoldingLocks held;
  if (wait)
    writeLock_.lock();
  else if (!writeLock_.try_lock())
    return 0;  // another thread writes it now
  // A deleted journal is looked for by the writer thread once every half
  // flush bound (one fstat), and by each flush of the program (flush()).
  if (!wait && now >= journalCheckAt_) {
    journalCheckAt_ = now + static_cast<std::int64_t>(settings().flushMs) * 500;
    if (!writeThrough_.load(std::memory_order_relaxed)) renewJournal();
  }
  std::uint64_t written = 0;
  const int error = drainJournals(buffer, bytes, wait, &written);
  noteWrite(error);
  // A put that reached the journal as the exit flush began wrote itself
  // out: the journal's file goes once nothing is left in it.
  if (writeThrough_.load(std::memory_order_relaxed) && error == 0 && pending() == 0)
    journal().unlinkFile();
  if (error != 0)
    retryAt_.store(now + static_cast<std::int64_t>(settings().flushMs) * 500,
                   std::memory_order_relaxed);
  releaseWrite(buffer, false);
  return written;
}

void Trace::afterPass() {
  if (takeRotated()) applyRetention(folder_, name_);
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
  const int error = drainJournals(buffer, bytes, true);
  // Everything is in the file: the journal's name goes (its mapping stays
  // for the puts of other threads until the process ends).
  if (error == 0 && pending() == 0) journal().unlinkFile();
  releaseWrite(buffer, false);
}

void Trace::reportLossesAtClose(int error) {
  // The file cannot be written: the pending lines stay in the journal, but
  // the count of lines already dropped has no line in the file to go to. It
  // is said on stderr instead.
  Journal* retiring = retiring_.load(std::memory_order_relaxed);
  const std::uint64_t lost =
      journal().unreportedLosses() + (retiring ? retiring->unreportedLosses() : 0);
  if (lost == 0) return;
  char text[320];
  const std::size_t length = Journal::lossText(text, sizeof text, lost, error);
  const std::size_t skip = std::strlen("plwrt: ");
  try {
    report(name_, "lost",
           std::string(text + skip, length - skip) +
               " as it closed; the lines not yet written stay in its journal for recovery");
  } catch (...) {
    // Out of memory: the delete's code still tells.
  }
}

Result Trace::flush() {
  if (closed_.load(std::memory_order_acquire)) return kClosed;
  if (!forked_.load(std::memory_order_acquire)) {
    // Not in the flush of a put's level: that may be a signal handler's,
    // and making a journal allocates.
    const HoldingLocks held;
    std::lock_guard<SpinLock> lock(writeLock_);
    if (!writeThrough_.load(std::memory_order_relaxed)) renewJournal();
  }
  Writer::instance().flush(*this);
  return writeError_.load(std::memory_order_relaxed) == 0 ? kOk : PLWR_E_IO;
}

Result Trace::close() {
  // Forwarding hook: drains first, as the sender's loss notice is put into
  // this trace.
  // Its condition variable is in use meanwhile: a signal handler's put on
  // this thread counts as nested and wakes no sender.
  if (forward_ && !closed_.load(std::memory_order_acquire)) {
    const HoldingLocks held;
    forward_->close();
  }
  if (closed_.exchange(true)) return kClosed;
  Writer::instance().remove(this);
  Result result = kOk;
  if (!forked_.load(std::memory_order_relaxed)) {
    // Every line, and the count of the lines lost, before the journal goes.
    Writer::instance().flush(*this);
    const HoldingLocks held;
    std::lock_guard<SpinLock> lock(writeLock_);
    const int error = writeError_.load(std::memory_order_relaxed);
    if (error != 0) {
      result = PLWR_E_IO;
      reportLossesAtClose(error);
    }
    // Lines that could not be written stay in the journal for recovery.
    journal().close(error == 0 && pending() == 0);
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

void Trace::startExitDrain(std::int64_t now) {
  if (forward_ && !closed_.load(std::memory_order_relaxed) &&
      !forked_.load(std::memory_order_relaxed)) {
    const HoldingLocks held;  // as in close()
    forward_->startExitDrain(now);
  }
}

void Trace::exitFlush() {
  if (closed_.load(std::memory_order_relaxed) || forked_.load(std::memory_order_relaxed)) return;
  if (forward_) {
    const HoldingLocks held;  // forwarding hook, as in close()
    forward_->exitDrain();
  }
  recoverParent();
  if (!Writer::instance().flushAtExit(*this)) return;  // the journal keeps them
  if (takeRotated()) applyRetention(folder_, name_);
  ring_.unpublish();
}

bool Trace::writePendingAtExit(char* buffer, std::size_t bytes, bool ownerGone) {
  // Once the system has ended the other threads (Windows), a put ended in a
  // direct write holds the write lock for ever, as a writer thread would.
  const bool othersEnded = os::othersEnded();
  ownerGone = ownerGone || othersEnded;
  if (!writeLock_.try_lock_spinning(ownerGone ? 1 : 100000)) {
    if (!ownerGone) return false;
    // Its holder was ended in mid-write: the lock is taken over.
    writeLock_.reset();
    writeLock_.lock();
  }
  // Every later line is written at once, by its put, once this lock is
  // free again: after the lines before it. A put that read the flag before
  // this store either has claimed its place already (waited for below) or
  // sees the flag after its claim and writes its line itself.
  writeThrough_.store(true, std::memory_order_relaxed);
  Journal& journal = this->journal();
  journal.sealClaims();
  // A writer ended in mid-write: take up from the last commit.
  if (ownerGone) journal.resume(file_);
  int error = drainJournals(buffer, bytes, true);
  // A put of another thread may be between its claim and its ready word:
  // its line and those after it are waited for a little. Once the system
  // has ended the other threads (Windows), such a put was cut off and its
  // record never gets ready: after a shorter wait (a thread the system is
  // ending may still finish its store) it is passed by and counted lost,
  // and the lines after it are written.
  const int rounds = othersEnded ? 400 : ownerGone ? 0 : 2000;
  for (int round = 0; round < rounds && error == 0 && pending() > 0; ++round) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    error = drainJournals(buffer, bytes, true);
  }
  if (othersEnded && error == 0 && pending() > 0) {
    journal.passCutOffPuts();
    error = drainJournals(buffer, bytes, true);
  }
  noteWrite(error);
  // Everything written: the journal's file goes. Its mapping stays while
  // other threads run: a put may still be on its way into it, and unmapping
  // under it would crash the process as it ends. Once the system has ended
  // them (Windows, which also deletes no file still mapped), it goes too.
  if (error == 0 && pending() == 0) {
    if (ownerGone)
      journal.close(true);
    else
      journal.unlinkFile();
  }
  // The lines of puts that found this lock held (a signal handler's that
  // interrupted this flush among them) are written now, for 100 ms at most
  // while more keep coming.
  releaseWrite(buffer, false, 1 << 30, microsNow() + 100000);
  return true;
}

void Trace::forkedChild() {
  // Allocates nothing and takes no lock: the parent keeps and writes all
  // of it.
  if (!forked_.load(std::memory_order_relaxed))
    parentPid_.store(file_.pid, std::memory_order_relaxed);
  writeLock_.reset();
  first_.detach();
  for (const std::unique_ptr<Journal>& journal : renewed_) journal->detach();
  retiring_.store(nullptr, std::memory_order_relaxed);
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

std::uint64_t Trace::pending() const {
  const Journal* retiring = retiring_.load(std::memory_order_acquire);
  return journal().pending() + (retiring ? retiring->pending() : 0);
}

int Trace::putJournal(std::uint64_t stamp, std::uint64_t tid, int level, const char* text,
                      std::size_t length, bool& wake) {
  const int error = writeError_.load(std::memory_order_relaxed);
  // A journal sealed as the writer made it again: the next one (published
  // before the seal) takes the line. At most a few rounds: each is a
  // re-made journal.
  for (;;) {
    const int placed = journal().put(stamp, tid, level, text, length, error, wake);
    if (placed != Journal::kMoved) return placed;
  }
}

void Trace::countLost(int error) {
  while (!journal().countLost(error)) {
  }
}

void Trace::renewJournal() {
  try {
    renewJournalOrThrow();
  } catch (...) {
    // Out of memory: tried again at the next look.
  }
}

void Trace::renewJournalOrThrow() {
  Journal& live = journal();
  if (retiring_.load(std::memory_order_relaxed) || !live.open() || !live.fileGone()) return;
  if (renewed_.size() >= kMostRenewals) {
    report(name_, "journal not made again",
           "its journal " + live.path() + " was deleted " + std::to_string(kMostRenewals) +
               " times: not made again");
    return;
  }
  std::unique_ptr<Journal> made(new Journal());
  renewed_.reserve(renewed_.size() + 1);
  Journal& next = *made;
  int error = next.create(file_, journalBytes_);
  if (error != 0 && !folder_.empty()) {
    // Its folder went with it: made again.
    os::makeFolders(folder_.substr(0, folder_.size() - 1));
    error = next.create(file_, journalBytes_);
  }
  if (error != 0) {
    // Tried again at the next look; the lines go on into the deleted file.
    report(name_, "journal not made again",
           "its journal " + live.path() +
               " was deleted and cannot be made again: " + os::errorText(error));
    return;
  }
  std::string said = "its journal was deleted: made again as " + next.path();
  // Nothing below throws (the vector's room is reserved).
  renewed_.push_back(std::move(made));
  // Published first, then the old one sealed: a put that finds the seal
  // finds the new journal.
  live_.store(&next, std::memory_order_release);
  live.retireInto(next);
  retiring_.store(&live, std::memory_order_release);
  report(name_, "journal made again", said);
}

int Trace::drainJournals(char* buffer, std::size_t bytes, bool final, std::uint64_t* written) {
  Journal& live = journal();
  std::uint64_t before = 0;
  if (Journal* retiring = retiring_.load(std::memory_order_relaxed)) {
    // Its lines come before every line of the live journal, which waits.
    retiring->liftTo(live.lastStamp());
    const int error = retiring->drain(file_, buffer, bytes, true, &before);
    live.liftTo(retiring->lastStamp());
    if (written) *written = before;
    if (error != 0 || !retiring->retired()) return error;
    retiring_.store(nullptr, std::memory_order_release);
    retiring->releaseRing();
  }
  const int error = live.drain(file_, buffer, bytes, final, written);
  if (written) *written += before;
  return error;
}

os::FileId Trace::liveFile() {
  const HoldingLocks held;
  writeLock_.lock();
  const os::FileId id = file_.id;
  releaseWrite(nullptr, true);
  return id;
}

}  // namespace plwrt
