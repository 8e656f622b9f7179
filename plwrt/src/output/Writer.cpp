// Writer.cpp - the background writer thread and the crash handler.
#include "output/Writer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <new>

#include "env/Environment.h"
#include "env/Reporter.h"
#include "output/LineFormat.h"
#include "store/Journal.h"

namespace plwrt {

namespace {

// The writer thread's batch buffer, in static storage: only that thread (or
// a caller holding the writer's lock while the thread is stopped) uses it.
char g_buffer[journal::kBufferBytes];
// The crash handler's, taken by the first crashing thread.
char g_crashBuffer[journal::kBufferBytes];
std::atomic<bool> g_crashing{false};

// Buffers for flushes on the callers' threads: a few in static storage, else
// one from the heap.
constexpr int kFlushBuffers = 4;
char g_flushBuffers[kFlushBuffers][journal::kBufferBytes];
std::atomic<bool> g_flushTaken[kFlushBuffers];

// Locks of the runtime the calling thread holds (HoldingLocks).
thread_local int t_heldLocks PLWRT_TLS = 0;

}  // namespace

FlushBuffer::FlushBuffer(bool fromHeap, bool none) {
  if (none) return;
  for (int i = 0; i < kFlushBuffers; ++i)
    if (!g_flushTaken[i].exchange(true, std::memory_order_acquire)) {
      index_ = i;
      data_ = g_flushBuffers[i];
      return;
    }
  if (!fromHeap) return;
  heap_.reset(new char[journal::kBufferBytes]);
  data_ = heap_.get();
}

FlushBuffer::~FlushBuffer() {
  if (index_ >= 0) g_flushTaken[index_].store(false, std::memory_order_release);
}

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

bool Writer::add(Drained* trace) {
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
    os::installEndingHandler(&endingWriteAll);
  }
  return true;
}

