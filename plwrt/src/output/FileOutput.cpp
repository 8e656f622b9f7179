// FileOutput.cpp - a trace's lines into its journal and its files: the put,
// the write lock's hand-off, the writer thread's pass, flush, close, exit,
// crash and fork.
#include "output/FileOutput.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

#include "env/Environment.h"
#include "env/Reporter.h"
#include "format/Names.h"
#include "store/Journal.h"
#include "store/Retention.h"

namespace plwrt {

namespace {

// This process has forked: its children's journals are looked for.
std::atomic<bool> g_forked{false};

std::int64_t microsNow() {
  const os::Clock now = os::now();
  return now.seconds * 1000000 + now.micros;
}

}  // namespace

Result FileOutput::open(const std::string& name, const std::string& folder,
                        std::uint32_t fileLimitKiB, TimeRule rotateTime) {
  TraceFile& file = file_;
  file.folder = folder;
  if (!file.folder.empty() && std::strchr(os::pathSeparators(), file.folder.back()) == nullptr)
    file.folder += '/';
  file.name = name;
  file.limit = static_cast<std::uint64_t>(fileLimitKiB) * 1024;
  file.rotateTime = rotateTime;
  file.pid = os::processId();
  const std::int64_t now = os::now().seconds;
  os::refreshLocalTime(now);  // before any line needs it
  file.start = os::localTime(now);
  file.rotated = &rotated_;
  file.watch = &watch_;
  folderHandle_ = os::TraceFolder::openShared(folder);
  if (!folderHandle_) {
    report(name, "folder",
           "cannot create folder " + folder + ": " + os::errorText(os::lastErrorCode()));
    return PLWR_E_IO;
  }
  file.dir = folderHandle_.get();
  const int opened = file.openNext();
  if (opened != 0) {
    report(name, "create",
           "cannot create " + file.pathOf(file.sequence + 1) + ": " + os::errorText(opened));
    return PLWR_E_IO;
  }
  firstFile_ = file.id;
  const std::size_t journalBytes = journal::ringBytesFor(journalKiB(), os::fileSizeLimit());
  if (journalBytes == 0) {
    // No journal fits under the process's file-size limit: lines are
    // written at once.
    report(name, "journal",
           "the file-size limit leaves no room for a journal: lines are "
           "written at once");
    writeThrough_.store(true, std::memory_order_relaxed);
  } else {
    // The recorder follows the ring in the journal's file: as many lines as
    // fit under the process's file-size limit.
    const std::uint64_t sizeLimit = os::fileSizeLimit();
    const std::uint64_t used = journal::kHeaderBytes + journalBytes;
    if (recorderLines_ != 0 && sizeLimit != 0 &&
        used + std::uint64_t{recorderLines_} * journal::kSlotBytes > sizeLimit) {
      const std::uint64_t fit = sizeLimit > used ? (sizeLimit - used) / journal::kSlotBytes : 0;
      recorderLines_ = static_cast<std::uint32_t>(fit);
      report(name, "recorder",
             "the file-size limit leaves room for " + std::to_string(fit) +
                 " recorder lines in the journal");
    }
    const int journaled = chain_.create(file, journalBytes, recorderLines_);
    if (journaled != 0) {
      report(name, "journal",
             "cannot create " + file.folder + Journal::fileName(name, file.pid) + ": " +
                 os::errorText(journaled));
      file.close();
      file.remove(file.sequence, firstFile_);
      return PLWR_E_IO;
    }
  }
  // A record left claimed and not ready is passed by after half the flush
  // bound: the other threads' lines reach the file within the bound.
  Journal::setStallBound(static_cast<std::int64_t>(settings().flushMs) * 500);
  if (hasRecorder()) dumpLevel_ = trigger_;
  retentionKey_ = retentionTraceOpened(file.folder, name);
  return kOk;
}

void FileOutput::discard() { file_.remove(file_.sequence, firstFile_); }

void FileOutput::releaseFolder() { os::TraceFolder::releaseShared(folderHandle_); }

LevelRange FileOutput::levels(const Thresholds& t) const {
  if (t.fileThreshold >= 1000) return LevelRange::none();
  return {t.fileThreshold <= 0 ? INT_MIN : t.fileThreshold, t.logLevel};
}

Result FileOutput::offer(OfferedLine& line) {
  // A line too long for the journal goes straight to the file, and so does
  // every line after the exit flush when there is no journal (none fits
  // under the file-size limit, or the exit flush closed it). After the exit
  // flush the journal stays mapped: a line goes into it and is written at
  // once (writeSoon), so that no put waits for the write lock.
  if (line.length > journal().longestText() ||
      (writeThrough_.load(std::memory_order_relaxed) && !journal().open()))
    return putDirect(line);
  Result result = kOk;
  bool writeNow = false;
  bool wake = false;
  // The stamp is read inside the claim (claim order is stamp order); the
  // outputs after this one show the same stamp.
  const Journal::StampSource clock{&FileOutput::claimStamp, &line};
  std::uint64_t stamp = 0;
  int placed = Journal::kFull;
  int failing = 0;
  FullJournal full;
  // A line of the recorder's trigger places the lines it kept before its
  // own, with the same claim.
  const bool dumping = line.level <= dumpLevel_ && journal().recorderPending();
  Journal::Dump dump;
  for (;;) {
    // The count of releases before the claim: a release after it ends the
    // wait at once.
    const std::uint32_t freed = watch_.freed.load(std::memory_order_seq_cst);
    failing = writeError_.load(std::memory_order_relaxed);
    placed = dumping ? chain_.putWithDump(dump, clock, line.thread.tid, line.level, line.text,
                                          line.length, failing, wake, stamp)
                     : chain_.put(clock, line.thread.tid, line.level, line.text, line.length,
                                  failing, wake, stamp);
    if (placed != Journal::kFull || !waitForRoom(line, freed, full)) break;
  }
  if (dumping && placed != Journal::kPlaced) journal().giveBack(dump);
  // The journal's claims were closed at exit (or by an ending signal): the
  // line is written at once by this put, after the lines before it.
  if (placed == Journal::kMoved) return putDirect(line);
  if (placed == Journal::kFull) {
    // No room and no wait: dropped, and counted.
    chain_.countLost(failing);
    placed = Journal::kDropped;
  }
  if (placed != Journal::kPlaced) {
    // Dropped; or passed by while this put did not finish in time (its
    // thread stopped or starved), which the file counts as lost.
    result = PLWR_E_IO;
    countDrop(failing != 0 ? Drop::writeFailing : Drop::journalFull);
  } else {
    countWritten(line.thread);
    line.stamp = stamp;
    // The exit flush began while this line was on its way into the
    // journal (or had ended): the line is written now (the flush set
    // writeThrough_ before it sealed the claims; a claim after that sees
    // the flag).
    writeNow = writeThrough_.load(std::memory_order_relaxed);
  }
  if (wake && line.mayLock) Writer::instance().wake();
  if (settings().flushLevelSet && line.level <= settings().flushLevel) writeNow = true;
  // Written at once, after the lines before it: by this thread, or by the
  // one that holds the write lock before it lets go.
  if (writeNow) writeSoon(line.mayLock);
  return result;
}

void FileOutput::record(OfferedLine& line) {
  if (detached_.load(std::memory_order_relaxed) || !journal().open()) return;
  chain_.record(line.thread.tid, line.level, line.text, line.length, line.takeStampOnce());
}

Result FileOutput::dumpRecorder(OfferedLine& line) {
  if (detached_.load(std::memory_order_acquire) || !journal().open()) return PLWR_E_IO;
  if (!journal().recorderPending()) return kOk;
  const Journal::StampSource clock{&FileOutput::claimStamp, &line};
  std::uint64_t stamp = 0;
  bool wake = false;
  int placed = Journal::kFull;
  FullJournal full;
  Journal::Dump dump;
  for (;;) {
    const std::uint32_t freed = watch_.freed.load(std::memory_order_seq_cst);
    placed = chain_.putWithDump(dump, clock, line.thread.tid, 0, nullptr, 0,
                                writeError_.load(std::memory_order_relaxed), wake, stamp);
    if (placed != Journal::kFull || !waitForRoom(line, freed, full)) break;
  }
  if (placed != Journal::kPlaced) {
    journal().giveBack(dump);
    return PLWR_E_IO;
  }
  writeSoon(line.mayLock);
  return kOk;
}

std::uint64_t FileOutput::claimStamp(void* context) {
  OfferedLine& line = *static_cast<OfferedLine*>(context);
  return line.stamp != 0 ? line.stamp : takeStampInOrder(line.thread);
}

bool FileOutput::waitForRoom(const OfferedLine& line, std::uint32_t freed, FullJournal& full) {
  // Never for a put that interrupted another put or a holder of the
  // runtime's locks (a signal handler's), after the exit flush (every put
  // writes itself then), nor while the file cannot be written.
  if (!line.mayLock || line.interrupted || writeThrough_.load(std::memory_order_relaxed) ||
      writeError_.load(std::memory_order_relaxed) != 0)
    return false;
  WriteWatch& w = watch_;
  // Another put found the disk stuck: dropped at once until room is freed.
  if (w.stuck.load(std::memory_order_acquire)) return false;
  const std::int64_t now = WriteWatch::now();
  const std::int64_t bound = static_cast<std::int64_t>(settings().stuckMs) * 1000;
  if (full.since == 0 || freed != full.freed) {
    // The first look, or room was freed since the last one (taken by
    // others): the writer makes progress.
    if (full.since == 0) Writer::instance().wake();
    full.since = now;
    full.freed = freed;
  }
  // Stuck: a write under way for longer than the bound whose thread is not
  // merely waiting for a CPU (on a busy machine a writer may be off its CPU
  // in the middle of a write that returns at once when it runs again), or
  // no room freed for many bounds (no writer at work: its thread gone, or
  // stuck outside a write, creating a file or deleting old ones).
  std::int64_t writing = w.writingSince.load(std::memory_order_acquire);
  if (writing != 0 && now - writing > bound) {
    const std::uint64_t writer = w.writer.load(std::memory_order_relaxed);
    if (!os::threadRunnable(writer) || w.writingSince.load(std::memory_order_acquire) != writing) {
      if (w.writingSince.load(std::memory_order_acquire) == writing) {
        w.stuck.store(true, std::memory_order_release);
        return false;
      }
      return true;  // that write returned meanwhile: look again
    }
    writing = now;  // behind on CPU: another bound before the next look
  }
  if (now - full.since > kNoProgressBounds * bound) {
    w.stuck.store(true, std::memory_order_release);
    return false;
  }
  // Until room is freed, or the write under way passes the bound.
  std::int64_t timeout = writing != 0 ? bound - (now - writing) + 100 : bound;
  if (timeout > bound) timeout = bound;
  w.waiters.fetch_add(1, std::memory_order_seq_cst);
  os::waitWhileEqual(w.freed, freed, timeout);
  w.waiters.fetch_sub(1, std::memory_order_seq_cst);
  return true;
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
void FileOutput::writeSoon(bool mayWake) {
  flushAsked_.exchange(true, std::memory_order_acq_rel);  // A1
  if (!writeLock_.try_lock()) return;  // A2: its holder writes the line before it lets go
  // A cancellation of the thread waits until the lock is let go (the put
  // leaves it pending): a write must not unwind with the lock held.
  const os::CancelHold hold;
  const HoldingLocks held;
  if (!releaseWrite(nullptr, Heap::forbidden) && mayWake) Writer::instance().wake();
}

bool FileOutput::releaseWrite(char* buffer, Heap heap, int rounds, std::int64_t untilMicros) {
  for (;;) {
    bool left = false;  // an ask this holder leaves to another
    if (flushAsked_.load(std::memory_order_relaxed)) {
      // A batch buffer of the static ones (or the heap's, if allowed). With
      // every one in use by other traces' flushes, a small one on the stack
      // writes the lines that fit it; a longer line leaves the ask to the
      // next holder or the writer thread's next pass, which has its own.
      const FlushBuffer own(buffer == nullptr && heap == Heap::allowed, buffer != nullptr);
      char small[2048];
      char* batch = buffer ? buffer : own.data() ? own.data() : small;
      const std::size_t bytes = batch == small ? sizeof small : journal::kBufferBytes;
      while (rounds > 0 && flushAsked_.exchange(false, std::memory_order_acquire)) {
        --rounds;
        if (!journal().open()) continue;
        noteWrite(drain(batch, bytes, journal::Pass::final));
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

Result FileOutput::putDirect(OfferedLine& line) {
  // A signal handler's, interrupting a put of this thread or a holder of
  // the locks: it only tries the write lock.
  const bool nested = !line.mayLock;
  const os::CancelHold hold;  // as in writeSoon
  if (nested) {
    if (!writeLock_.try_lock()) {
      // Dropped, and counted; the holder writes the count before it lets go.
      chain_.countLost(0);
      countDrop(Drop::inHandler);
      writeSoon(/*mayWake=*/false);
      return PLWR_E_IO;
    }
  } else {
    writeLock_.lock();
  }
  int error = 0;
  bool dropped = false;
  {
    // The lines before it first, then this one straight to the file.
    const HoldingLocks held;
    if (journal().open() && pending() > 0) {
      const FlushBuffer buffer(!nested);
      if (buffer.data())
        noteWrite(drain(buffer.data(), journal::kBufferBytes, journal::Pass::final));
    }
    // A handler's line that would pass lines still waiting (its own
    // thread's interrupted one among them) is dropped and counted.
    dropped = nested && journal().open() && pending() > 0;
    // A line longer than the process's file-size limit fits no file: it is
    // counted lost (EFBIG), never written in part.
    const bool tooLong =
        !dropped && !file_.fits(prefixLength(line.thread, line.level, lineprefix::writeForm()) +
                                line.length + 1);
    if (tooLong) {
      dropped = true;
      chain_.countLost(EFBIG);
      if (journal().open())
        flushAsked_.store(true, std::memory_order_relaxed);  // its count goes in with the next
      else if (!nested)
        noteTooLong();
    } else if (dropped) {
      chain_.countLost(0);
      countDrop(Drop::inHandler);
      flushAsked_.store(true, std::memory_order_relaxed);
    } else {
      // Taken under the lock, after the lines before it: the outputs after
      // this one show the same stamp.
      const std::uint64_t stamp = journal().orderStamp(file_, takeStamp(line.thread, 0));
      line.stamp = stamp;
      // A line that fits is written with one write (after the exit flush
      // without a journal every line comes here, and the process may end
      // between two writes); a longer one from the caller's buffer,
      // allocating nothing.
      char text[4096];
      const std::size_t head = static_cast<std::size_t>(
          writePrefix(text, line.thread, stamp, line.level, lineprefix::writeForm()) - text);
      const std::size_t room = sizeof text - head - 1;
      std::memcpy(text + head, line.text, line.length < room ? line.length : room);
      if (line.length <= room) {
        text[head + line.length] = '\n';
        error = journal().writeDirect(file_, text, head + line.length + 1, nullptr, 0, stamp);
      } else {
        error = journal().writeDirect(file_, text, head, line.text, line.length, stamp);
      }
      // The file-size limit lowered since the file opened: the next line
      // goes into the next file.
      if (error == EFBIG) file_.close();
      noteWrite(error);
      if (error != 0)
        countDrop(Drop::writeFailing);
      else
        countWritten(line.thread);
    }
    if (!releaseWrite(nullptr, nested ? Heap::forbidden : Heap::allowed) && !nested)
      Writer::instance().wake();
  }
  return dropped || error != 0 ? PLWR_E_IO : kOk;
}

void FileOutput::noteTooLong() {
  try {
    report(file_.name, "too long",
           "a line longer than the process's file-size limit (" + std::to_string(file_.sizeLimit) +
               " bytes) is lost");
  } catch (...) {
    // Out of memory: the put's code still tells.
  }
}

void FileOutput::noteWrite(int error) {
  if (writeError_.load(std::memory_order_relaxed) == error) return;
  const int before = writeError_.exchange(error, std::memory_order_relaxed);
  if (error == 0 || before == error) return;
  try {
    report(file_.name, "write",
           "cannot write " + file_.pathOf(file_.sequence) + ": " + os::errorText(error));
  } catch (...) {
    // Out of memory: the flush's code still tells.
  }
}

std::uint64_t FileOutput::writePending(char* buffer, std::size_t bytes, bool wait) {
  if (detached_.load(std::memory_order_acquire)) return 0;
  // A file that cannot be written is tried by the writer thread every half
  // flush bound only (a flush tries at once).
  const std::int64_t now = microsNow();
  if (!wait && writeError_.load(std::memory_order_relaxed) != 0 &&
      now < retryAt_.load(std::memory_order_relaxed))
    return 0;
  recoverParent();
  if (!wait) recoverChildren(now);
  const HoldingLocks held;
  if (wait)
    writeLock_.lock();
  else if (!writeLock_.try_lock())
    return 0;  // another thread writes it now
  // A deleted journal is looked for by the writer thread once every half
  // flush bound (one fstat), and by each flush of the program (flush()).
  if (!wait && now >= journalCheckAt_) {
    journalCheckAt_ = now + static_cast<std::int64_t>(settings().flushMs) * 500;
    if (!writeThrough_.load(std::memory_order_relaxed)) chain_.renew(file_, file_.name);
  }
  std::uint64_t written = 0;
  const int error =
      drain(buffer, bytes, wait ? journal::Pass::final : journal::Pass::ongoing, &written);
  noteWrite(error);
  // A put that reached the journal as the exit flush began wrote itself
  // out: the journal's file goes once nothing is left in it.
  if (writeThrough_.load(std::memory_order_relaxed) && error == 0 && pending() == 0)
    journal().unlinkFile();
  if (error != 0)
    retryAt_.store(now + static_cast<std::int64_t>(settings().flushMs) * 500,
                   std::memory_order_relaxed);
  releaseWrite(buffer, Heap::forbidden);
  return written;
}

void FileOutput::afterPass() {
  tellDrops();
  // Counted from before the look at the flag, so that a thread that finds
  // it taken also finds the count.
  retaining_.fetch_add(1, std::memory_order_acq_rel);
  const bool rotated = rotated_.exchange(false, std::memory_order_acq_rel);
  if (rotated) applyRetention(file_.folder, file_.name);
  retaining_.fetch_sub(1, std::memory_order_acq_rel);
  if (rotated) return;
  // The writer thread's pass may have taken the rotation of a flush (the
  // flush held the write lock, so the pass only looked for one): the flush
  // returns once that retention is done, so that a program that flushes and
  // ends at once keeps no more files than it asked for. Bounded: at exit the
  // thread may be gone in mid-retention.
  // A look of another thread that found nothing ends at once: yields first.
  for (int i = 0; i < 1100 && retaining_.load(std::memory_order_acquire) > 0; ++i) {
    if (i < 100)
      os::yieldThread();
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void FileOutput::countDrop(Drop cause) {
  std::atomic<std::uint64_t>& count = cause == Drop::journalFull    ? droppedFull_
                                      : cause == Drop::writeFailing ? droppedFailing_
                                                                    : droppedHandler_;
  count.fetch_add(1, std::memory_order_relaxed);
}

FileCounts FileOutput::counts() const {
  FileCounts c;
  for (const WrittenShard& shard : written_)
    c.written += shard.count.load(std::memory_order_relaxed);
  c.droppedJournalFull = droppedFull_.load(std::memory_order_relaxed);
  c.droppedWriteFailing = droppedFailing_.load(std::memory_order_relaxed);
  c.droppedInHandler = droppedHandler_.load(std::memory_order_relaxed);
  return c;
}

void FileOutput::tellDrops() {
  const FileCounts c = counts();
  const std::uint64_t dropped = c.droppedJournalFull + c.droppedWriteFailing + c.droppedInHandler;
  std::uint64_t told = toldDrops_.load(std::memory_order_relaxed);
  if (dropped == told) return;
  const std::int64_t now = os::now().seconds;
  if (told != 0 && now - toldAt_.load(std::memory_order_relaxed) < 60) return;
  if (!toldDrops_.compare_exchange_strong(told, dropped, std::memory_order_relaxed)) return;
  toldAt_.store(now, std::memory_order_relaxed);
  try {
    report(file_.name, "dropped",
           std::to_string(dropped) + " lines dropped so far (" +
               std::to_string(c.droppedJournalFull) + " journal full, " +
               std::to_string(c.droppedWriteFailing) + " file not writable, " +
               std::to_string(c.droppedInHandler) +
               " in a signal handler); the file tells each loss at its place");
  } catch (...) {
    // Out of memory: the counts stay for the next look.
  }
}

void FileOutput::crashWrite(char* buffer, std::size_t bytes, bool wait) {
  if (detached_.load(std::memory_order_relaxed)) return;
  // The writer thread may be in a pass: wait for it to end it (a busy disk
  // may take a while), never for ever (it may be the thread that crashed):
  // half a second at most, by the clock, which a signal handler may read.
  // A fault the program's handler may fix does not wait: the lines are
  // being written by the holder.
  const std::int64_t start = microsNow();
  while (!writeLock_.try_lock()) {
    if (!wait || microsNow() - start > 500000) return;
    os::yieldThread();
  }
  int error = 0;
  if (wait) {
    // The process ends: as at exit, the journal takes no more claims and
    // the other threads' later puts write their lines themselves, once this
    // lock is free again; the puts under way have a while to finish, and
    // one that does not is passed by (its put fails).
    writeThrough_.store(true, std::memory_order_relaxed);
    journal().closeClaims();
    error = drain(buffer, bytes, journal::Pass::final);
    while (error == 0 && pending() > 0 && microsNow() - start < 100000) {
      os::yieldThread();
      error = drain(buffer, bytes, journal::Pass::final);
    }
    journal().passStalledPuts();
  }
  if (error == 0) error = drain(buffer, bytes, journal::Pass::final);
  // Everything is in the file: the journal's name goes (its mapping stays
  // for the puts of other threads until the process ends). A put that never
  // got as far as its record's length keeps it, for recovery.
  if (error == 0 && pending() == 0) journal().unlinkFile();
  releaseWrite(buffer, Heap::forbidden);
}

void FileOutput::reportLossesAtClose(int error) {
  // The file cannot be written: the pending lines stay in the journal, but
  // the count of lines already dropped has no line in the file to go to. It
  // is said on stderr instead.
  const std::uint64_t lost = chain_.unreportedLosses();
  if (lost == 0) return;
  char text[320];
  const std::size_t length = Journal::lossText(text, sizeof text, lost, error);
  const std::size_t skip = std::strlen("plwrt: ");
  try {
    report(file_.name, "lost",
           std::string(text + skip, length - skip) +
               " as it closed; the lines not yet written stay in its journal for recovery");
  } catch (...) {
    // Out of memory: the delete's code still tells.
  }
}

Result FileOutput::flush() {
  if (!detached_.load(std::memory_order_acquire)) {
    // Not in the flush of a put's level: that may be a signal handler's,
    // and making a journal allocates.
    const HoldingLocks held;
    std::lock_guard<SpinLock> lock(writeLock_);
    if (!writeThrough_.load(std::memory_order_relaxed)) chain_.renew(file_, file_.name);
  }
  Writer::instance().flush(*this);
  return writeError_.load(std::memory_order_relaxed) == 0 ? kOk : PLWR_E_IO;
}

Result FileOutput::close() {
  Writer::instance().remove(this);
  Result result = kOk;
  if (!detached_.load(std::memory_order_relaxed)) {
    {
      // No put is under way any more (or it is passed by, keepMapped): a
      // claim left unready was left by a jump out of its put.
      const HoldingLocks held;
      std::lock_guard<SpinLock> lock(writeLock_);
      journal().passStalledPuts();
    }
    // Every line, and the count of the lines lost, before the journal goes.
    Writer::instance().flush(*this);
    const HoldingLocks held;
    std::lock_guard<SpinLock> lock(writeLock_);
    const int error = writeError_.load(std::memory_order_relaxed);
    if (error != 0) {
      result = PLWR_E_IO;
      reportLossesAtClose(error);
    }
    // Lines that could not be written stay in the journal for recovery. A
    // put still under way keeps its mapping: the claims are closed, its
    // record is passed by.
    if (keepMapped_) {
      journal().closeClaims();
      journal().passStalledPuts();
      const FlushBuffer buffer;
      noteWrite(drain(buffer.data(), journal::kBufferBytes, journal::Pass::final));
      if (writeError_.load(std::memory_order_relaxed) == 0 && pending() == 0)
        journal().unlinkFile();
    } else {
      journal().close(error == 0 && pending() == 0 ? journal::OnClose::removeFile
                                                   : journal::OnClose::keepFile);
    }
  }
  const HoldingLocks held;
  std::lock_guard<SpinLock> lock(writeLock_);
  file_.close();
  if (!retentionKey_.empty()) {
    retentionTraceClosed(retentionKey_);
    afterPass();
  }
  return result;
}

bool FileOutput::exitFlush() {
  recoverParent();
  if (!Writer::instance().flushAtExit(*this)) return false;  // the journal keeps them
  afterPass();
  // Children that ended since the writer thread last looked.
  if (g_forked.load(std::memory_order_relaxed)) Journal::recoverFolder(file_.folder);
  return true;
}

bool FileOutput::writePendingAtExit(char* buffer, std::size_t bytes, bool ownerGone) {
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
  // No claim after this one: a later put writes its line itself (putDirect,
  // which waits for this lock), so that the journal empties for good and
  // its file can go.
  journal.closeClaims();
  // A writer ended in mid-write: take up from the last commit.
  if (ownerGone) journal.resume(file_);
  int error = drain(buffer, bytes, journal::Pass::final);
  // A put of another thread may be between its claim and its ready word:
  // its line and those after it are waited for a little. Once the system
  // has ended the other threads (Windows), such a put was cut off and its
  // record never gets ready: after a shorter wait (a thread the system is
  // ending may still finish its store) it is passed by and counted lost,
  // and the lines after it are written.
  const int rounds = othersEnded ? 400 : ownerGone ? 0 : 2000;
  for (int round = 0; round < rounds && error == 0 && pending() > 0; ++round) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    error = drain(buffer, bytes, journal::Pass::final);
  }
  if (othersEnded && error == 0 && pending() > 0) {
    journal.passCutOffPuts();
    error = drain(buffer, bytes, journal::Pass::final);
  }
  // A put still between its claim and its ready word (its thread stopped or
  // starved) is passed by: its put fails and the file counts the line.
  if (error == 0 && pending() > 0) {
    journal.passStalledPuts();
    error = drain(buffer, bytes, journal::Pass::final);
  }
  noteWrite(error);
  // Everything written: the journal's file goes. Its mapping stays while
  // other threads run: a put may still be on its way into it, and unmapping
  // under it would crash the process as it ends. Once the system has ended
  // them (Windows, which also deletes no file still mapped), it goes too.
  if (error == 0 && pending() == 0) {
    if (ownerGone)
      journal.close(journal::OnClose::removeFile);
    else
      journal.unlinkFile();
  }
  // The lines of puts that found this lock held (a signal handler's that
  // interrupted this flush among them) are written now, for 100 ms at most
  // while more keep coming.
  releaseWrite(buffer, Heap::forbidden, 1 << 30, microsNow() + 100000);
  return true;
}

void FileOutput::forkedChild() {
  // Allocates nothing and takes no lock: the parent keeps and writes all
  // of it.
  if (!detached_.load(std::memory_order_relaxed))
    parentPid_.store(file_.pid, std::memory_order_relaxed);
  writeLock_.reset();
  // The parent's waits and writes are not the child's.
  watch_.writingSince.store(0, std::memory_order_relaxed);
  watch_.waiters.store(0, std::memory_order_relaxed);
  watch_.stuck.store(false, std::memory_order_relaxed);
  chain_.detach();
  file_.close();
  detached_.store(true, std::memory_order_release);
}

Result FileOutput::reopenInChild() {
  Result result = kOk;
  {
    const HoldingLocks held;
    std::lock_guard<SpinLock> lock(writeLock_);
    file_.pid = os::processId();
    file_.start = os::localTime(os::now().seconds);
    file_.sequence = 0;
    file_.size = 0;
    const int opened = file_.openNext();
    if (opened != 0) {
      report(file_.name, "create",
             "cannot create " + file_.pathOf(1) + ": " + os::errorText(opened));
      result = PLWR_E_IO;
    } else if (chain_.ringBytes() != 0 &&
               journal().create(file_, chain_.ringBytes(), chain_.recorderLines()) != 0) {
      result = PLWR_E_IO;
    }
    if (result == kOk) {
      Writer::instance().add(this);
      detached_.store(false, std::memory_order_release);
    }
  }
  recoverParent();
  return result;
}

void FileOutput::recoverParent() {
  // The parent's lines were left in its journal at the fork (the fork
  // handler writes nothing); its writer writes them while it lives.
  const std::uint64_t parent = parentPid_.load(std::memory_order_relaxed);
  if (parent == 0 || os::parentProcessId() == parent) return;
  // Orphaned as the parent ends, which may not be gone yet (a process not
  // yet reaped still exists, and recovery passes by its journal): the next
  // pass looks again.
  if (os::processAlive(parent)) return;
  if (parentPid_.exchange(0, std::memory_order_relaxed) != parent) return;
  Journal::recoverFolder(file_.folder);
}

void FileOutput::forkedParent() { g_forked.store(true, std::memory_order_relaxed); }

void FileOutput::recoverChildren(std::int64_t now) {
  // A child that is still running is passed by (its owner fields say so),
  // and so is every journal of this process; one that ended, reaped or not,
  // is written into its own files and removed.
  if (!g_forked.load(std::memory_order_relaxed) || now < childCheckAt_) return;
  childCheckAt_ = now + static_cast<std::int64_t>(settings().flushMs) * 500;
  Journal::recoverFolder(file_.folder);
}

os::FileId FileOutput::liveFile() {
  const HoldingLocks held;
  writeLock_.lock();
  const os::FileId id = file_.id;
  releaseWrite(nullptr, Heap::allowed);
  return id;
}

}  // namespace plwrt
