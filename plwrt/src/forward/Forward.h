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
#include "forward/Frame.h"
#include "forward/Queue.h"
#include "forward/Spec.h"
#include "os/Os.h"
#include "os/SpinLock.h"

namespace plwrt {

// Sets the spec that traces made from now on use instead of PLWRT_FORWARD:
// null goes back to the environment, "" turns forwarding off. An invalid spec
// fails with PLWR_E_BAD_ARGUMENT, says why on stderr and changes nothing.
Result setForward(const char* spec);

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
  // (registered in Forward.cpp). The queue and its sender are in Queue.cpp.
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
  alignas(64) SpinLock queueMutex_;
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