void Writer::prepareStart() {
  const HoldingLocks held;
  std::unique_lock<std::mutex> lock(mutex_);
  if (!running_) readSettings();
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

void Writer::remove(Drained* trace) {
  const HoldingLocks held;
  std::unique_lock<std::mutex> lock(mutex_);
  traces_.erase(std::remove(traces_.begin(), traces_.end(), trace), traces_.end());
  // A pass under way on it ends first: the trace is not touched after this.
  while (busy_ == trace) idle_.wait(lock);
  if (traces_.empty()) {
    std::vector<Drained*>().swap(traces_);  // no heap memory left behind
    os::removeCrashHandler();
    os::removeEndingHandler();
    stopLocked(lock, /*atExit=*/false);
  }
}

Result Writer::flush(Drained& trace) {
  // Retention after it takes a lock too: a signal handler's put on this
  // thread meanwhile leaves its line to the writer thread.
  const HoldingLocks held;
  FlushBuffer buffer;
  trace.writePending(buffer.data(), journal::kBufferBytes, true);
  // A rotation of this flush gets its retention now, as the passes' do: a
  // program that flushes and then ends at once would otherwise keep them.
  trace.afterPass();
  return kOk;
}

namespace {
// At exit a lock may be held by a thread that the system has already ended
// (Windows ends the other threads before it unloads the libraries): it is
// tried for a bounded time, never waited for.
bool lockAtExit(std::unique_lock<std::mutex>& lock) {
  for (int i = 0; i < 500; ++i) {
    if (lock.try_lock()) return true;
    if (os::othersEnded()) return false;  // its holder is gone: no wait helps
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
    threadGone_ = true;
    return true;
#else
    return false;
#endif
  }
  // Windows ends the other threads before the libraries' exit code runs:
  // the writer thread may have been ended in a pass, holding a trace's
  // write lock, or inside the condition variable's wait, or inside the
  // threads library holding its own locks. It is let go without touching
  // any of them: no notify, no detach. Its std::thread stays in
  // threadStorage_, never destroyed.
  if (running_ && thread_ && os::threadEnded(*thread_)) {
    threadGone_ = true;
    thread_ = nullptr;
    running_ = false;
    ++generation_;
    return true;
  }
  stopLocked(lock, /*atExit=*/true);
  return true;
}

bool Writer::flushAtExit(Drained& trace) {
  const HoldingLocks held;
  std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
  if (lockAtExit(lock))
    return trace.writePendingAtExit(g_buffer, journal::kBufferBytes, threadGone_);
#if defined(_WIN32)
  // Windows ended the other threads before unloading the libraries: the
  // holder is gone and no other thread runs. The trace resumes from its last
  // commit, as after a writer that died in mid-write.
  return trace.writePendingAtExit(g_buffer, journal::kBufferBytes, /*ownerGone=*/true);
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
    bool more = false;
    bool waiting = false;  // lines left behind a put under way
    // The local-time table is renewed here, where the C library's lock
    // stalls no put (a no-op until it is due).
    os::refreshLocalTime(os::now().seconds);
    os::refreshStampClock();  // the puts' clock, renewed off their path
    bool failing = false;     // a trace whose file cannot be written
    for (std::size_t i = 0; i < traces_.size() && generation_ == generation; ++i) {
      // The list's lock is let go while the trace is written: a remove of
      // this trace waits for the pass, nothing else does.
      Drained* trace = traces_[i];
      busy_ = trace;
      lock.unlock();
      const std::uint64_t bytes =
          trace->writePending(g_buffer, journal::kBufferBytes, /*wait=*/false);
      // Retention after a rotation, holding no trace's lock.
      trace->afterPass();
      // Lines still waiting after a pass that wrote: another pass at once.
      const std::uint64_t left = trace->pending();
      if (bytes > 0 && left > journal::kBufferBytes / 4) more = true;
      if (trace->failing())
        failing = true;
      else if (left > 0)
        waiting = true;
      lock.lock();
      busy_ = nullptr;
      idle_.notify_all();
      written += bytes;
    }
    if (more) {
      // Another pass at once, but fork() and new traces get the lock first.
      lock.unlock();
      os::yieldThread();
      lock.lock();
      continue;
    }
    // A file that cannot be written is tried again every half flush bound,
    // not at once: a full disk costs no CPU.
    if (written > 0 || waiting)
      sleep = 50;
    else
      sleep = failing ? longest : std::min(longest, sleep * 2);
    wake_.wait_for(lock, microseconds(sleep));
  }
}

void Writer::forkPrepare() {
  // The thread goes on writing in the parent: fork() never waits for a
  // disk. The lock stays held across the fork, so that the thread is in one
  // of three places: waiting for the lock (it has no other), asleep on its
  // condition (which let the lock go) or inside one trace's pass, holding
  // that trace's write lock, which the child's trace lets go of
  // (FileOutput::forkedChild) without writing. The journal keeps the
  // parent's pending lines for the parent's writer (the child lets them go).
  HoldingLocks::enter();
  mutex_.lock();
}

void Writer::forkParent() {
  mutex_.unlock();
  HoldingLocks::leave();
}

void Writer::forkChild() {
  // The parent's thread is not in the child: its std::thread is forgotten
  // (never joined, never destroyed), and the child starts its own with its
  // first put. The conditions may hold the parent thread's wait: made anew.
  thread_ = nullptr;
  running_ = false;
  ++generation_;
  new (&wake_) std::condition_variable();
  new (&idle_) std::condition_variable();
  traces_.clear();  // each trace joins again with the child's first put
  busy_ = nullptr;
  mutex_.unlock();  // taken by this thread in forkPrepare
  HoldingLocks::leave();
}

void crashWriteAll(const char* line, bool ends) {
  // One thread writes; a crash within the write (or of another thread
  // meanwhile) passes on to what ends the process.
  if (g_crashing.exchange(true)) return;
  if (const Writer::CrashWriter writer = Writer::instance().crashWriter())
    writer(g_crashBuffer, sizeof g_crashBuffer, line, ends);
  if (!ends) g_crashing.store(false);
}

void endingWriteAll() {
  if (g_crashing.exchange(true)) return;
  if (const Writer::CrashWriter writer = Writer::instance().crashWriter())
    writer(g_crashBuffer, sizeof g_crashBuffer, nullptr, /*wait=*/true);
}

}  // namespace plwrt
