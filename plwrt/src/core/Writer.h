// Writer.h - the process's one background thread that appends the traces'
// pending lines to their files. It starts with the first trace and stops,
// joined, when the last one closes. It wakes at least every PLWRT_FLUSH_MS/2
// milliseconds, and sooner while lines keep coming (its sleep halves after
// a pass that wrote, doubles after one that did not), so that a put never
// needs to wake it.
#ifndef PLWRT_WRITER_H
#define PLWRT_WRITER_H

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/Errors.h"

namespace plwrt {

class Trace;

class Writer {
 public:
  static Writer& instance();

  // Takes a trace into the passes; the first starts the thread (and the
  // crash handler). False when the thread cannot be started.
  bool add(Trace* trace);
  // Takes it out; the last stops the thread and waits for it.
  void remove(Trace* trace);
  // Wakes the thread for a pass now (a segment passed half full).
  void wake() { wake_.notify_one(); }
  // Writes the trace's pending lines now, on the calling thread.
  Result flush(Trace& trace, bool all);
  // At process exit: stops the thread; later writes happen on the callers.
  // False when its lock could not be had (its thread ended while holding it).
  bool stopAtExit();
  // At process exit: writes every pending line of `trace`, trying the locks
  // only for a bounded time. False when they could not be had (the journal
  // then keeps the lines for recovery).
  bool flushAtExit(Trace& trace);

  // Around fork(): the prepare handler stops the thread and writes what is
  // pending; the parent starts the thread again, the child its own with its
  // first put.
  void forkPrepare();
  void forkParent();
  void forkChild();

 private:
  Writer() = default;
  void run(unsigned generation);
  void stopLocked(std::unique_lock<std::mutex>& lock, bool atExit);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Trace*> traces_;
  std::thread* thread_ = nullptr;  // in threadStorage_ while running
  alignas(std::thread) unsigned char threadStorage_[sizeof(std::thread)];
  unsigned generation_ = 0;  // of the running thread; a stopped one leaves
  bool running_ = false;
  bool restartAfterFork_ = false;
};

// Marks the calling thread, while it lives, as holding the writer's lock or
// a trace's write lock. A put from a signal handler that interrupted such a
// thread takes neither lock (it would wait for itself): its flush is left to
// the writer thread and a line too long for the journal is counted lost.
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

// Writes every trace's pending lines from the crash handler (also when
// SIGTERM, SIGINT, SIGHUP or SIGQUIT end the process).
void crashWriteAll();

}  // namespace plwrt

#endif  // PLWRT_WRITER_H
