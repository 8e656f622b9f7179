// Writer.h - the process's one background thread that appends the traces'
// pending lines to their files. It starts with the first trace and stops,
// joined, when the last one closes. It wakes at least every PLWRT_FLUSH_MS/2
// milliseconds, and sooner while lines keep coming (its sleep halves after
// a pass that wrote, doubles after one that did not), so that a put rarely
// needs to wake it.
//
// The writer knows a trace only through Drained: it holds no lock of its
// own across a trace's write, so one trace's slow disk keeps no other
// trace's flush, nor a trace's creation, waiting.
#ifndef PLWRT_WRITER_H
#define PLWRT_WRITER_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Result.h"

namespace plwrt {

// What the writer drains: one trace, behind its own write lock.
class Drained {
 public:
  // Writes what is pending, batched in `buffer` (journal::kBufferBytes);
  // with `wait` false it gives up at once when another thread writes the
  // trace. Returns the bytes written.
  virtual std::uint64_t writePending(char* buffer, std::size_t bytes, bool wait) = 0;
  // Bytes waiting.
  virtual std::uint64_t pending() const = 0;
  // True while its file cannot be written (the writer then retries at its
  // slow pace, not at once).
  virtual bool failing() const = 0;
  // After a pass, holding no lock: retention after a rotation.
  virtual void afterPass() = 0;
  // At exit: everything pending, with a bounded try of the write lock;
  // false when the lock was held (see Trace::writePendingAtExit).
  virtual bool writePendingAtExit(char* buffer, std::size_t bytes, bool ownerGone) = 0;

 protected:
  ~Drained() = default;
};

class Writer {
 public:
  static Writer& instance();

  // Takes a trace into the passes; the first starts the thread (and the
  // crash handler). False when the thread cannot be started.
  bool add(Drained* trace);
  // Before a trace opens its file: at the first trace of a start (the
  // thread not running) the settings are read now, so that the trace's
  // journal writes its lines in the time form they set.
  void prepareStart();
  // Takes it out (after a pass under way on it ends); the last stops the
  // thread and waits for it.
  void remove(Drained* trace);
  // Wakes the thread for a pass now (a journal passed half full).
  void wake() { wake_.notify_one(); }
  // Writes the trace's pending lines now, on the calling thread.
  Result flush(Drained& trace);
  // At process exit: stops the thread; later writes happen on the callers.
  // False when its lock could not be had (its thread ended while holding it).
  bool stopAtExit();
  // At process exit: writes every pending line of `trace`, trying the locks
  // only for a bounded time. False when they could not be had (the journal
  // then keeps the lines for recovery).
  bool flushAtExit(Drained& trace);

  // Around fork(): the prepare handler holds the list's lock across the
  // fork, never waiting for a write; the parent's thread goes on, the child
  // starts its own with its first put.
  void forkPrepare();
  void forkParent();
  void forkChild();

  // What the crash handler calls: `line` (if not null) into every trace as a
  // record of level 0, then every trace's pending lines, using `buffer`.
  // With `wait` a busy write lock is waited for a while, else tried once.
  using CrashWriter = void (*)(char* buffer, std::size_t bytes, const char* line, bool wait);
  void setCrashWriter(CrashWriter writer) { crashWriter_ = writer; }
  CrashWriter crashWriter() const { return crashWriter_; }

 private:
  Writer() = default;
  void run(unsigned generation);
  void stopLocked(std::unique_lock<std::mutex>& lock, bool atExit);

  std::mutex mutex_;  // the list and the thread; never held across a write
  std::condition_variable wake_;
  std::condition_variable idle_;  // a pass left `busy_`
  std::vector<Drained*> traces_;
  Drained* busy_ = nullptr;        // the trace the thread writes now
  std::thread* thread_ = nullptr;  // in threadStorage_ while running
  alignas(std::thread) unsigned char threadStorage_[sizeof(std::thread)];
  unsigned generation_ = 0;  // of the running thread; a stopped one leaves
  bool running_ = false;
  bool threadGone_ = false;  // the system ended the thread before the exit flush
  CrashWriter crashWriter_ = nullptr;
};

// A batch buffer (journal::kBufferBytes) for a write on a caller's thread:
// one of a few in static storage, else one from the heap. Without
// `fromHeap` (a signal handler's put) it allocates nothing: data() is null
// when all the static ones are taken. With `none` it takes nothing (data()
// is null).
class FlushBuffer {
 public:
  explicit FlushBuffer(bool fromHeap = true, bool none = false);
  ~FlushBuffer();
  FlushBuffer(const FlushBuffer&) = delete;
  FlushBuffer& operator=(const FlushBuffer&) = delete;
  char* data() const { return data_; }

 private:
  int index_ = -1;
  char* data_ = nullptr;
  std::unique_ptr<char[]> heap_;
};

// Marks the calling thread, while it lives, as holding the writer's lock or
// a trace's write lock (or as closing a forwarder, whose condition variable
// it uses). A put from a signal handler that interrupted such a thread only
// tries a lock (waiting would be for itself) and wakes no thread: its flush
// is left to the lock's holder (Trace::releaseWrite), and a line too long
// for the journal that cannot be written at once is counted lost.
class HoldingLocks {
 public:
  HoldingLocks();
  ~HoldingLocks();
  HoldingLocks(const HoldingLocks&) = delete;
  HoldingLocks& operator=(const HoldingLocks&) = delete;
  // True while the calling thread holds one.
  static bool here();
  // Around fork(): the prepare handler's locks are let go by other calls.
  static void enter();
  static void leave();
};

// The crash handler (os::CrashHandler): writes `line` (if not null) into
// every trace as a record of level 0, then every trace's pending lines.
// When the process may go on (a handler of the program takes the fault, and
// may fix it), a trace whose write lock is busy is passed by, and a later
// crash is written again.
void crashWriteAll(const char* line, bool ends);
// The same when SIGTERM, SIGINT, SIGHUP or SIGQUIT end the process.
void endingWriteAll();

}  // namespace plwrt

#endif  // PLWRT_WRITER_H
