// Forward.h - forwarding a trace's records to a syslog engine: RFC 5424
// messages, octet-counted over TCP (RFC 6587) or one per UDP datagram, out of
// a bounded queue per trace that a sender thread drains.
//
// How a trace uses it (the whole interface the trace needs):
//   - Forwarder::fromSettings(name, note) when the trace is opened: null when
//     forwarding is off, else the trace keeps it (PLWR_SetForward's spec, or
//     else PLWRT_FORWARD, read at that moment);
//   - for an accepted record: wants(level), and then offer(stamp, pid, tid,
//     level, text, length, nested) with the same time stamp, ids and text as
//     its file line (`tid` must be the calling thread's id: offer tells the
//     sender's own calls by it). offer never blocks on the sender, allocates
//     nothing and makes no system call in steady state: it copies the record
//     into the queue (reserved when it is made) under a spin lock that the
//     sender takes only for a buffer swap or a count, never around I/O; a
//     `nested` offer (a signal handler's put that interrupted the runtime on
//     its thread) only tries that lock, drops and counts the record when it
//     is held, and wakes no thread;
//   - close() when the trace is finalized or deleted, exitDrain() at process
//     exit, both before the trace takes its own lock: they drain for at most
//     flush_ms and count what is left as dropped. The caller marks itself
//     as holding the runtime's locks meanwhile (they use the sender's
//     condition variable), so that a handler's put on its thread is nested.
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

#include "Result.h"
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

// The forwarder of one trace: its queue and sender, made by the spec in
// force, and kept in the list of the process's forwarders for fork().
class Forwarder : public ForwardQueue {
 public:
  // Forwarding for a trace being made, by the spec in force; null when it is
  // off or the spec is invalid (reported on stderr, the trace works without).
  static std::unique_ptr<Forwarder> fromSettings(const std::string& traceName, Note note);
  Forwarder(const ForwardSpec& spec, const std::string& traceName, Note note);
  ~Forwarder();

  // The handlers around fork() for all forwarders of the process
  // (registered in Forward.cpp).
  static void forkPrepare();
  static void forkParent();
  static void forkChild();

 private:
  struct Live;
  static Live live_;
  void unlink();  // from live_

  Forwarder* liveNext_ = nullptr;  // in live_, under its mutex
  Forwarder* livePrev_ = nullptr;
};

}  // namespace plwrt

#endif  // PLWRT_FORWARD_H
