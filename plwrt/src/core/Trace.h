// Trace.h - one trace: its settings, its journal of pending lines, its files
// with rotation, and its ring. The process-wide trace and every instance are
// objects of this class.
//
// Thread safety: every member may be called from any thread at once. A put
// formats its line straight into the calling thread's segment of the journal
// (no lock, no system call); the process's writer thread (Writer.h) appends
// the lines to the file. After close() every call fails with kClosed.
#ifndef PLWRT_TRACE_H
#define PLWRT_TRACE_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/Errors.h"
#include "forward/Forward.h"
#include "store/Journal.h"
#include "os/Os.h"
#include "ring/Ring.h"
#include "env/Settings.h"

namespace plwrt {

struct ThreadState;

// The file rule for an accepted record of level v: fileThreshold 1000
// (TT_NON) or more writes none; 0 (TT_ALL) or less writes every one; any
// value between writes the records with v >= fileThreshold, i.e. those less
// severe than the level the threshold lies above (TT_UNDER_WARN 30 keeps
// warnings, errors and exceptions out of the file).
bool writesToFile(int fileThreshold, int level);

// In a forked child: forgets the calling thread's cached ids.
void resetThreadCache();

// A lock held only around writing a trace's file; the crash handler tries
// it with a bounded spin.
class SpinLock {
 public:
  void lock() {
    while (!try_lock()) os::yieldThread();
  }
  bool try_lock() { return !held_.exchange(true, std::memory_order_acquire); }
  bool try_lock_spinning(int rounds) {
    for (int i = 0; i < rounds; ++i) {
      if (try_lock()) return true;
      os::yieldThread();
    }
    return false;
  }
  void unlock() { held_.store(false, std::memory_order_release); }
  void reset() { held_.store(false, std::memory_order_relaxed); }

 private:
  std::atomic<bool> held_{false};
};

class Trace {
 public:
  // Opens a trace: creates `folder` if missing, its journal, the first file,
  // and the ring when `ringKiB` > 0. A ring that cannot be made leaves the
  // trace working without one: `ringError` then holds its code.
  static Result open(const std::string& name, const std::string& folder, std::uint32_t fileLimitKiB,
                     std::uint32_t ringKiB, std::shared_ptr<Trace>& out, Result& ringError);
  ~Trace();
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  // A record of `level`; a record that passes no filter is accepted and
  // dropped. A null text writes nothing and returns PLWR_E_NULL_ARGUMENT.
  Result put(int level, const char* text);
  // Writes every pending line to the file now.
  Result flush();
  // Writes what is pending, closes the file and removes journal and ring.
  // Idempotent.
  Result close();
  // At process exit: writes what is pending, takes the ring's name away and
  // writes every later line at once, so that late records are not lost.
  void exitFlush();

  // The writer's pass: lines up to the horizon (all when `all`) into the
  // file, batched in `buffer`. Under the caller's serialization (Writer).
  // Returns the bytes written.
  std::uint64_t writePending(char* buffer, std::size_t bytes, bool all);
  // At exit: everything pending, with a bounded try of the write lock;
  // removes the journal when nothing is left. False when the lock was held.
  // `ownerGone`: the writer thread was ended while it held the locks, so the
  // write lock is not waited for and the journal resumes from its commit.
  bool writePendingAtExit(char* buffer, std::size_t bytes, bool ownerGone);
  // In the crash handler: the same with a bounded try of the write lock.
  void crashWrite(char* buffer, std::size_t bytes);
  // Bytes waiting in the journal, read under the write lock (a drain, also
  // the crash handler's, moves the read positions).
  std::uint64_t pending() {
    std::lock_guard<SpinLock> lock(writeLock_);
    return journal_.pending();
  }

  // In a forked child: lets go of the parent's journal, file and ring
  // without writing them; the first put makes the child's own.
  void forkedChild();

  // A setting the environment sets for this trace (Settings.h) is kept:
  // its setter succeeds without effect.
  Result setLogLevel(int value);
  Result setFileThreshold(int value);
  Result setShmThreshold(int value);

  bool hasRing() const { return ring_.active(); }
  const std::string& name() const { return name_; }
  const std::string& folder() const { return folder_; }
  // Identity of the file being written (invalid once closed).
  os::FileId liveFile();
  PlwrHandle handle() const { return handle_; }
  // True once after each rotation (for retention, run by the writer thread).
  bool takeRotated() { return rotated_.exchange(false, std::memory_order_acq_rel); }
  void setHandle(PlwrHandle h) { handle_ = h; }

 private:
  Trace() = default;
  // Writes the record into the journal (or straight to the file) and the
  // ring, as `toFile` and `toRing` say.
  Result putLine(ThreadState& thread, int level, const char* text, std::size_t textLength,
                 bool toFile, bool toRing);
  Result putToJournal(ThreadState& thread, int level, const char* text, std::size_t textLength,
                      std::size_t lineLength, bool toRing, bool nested);
  Result putLong(int level, const char* text, std::size_t textLength);
  // The ring's record of a line: `head` (its prefix) and as much of `text`
  // as a slot holds.
  void writeRing(const char* head, std::size_t headLength, const char* text,
                 std::size_t textLength);
  // The "plwrt: N lines lost (REASON)" line of a segment's unreported
  // losses, under `stamp`.
  void writeLossLine(ThreadState& thread, Segment* segment, std::uint64_t stamp, bool& wake);
  void writeLossLines();
  Result reopenInChild();
  // In a forked child: once the parent has ended (a daemon()'s parent does
  // at once), recovers the journal it left with the lines put before the
  // fork.
  void recoverParent();
  // Reports a failed write of the file once (rate-limited).
  void noteWrite(int error);

  std::string name_;
  std::string folder_;  // ends in a separator unless empty
  std::uint32_t ringKiB_ = 0;
  PlwrHandle handle_ = 0;
  os::TraceFolder folderHandle_;      // files are created relative to it
  std::atomic<bool> rotated_{false};  // a rotation since retention last ran
  std::string retentionKey_;          // retention counts it under this key

  std::atomic<int> logLevel_{1000};
  std::atomic<int> fileThreshold_{0};
  std::atomic<int> shmThreshold_{1000};
  std::atomic<bool> closed_{false};
  Overrides overrides_;  // read once, at open
  std::atomic<bool> forked_{false};
  std::atomic<std::uint64_t> parentPid_{0};  // a forked child's parent, until recovered
  std::atomic<bool> writeThrough_{false};
  std::atomic<int> writeError_{0};  // of the last write, 0 after success
  std::atomic<int> lossError_{0};   // the write error when lines were last dropped

  SpinLock writeLock_;  // journal drains and the file
  TraceFile file_;
  Journal journal_;
  RingWriter ring_;
  // Forwarding to a syslog engine (Forward.h); null when off. Set once in
  // open(), stopped in close() and exitFlush().
  std::unique_ptr<Forwarder> forward_;
};

}  // namespace plwrt

#endif  // PLWRT_TRACE_H
