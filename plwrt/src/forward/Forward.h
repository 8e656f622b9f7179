// Forward.h - forwarding a trace's records to a syslog engine: RFC 5424
// messages, octet-counted over TCP (RFC 6587) or one per UDP datagram, out of
// a bounded queue per trace that a sender thread drains.
//
// How a trace uses it (the whole interface the trace needs):
//   - Forwarder::fromSettings(name, note) when the trace is opened: null when
//     forwarding is off, else the trace keeps it (PLWR_SetForward's spec, or
//     else PLWRT_FORWARD, read at that moment);
//   - for an accepted record: wants(level), and then offer(stamp, pid, tid,
//     level, text, length) with the same time stamp, ids and text as its file
//     line (`tid` must be the calling thread's id: offer tells the sender's
//     own calls by it). offer never blocks on the sender and makes no system
//     call in steady state: it copies the record into the queue under a spin
//     lock that the sender takes only for a buffer swap or a count, never
//     around I/O;
//   - close() when the trace is finalized or deleted, exitDrain() at process
//     exit, both before the trace takes its own lock: they drain for at most
//     flush_ms and count what is left as dropped.
// Losses are reported through `note`, called on the sender thread with the
// text "plwrt: N records dropped"; the trace puts it as a record of level 0
// (offer ignores calls from the sender thread, so the notice is not queued a
// second time: the sender sends its own notice frame first, before any other
// frame after the loss).
//
// Thread safety: offer and wants from any thread at once; close and
// exitDrain once, from one thread.
#ifndef PLWRT_FORWARD_H
#define PLWRT_FORWARD_H

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/Errors.h"
#include "os/Os.h"

namespace plwrt {

// A forwarding spec: tcp://HOST:PORT or udp://HOST:PORT with the options
// threshold, queue, facility, flush_ms and sdid as a query.
struct ForwardSpec {
  bool udp = false;
  std::string host;
  std::uint16_t port = 0;
  int threshold = INT_MAX;               // records of level <= threshold go
  std::size_t queueBytes = 4096 * 1024;  // bound of the queue in frame bytes
  int facility = 1;                      // user; local0..local7 are 16..23
  std::uint32_t flushMs = 2000;          // longest drain at close and exit
  std::string sdid = "trace@32473";      // SD-ID of the trace's own element
};

// Parses `text` into `out`; false with the reason in `why` when it is not a
// valid spec (`out` is then unspecified).
bool parseForwardSpec(const std::string& text, ForwardSpec& out, std::string& why);

// RFC 5424 severity of a level: <= 0 notice (5), 1-10 err (3), 11-20
// warning (4), 21-999 info (6), >= 1000 debug (7).
int severityOf(int level);

// One record as a frame shows it.
struct FrameRecord {
  os::Civil local;          // local calendar time of the stamp
  std::int32_t micros = 0;  // 0..999999
  int offsetMinutes = 0;    // local time minus UTC
  std::uint64_t pid = 0;
  std::uint64_t tid = 0;
  int level = 0;
  std::uint64_t sequence = 0;  // from 1
  const char* text = "";
  std::size_t textLength = 0;
};

// Builds the frames of one trace; what is the same in every frame is built
// once.
class FrameEncoder {
 public:
  FrameEncoder(const std::string& traceName, const std::string& hostName, const std::string& sdid,
               int facility);
  // Appends "LEN SP SYSLOG-MSG" (octet counting) to `out`; `scratch` is
  // working space kept between calls. With `counted` false only the
  // SYSLOG-MSG is appended (one datagram).
  void append(const FrameRecord& record, std::string& scratch, std::string& out,
              bool counted = true) const;
  // The bytes of the frame of a record with these fields, or a few more
  // (the sequence number is counted with 10 digits, the PRI with 3): what a
  // record counts against the queue's bound.
  std::size_t frameBytes(std::uint64_t pid, std::uint64_t tid, int level,
                         std::size_t textLength) const;

