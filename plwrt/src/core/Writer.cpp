// Writer.cpp - the background writer thread and the crash handler.
#include "core/Writer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>

#include "core/Registry.h"
#include "format/LineFormat.h"
#include "env/Report.h"
#include "store/Retention.h"
#include "core/Trace.h"

namespace plwrt {

namespace {

// The writer's batch buffer, in static storage: only a pass under the
// writer's lock uses it.
constexpr std::size_t kBufferBytes = 256 * 1024;
char g_buffer[kBufferBytes];
// The crash handler's, taken by the first crashing thread.
char g_crashBuffer[64 * 1024];
std::atomic<bool> g_crashing{false};

// Locks of the runtime the calling thread holds (HoldingLocks).
thread_local int t_heldLocks PLWRT_TLS = 0;

}  // namespace

HoldingLocks::HoldingLocks() { ++t_heldLocks; }
HoldingLocks::~HoldingLocks() { --t_heldLocks; }
bool HoldingLocks::here() { return t_heldLocks != 0; }
void HoldingLocks::enter() { ++t_heldLocks; }
void HoldingLocks::leave() { --t_heldLocks; }

Writer& Writer::instance() {
  // In static storage and never destroyed: it serves calls from static
  // destructors and the exit flush; it holds no thread and no heap memory
  // once the last trace is closed, so unloading leaves nothing behind.
  alignas(Writer) static unsigned char storage[sizeof(Writer)];
  static Writer* writer = new (storage) Writer();
  return *writer;
}

bool Writer::add(Trace* trace) {
  const HoldingLocks held;
  std::unique_lock<std::mutex> lock(mutex_);
  traces_.push_back(trace);
  if (running_) return true;
  readSettings();
  ++generation_;
  try {
    thread_ = new (threadStorage_) std::thread(&Writer::run, this, generation_);
  } catch (...) {
    traces_.pop_back();
    return false;
  }
  running_ = true;
  if (settings().signals) {
    os::installCrashHandler(&crashWriteAll);
    os::installEndingHandler(&crashWriteAll);
  }
  return true;
}

void Writer::stopLocked(std::unique_lock<std::mutex>& lock, bool atExit) {
  if (!running_) return;
  running_ = false;
  ++generation_;
  std::thread* thread = thread_;
  thread_ = nullptr;
  wake_.notify_all();
  lock.unlock();
  if (thread) {
#if defined(_WIN32)
    // At process exit the thread may already be gone with the process, and
    // the loader's lock is held: it is let go, not waited for.
    if (atExit)
      thread->detach();
    else
      thread->join();
#else
    (void)atExit;
    thread->join();
#endif
    thread->~thread();
  }
  lock.lock();
}

void Writer::remove(Trace* trace) {
  const HoldingLocks held;
  std::unique_lock<std::mutex> lock(mutex_);
  traces_.erase(std::remove(traces_.begin(), traces_.end(), trace), traces_.end());
  if (traces_.empty()) {
    std::vector<Trace*>().swap(traces_);  // no heap memory left behind
    os::removeCrashHandler();
    os::removeEndingHandler();
    stopLocked(lock, false);
  }
}

Result Writer::flush(Trace& trace, bool all) {
  // A signal handler's put on a thread inside the writer's lock: the lines
  // are written by the interrupted holder or the writer thread's next pass.
  if (HoldingLocks::here()) return kOk;
  const HoldingLocks held;
  std::lock_guard<std::mutex> lock(mutex_);
  trace.writePending(g_buffer, kBufferBytes, all);
  return kOk;
}

namespace {
// At exit a lock may be held by a thread that the system has already ended
// (Windows ends the other threads before it unloads the libraries): it is
// tried for a bounded time, never waited for.
bool lockAtExit(std::unique_lock<std::mutex>& lock) {
  for (int i = 0; i < 500; ++i) {
    if (lock.try_lock()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}
}  // namespace

bool Writer::stopAtExit() {
  const HoldingLocks held;
  std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
  if (!lockAtExit(lock)) {
#if defined(_WIN32)
    // Its thread was ended by the system while it held the lock (see
    // flushAtExit): forgotten.
    thread_ = nullptr;
    running_ = false;
    ++generation_;
    return true;
#else
    return false;
#endif
  }
  stopLocked(lock, true);
  return true;
}

bool Writer::flushAtExit(Trace& trace) {
  const HoldingLocks held;
  std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
  if (lockAtExit(lock)) return trace.writePendingAtExit(g_buffer, kBufferBytes, false);
#if defined(_WIN32)
  // Windows ended the other threads before unloading the libraries: the
  // holder is gone and no other thread runs. The trace resumes from its last
  // commit, as after a writer that died in mid-write.
  return trace.writePendingAtExit(g_buffer, kBufferBytes, true);
#else
  return false;
#endif
}

void Writer::run(unsigned generation) {
  using std::chrono::microseconds;
  // Signal handlers run on the program's threads, never here in mid-pass
  // (faults still reach this thread).
  os::blockAsyncSignals();
  const HoldingLocks held;
  std::unique_lock<std::mutex> lock(mutex_);
  const long longest = static_cast<long>(settings().flushMs) * 1000 / 2;
  long sleep = longest;
  while (generation_ == generation) {
    std::uint64_t written = 0;
    bool full = false;
    // The local-time table is renewed here, where the C library's lock
    // stalls no put (a no-op until it is due).
    os::refreshLocalTime(os::now().seconds);
    for (Trace* trace : traces_) {
      const std::uint64_t bytes = trace->writePending(g_buffer, kBufferBytes, false);
      written += bytes;
      // Retention after a rotation, holding no trace's lock (a trace cannot
      // be removed meanwhile: removal takes this loop's lock first).
      if (trace->takeRotated()) applyRetention(trace->folder(), trace->name());
      // Lines still waiting after a pass that wrote: another pass at once.
      if (bytes > 0 && trace->pending() > journal::kDataBytes / 8) full = true;
    }
    if (full) {
      // Another pass at once, but fork() and new traces get the lock first.
      lock.unlock();
      os::yieldThread();
      lock.lock();
      continue;
    }
    sleep = written > 0 ? 50 : std::min(longest, sleep * 2);
    wake_.wait_for(lock, microseconds(sleep));
  }
}

void Writer::forkPrepare() {
  // The thread stops for the fork, so that the child inherits nothing of
  // it (no lock it holds, no memory only it refers to); the parent starts
  // it again. The lock stays held across the fork. No file is written
  // here: fork() never waits for a disk, and the journal keeps the parent's
  // pending lines for the parent's writer (the child lets them go).
  HoldingLocks::enter();
  std::unique_lock<std::mutex> lock(mutex_);
  restartAfterFork_ = running_;
  stopLocked(lock, false);
  lock.release();
}

void Writer::forkParent() {
  if (restartAfterFork_) {
    ++generation_;
    try {
      thread_ = new (threadStorage_) std::thread(&Writer::run, this, generation_);
      running_ = true;
    } catch (...) {
      // No thread: the traces are written by their flushes and at exit.
    }
  }
  mutex_.unlock();
  HoldingLocks::leave();
}

void Writer::forkChild() {
  traces_.clear();  // each trace joins again with the child's first put
  mutex_.unlock();  // taken by this thread in forkPrepare
  HoldingLocks::leave();
}

void crashWriteAll() {
  if (g_crashing.exchange(true)) return;
  Registry::crashWrite(g_crashBuffer, sizeof g_crashBuffer);
}

}  // namespace plwrt
