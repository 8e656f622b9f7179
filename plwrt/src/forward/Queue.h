// Queue.h - a forwarder's bounded queue and its sender thread: the buffer
// of queued records, the head of each, the sender's pace, and the queue.
#ifndef PLWRT_FORWARD_QUEUE_H
#define PLWRT_FORWARD_QUEUE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "forward/Frame.h"
#include "forward/Spec.h"
#include "os/Os.h"
#include "os/SpinLock.h"

namespace plwrt {

// The bytes of queued records, in storage reserved once when the queue is
// made: a put appends without allocating (also from a signal handler).
class RecordBuffer {
 public:
  std::size_t size() const { return size_; }
  const char* data() const { return data_.get(); }
  void clear() { size_ = 0; }
  void swap(RecordBuffer& other) noexcept {
    data_.swap(other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }
  // Makes room for `bytes` in all (throws std::bad_alloc).
  void reserve(std::size_t bytes);
  // Appends `a` and then `b`; false, appending nothing, when they do not fit.
  bool append(const void* a, std::size_t aSize, const void* b, std::size_t bSize);

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

namespace forwardqueue {

// A record in the queue: this head (copied in and out, as it is not aligned
// there), then its text.
struct RecordHead {
  std::int64_t seconds;
  std::int32_t micros;
  std::int32_t level;
  std::uint64_t pid;
  std::uint64_t tid;
  std::uint64_t sequence;
  std::uint64_t length;
};

// Encoded bytes the sender gathers before it writes them.
constexpr std::size_t kChunkBytes = 64 * 1024;
constexpr int kBackoffFirstMs = 50;
constexpr int kBackoffLastMs = 1000;
constexpr int kIdleMs = 10;

// Milliseconds of the steady clock.
inline std::int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace forwardqueue

// A forwarder's bounded queue and its sender thread, which encodes the
// records into frames and writes them to the transport.
class ForwardQueue {
 public:
  using Note = std::function<void(const char* text)>;
  // The sender starts with start().
  ForwardQueue(const ForwardSpec& spec, const std::string& traceName, Note note);
  ~ForwardQueue();
  ForwardQueue(const ForwardQueue&) = delete;
  ForwardQueue& operator=(const ForwardQueue&) = delete;

  bool wants(int level) const { return level <= threshold_; }
  // Records of level <= threshold() are forwarded.
  int threshold() const { return threshold_; }
  // Queues a record, allocating nothing. `nested`: a put of a signal handler
  // that interrupted a put of this thread or a holder of the runtime's
  // locks: it only tries the queue's lock (the interrupted code may hold it)
  // and wakes no one; a record that finds the lock held is dropped and
  // counted like one that finds the queue full.
  void offer(const os::Clock& stamp, std::uint64_t pid, std::uint64_t tid, int level,
             const char* text, std::size_t length, bool nested = false);
  // Drains for at most flush_ms, then stops the sender; what is left counts
  // as dropped and is noted. Idempotent.
  void close();
  // The same at process exit, where the sender may already be gone (Windows
  // ends other threads first): it stops waiting when the sender stops moving.
  void exitDrain();
  // At process exit, before any exitDrain: starts this queue's drain at `now`
  // (steady ms) without waiting for it, so that the drains of all traces run
  // at once and the exit waits flush_ms once in all, not once per trace.
  void startExitDrain(std::int64_t now);

  // Records offered, and records dropped so far (the queue was full, the
  // connection broke in the middle of one, or the drain ran out of time).
  std::uint64_t offered();
  std::uint64_t dropped();

  // Around fork(): the queue's lock is held across it, and after it the
  // parent unlocks, the child also forgets the parent's sender and queue.
  void lockForFork() { queueMutex_.lock(); }
  void unlockAfterFork(os::ForkSide side);

 protected:
  void start() { startSender(); }

 private:
  struct Sender;
  void startSender();
  void run(Sender& s);
  bool step(Sender& s);  // one round of the sender; false when it is done
  void countDropped(std::uint64_t n);
  // Under queueMutex_: takes the records dropped without the lock (missed_)
  // into the counts.
  void takeMissed();
  bool fill(Sender& s);
  bool connect(Sender& s, bool stopping);
  void sendOut(Sender& s);
  void dropPartial(Sender& s);
  std::uint64_t takeDropped();
  std::uint64_t countLeft(Sender& s, std::uint64_t& noted);
  // The loss of `lost` records: a note, and with Notice::alsoSent a frame
  // that tells the engine too.
  enum class Notice { noteOnly, alsoSent };
  void noteLoss(Sender& s, std::uint64_t lost, Notice notice);
  enum class Stop { close, exitDrain };
  void stop(Stop how);
  // Tells the sender to drain until `deadline` (steady ms) and stop; a drain
  // already begun keeps its earlier deadline. Under startMutex_.
  void beginDrain(std::int64_t deadline);
  std::int64_t msLeft() const;

  const ForwardSpec spec_;
  const int threshold_;
  const FrameEncoder encoder_;
  const Note note_;
  const std::size_t wakeBytes_;

  std::atomic<std::uint64_t> senderTid_{0};  // thread id of the sender

  // The queue: records as RecordHead + text, guarded by queueMutex_. Apart
  // from what the sender alone writes, so that puts and sender do not share
  // cache lines they write.
  alignas(64) SpinLock queueMutex_;
  RecordBuffer pending_;
  std::size_t queuedBytes_ = 0;  // frame bytes charged for queued records
  // Taken under the lock for a queued record (so the queue's order is the
  // numbers' order), without it for one dropped as the lock was held.
  std::atomic<std::uint64_t> sequence_{0};
  // Records dropped because a nested offer found the lock held, ever; the
  // part of it already in the counts below.
  std::atomic<std::uint64_t> missed_{0};
  std::uint64_t missedTaken_ = 0;
  std::uint64_t dropped_ = 0;  // not yet noted
  bool senderGone_ = false;
  bool forked_ = false;  // a forked child that has no sender yet
  std::uint64_t offered_ = 0;
  std::uint64_t droppedTotal_ = 0;
  std::atomic<bool> wakeAsked_{false};

  alignas(64) std::atomic<bool> stopping_{false};
  std::atomic<bool> finished_{false};
  std::atomic<std::uint64_t> heartbeat_{0};
  std::atomic<std::int64_t> deadline_{0};  // steady ms at which the drain ends
  std::mutex wakeMutex_;
  std::condition_variable wakeup_;
  std::mutex startMutex_;
  Sender* sender_ = nullptr;  // owned; left behind in a forked child
  std::thread* thread_ = nullptr;
  bool closed_ = false;
};

}  // namespace plwrt

#endif  // PLWRT_FORWARD_QUEUE_H