 private:
  int facility_;
  std::string hostApp_;  // " HOSTNAME APP-NAME "
  std::string sdHead_;   // " - [SDID name=\"...\" tid=\""
  std::string sdTail_;   // "\"][origin software=...] "
  std::size_t fixed_;    // the bytes of the parts every frame has
};

// The sign, hours and minutes of a UTC offset ("+01:00"), as a frame writes it.
std::string formatOffset(int offsetMinutes);
// Local time minus UTC at `seconds`, in minutes.
int utcOffsetMinutes(std::int64_t seconds, const os::Civil& local);

// Sets the spec that traces made from now on use instead of PLWRT_FORWARD:
// null goes back to the environment, "" turns forwarding off. An invalid spec
// fails with PLWR_E_BAD_ARGUMENT, says why on stderr and changes nothing.
Result setForward(const char* spec);

// The queue's lock: its critical sections are a few copies, so a waiter
// spins (yielding after a while) and an unlock is a plain store. Thread safe;
// not recursive; any thread may unlock (the fork handlers do).
class QueueLock {
 public:
  void lock() {
    int spins = 0;
    while (flag_.exchange(true, std::memory_order_acquire)) {
      while (flag_.load(std::memory_order_relaxed))
        if (++spins > 64) std::this_thread::yield();
    }
  }
  void unlock() { flag_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> flag_{false};
};

// The bytes of queued records: grows by doubling and never shrinks, so that
// a queue that is drained as fast as it fills allocates nothing.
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
  // Appends `a` and then `b`; on std::bad_alloc nothing is appended.
  void append(const void* a, std::size_t aSize, const void* b, std::size_t bSize);

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

class Forwarder {
 public:
  using Note = std::function<void(const char* text)>;
  // Forwarding for a trace being made, by the spec in force; null when it is
  // off or the spec is invalid (reported on stderr, the trace works without).
  static std::unique_ptr<Forwarder> fromSettings(const std::string& traceName, Note note);
  Forwarder(const ForwardSpec& spec, const std::string& traceName, Note note);
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  bool wants(int level) const { return level <= threshold_; }
  void offer(const os::Clock& stamp, std::uint64_t pid, std::uint64_t tid, int level,
             const char* text, std::size_t length);
  // Drains for at most flush_ms, then stops the sender; what is left counts
  // as dropped and is noted. Idempotent.
  void close();
  // The same at process exit, where the sender may already be gone (Windows
  // ends other threads first): it stops waiting when the sender stops moving.
  void exitDrain();

  // Records offered, and records dropped so far (the queue was full, the
  // connection broke in the middle of one, or the drain ran out of time).
  std::uint64_t offered();
  std::uint64_t dropped();

  // The handlers around fork() for all forwarders of the process
  // (registered in Forward.cpp).
  static void forkPrepare();
  static void forkParent();
  static void forkChild();

 private:
  struct Sender;
  struct Live;
  static Live live_;
  void unlink();  // from live_
  void unlockAfterFork(bool child);
  void startSender();
  void run(Sender& s);
  bool step(Sender& s);  // one round of the sender; false when it is done
  void countDropped(std::uint64_t n);
  bool fill(Sender& s);
  bool connect(Sender& s, bool stopping);
  void sendOut(Sender& s);
  void dropPartial(Sender& s);
  std::uint64_t takeDropped();
  std::uint64_t countLeft(Sender& s, std::uint64_t& noted);
  void noteLoss(Sender& s, std::uint64_t lost, bool frameToo);
  void stop(bool atExit);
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
  alignas(64) QueueLock queueMutex_;
  RecordBuffer pending_;
  std::size_t queuedBytes_ = 0;  // frame bytes charged for queued records
  std::uint64_t sequence_ = 0;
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
  Sender* sender_ = nullptr;       // owned; left behind in a forked child
  Forwarder* liveNext_ = nullptr;  // in live_, under its mutex
  Forwarder* livePrev_ = nullptr;
  std::thread* thread_ = nullptr;
  bool closed_ = false;
};

}  // namespace plwrt

#endif  // PLWRT_FORWARD_H
