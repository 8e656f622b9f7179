// Trace.h - one trace: its settings, its journal of pending lines, its files
// with rotation, and its ring. The process-wide trace and every instance are
// objects of this class.
//
// Thread safety: every member may be called from any thread at once. A put
// places its record in the trace's journal (one compare-exchange, no lock,
// no wait); the process's writer thread (Writer.h) appends the lines to the
// file. After close() every call fails with kClosed.
#ifndef PLWRT_TRACE_H
#define PLWRT_TRACE_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Result.h"
#include "forward/Forward.h"
#include "core/Writer.h"
#include "store/Journal.h"
#include "os/Os.h"
#include "os/SpinLock.h"
#include "ring/Ring.h"
#include "env/Environment.h"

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

class Trace final : public Drained {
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
  // At process exit, before the exit flush of any trace: starts the drain of
  // the trace's forwarding at `now` (steady ms), so that all traces drain at
  // once.
  void startExitDrain(std::int64_t now);

  // The writer's pass: the ready lines into the file, batched in `buffer`,
  // under the trace's write lock (tried only, unless `wait`). Returns the
  // bytes written.
  std::uint64_t writePending(char* buffer, std::size_t bytes, bool wait) override;
  // At exit: everything pending, with a bounded try of the write lock;
  // deletes the journal's file when nothing is left (its mapping stays for
  // puts on their way into it). False when the lock was held.
  // `ownerGone`: the writer thread was ended while it held the locks, so the
  // write lock is not waited for and the journal resumes from its commit.
  bool writePendingAtExit(char* buffer, std::size_t bytes, bool ownerGone) override;
  // Retention after a rotation (the writer thread, holding no lock).
  void afterPass() override;
  // In the crash handler: the same with a bounded try of the write lock.
  void crashWrite(char* buffer, std::size_t bytes);
  // Bytes waiting in the journal.
  std::uint64_t pending() const override;
  bool failing() const override { return writeError_.load(std::memory_order_relaxed) != 0; }

  // In a forked child: lets go of the parent's journal, file and ring
  // without writing them; the first put makes the child's own.
  void forkedChild();

  // A setting the environment sets for this trace (env/Environment.h) is kept:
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
  // Calls under way that hold the trace by count (Registry::Use).
  void beginUse() { users_.fetch_add(1, std::memory_order_seq_cst); }
  void endUse() { users_.fetch_sub(1, std::memory_order_release); }
  int users() const { return users_.load(std::memory_order_seq_cst); }

 private:
  Trace() = default;
  // Writes the record into the journal (or straight to the file) and the
  // ring, as `toFile` and `toRing` say.
  Result putLine(ThreadState& thread, int level, const char* text, std::size_t textLength,
                 bool toFile, bool toRing);
  // A line written straight to the file: too long for the journal, or
  // after the exit flush of a trace without a journal.
  Result putDirect(ThreadState& thread, int level, const char* text, std::size_t textLength,
                   bool toRing);
  // Writes the journal now when the write lock is free, else asks its
  // holder to write it again before it lets go (flushAsked_): it never
  // waits. `mayWake`: a put that may wake the writer thread (not one in a
  // signal handler that interrupted a put or a holder of the locks).
  void writeSoon(bool mayWake);
  // Lets go of the write lock (held by the caller, with HoldingLocks),
  // first writing the journal again for every put that asked meanwhile, and
  // looks once more after letting go (a put that asked in between and found
  // the lock still held). `buffer` may be null: a static batch buffer is
  // taken when needed, or one from the heap if `mayAllocate`. It writes for
  // others `rounds` times at most, and not beyond `untilMicros` (the
  // clock's microseconds, 0 = no limit). False when an ask was left for the
  // next holder or the writer thread.
  bool releaseWrite(char* buffer, bool mayAllocate, int rounds = kAskRounds,
                    std::int64_t untilMicros = 0);
  // A holder's writes for the asks of others, at most.
  static constexpr int kAskRounds = 3;
  // At a close whose last write failed with `error`: the lines lost and not
  // yet in the file, in one "plwrt: " line.
  void reportLossesAtClose(int error);
  Result reopenInChild();
  // In a forked child: once the parent has ended (a daemon()'s parent does
  // at once), recovers the journal it left with the lines put before the
  // fork.
  void recoverParent();
  // Reports a failed write of the file once (rate-limited).
  void noteWrite(int error);
  // The journal the puts use (under the write lock, or any thread for the
  // put side).
  Journal& journal() const { return *live_.load(std::memory_order_acquire); }
  // A put's record into the journal in use, following a re-made one.
  int putJournal(std::uint64_t stamp, std::uint64_t tid, int level, const char* text,
                 std::size_t length, bool& wake);
  void countLost(int error);
  // Makes the journal again when its file was deleted (under the lock).
  void renewJournal();
  void renewJournalOrThrow();
  // The lines of a retired journal, then the live one's (under the lock).
  int drainJournals(char* buffer, std::size_t bytes, bool final, std::uint64_t* written = nullptr);

  // What every put reads, on cache lines the writer never stores to: the
  // first one holds all of it (with the ring's base), so that a put into
  // one of many traces misses one line of the trace, not three.
  alignas(64) std::atomic<int> logLevel_{1000};
  std::atomic<int> fileThreshold_{0};
  std::atomic<int> shmThreshold_{1000};
  std::atomic<bool> closed_{false};
  std::atomic<bool> forked_{false};
  std::atomic<bool> writeThrough_{false};
  std::atomic<Journal*> live_{&first_};  // the journal in use (see first_)
  std::atomic<int> writeError_{0};       // of the last write, 0 after success; stored on change
  PlwrHandle handle_ = 0;                // set before the trace is in the registry's table
  // Forwarding to a syslog engine (Forward.h); null when off. Set once in
  // open(), stopped in close() and exitFlush().
  std::unique_ptr<Forwarder> forward_;
  std::atomic<std::uint64_t> parentPid_{0};  // a forked child's parent, until recovered
  RingWriter ring_;
  // Its first line is what a put reads of it: next to the line above, in
  // the same page.
  Journal journal_;

  alignas(64) std::atomic<int> users_{0};  // stored only when every hazard slot is taken
  std::string name_;
  std::string folder_;  // ends in a separator unless empty
  std::uint32_t ringKiB_ = 0;
  std::size_t journalBytes_ = 0;  // the ring of the journal, 0 = none
  // Files are created relative to it; the traces of a folder share it.
  std::shared_ptr<os::TraceFolder> folderHandle_;
  std::atomic<bool> rotated_{false};  // a rotation since retention last ran
  std::string retentionKey_;          // retention counts it under this key
  Overrides overrides_;               // read once, at open

  // The writer's, under writeLock_ (the journal's put side is lock-free).
  alignas(64) SpinLock writeLock_;  // journal drains and the file
  // A put asked for the journal to be written while another thread held
  // writeLock_ (a line of PLWRT_FLUSH_LEVEL, or one after the exit flush).
  std::atomic<bool> flushAsked_{false};
  std::atomic<std::int64_t> retryAt_{
      0};  // microseconds: the writer thread's next try of a failing file
  TraceFile file_;
  std::int64_t journalCheckAt_ = 0;  // microseconds: the writer thread's next look at the journal
  // The journal made at open, and one more for each time the file of the
  // one in use was deleted. A replaced one is written out first, then keeps
  // only its header's page, while the trace lives: a put may still hold it.
  Journal first_;
  std::vector<std::unique_ptr<Journal>> renewed_;
  std::atomic<Journal*> retiring_{nullptr};  // sealed, lines not all written
};

}  // namespace plwrt

#endif  // PLWRT_TRACE_H
