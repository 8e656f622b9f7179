// Queue.cpp - a forwarder's bounded queue and its sender thread: puts copy
// records in under a spin lock; the sender encodes them into frames and
// writes them to the transport, reconnecting with a backoff.
#include "forward/Queue.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "env/Reporter.h"

namespace plwrt {

using namespace forwardqueue;

void RecordBuffer::reserve(std::size_t bytes) {
  if (bytes <= capacity_) return;
  std::unique_ptr<char[]> bigger(new char[bytes]);
  if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
  data_.swap(bigger);
  capacity_ = bytes;
}

bool RecordBuffer::append(const void* a, std::size_t aSize, const void* b, std::size_t bSize) {
  const std::size_t need = size_ + aSize + bSize;
  if (need > capacity_) return false;
  std::memcpy(data_.get() + size_, a, aSize);
  std::memcpy(data_.get() + size_ + aSize, b, bSize);
  size_ = need;
  return true;
}

// What only the sender thread touches.
struct ForwardQueue::Sender {
  RecordBuffer batch;       // records taken from the queue
  std::size_t batchAt = 0;  // the next record to encode
  std::string out;          // encoded frames to send
  std::size_t outAt = 0;    // the first byte not sent (inside a frame when partly sent)
  std::size_t frameAt = 0;  // the start of the frame outAt lies in
  std::string scratch;
  os::Socket socket = os::kNoSocket;
  int backoffMs = kBackoffFirstMs;
  std::int64_t nextAttempt = 0;
  bool reportedDown = false;
  std::int64_t second = INT64_MIN;  // of the cached local time
  os::Civil local;
  int offsetMinutes = 0;
};

ForwardQueue::ForwardQueue(const ForwardSpec& spec, const std::string& traceName, Note note)
    : spec_(spec),
      threshold_(spec.threshold),
      encoder_(traceName, os::hostName(), spec.sdid, spec.facility),
      note_(std::move(note)),
      wakeBytes_(std::max<std::size_t>(spec.queueBytes / 8, 1)) {
  // A record's head and text take fewer bytes than the frame it is charged
  // (the frame's fixed part alone is longer than the head), so a buffer of
  // the bound holds every record the bound lets in: the queue and the
  // sender's batch (which the two swap) never grow. The pages are touched
  // only as records fill them.
  static_assert(sizeof(forwardqueue::RecordHead) <= 48, "a head within a frame's fixed part");
  pending_.reserve(spec.queueBytes);
}

ForwardQueue::~ForwardQueue() { close(); }

void ForwardQueue::startSender() {
  std::unique_ptr<Sender> sender(new Sender());
  sender->batch.reserve(spec_.queueBytes);
  Sender* s = sender.get();
  thread_ = new std::thread([this, s] { run(*s); });
  sender_ = sender.release();
}

void ForwardQueue::unlockAfterFork(os::ForkSide side) {
  if (side == os::ForkSide::child) {
    // The parent's sender does not exist here: its state is left as it was
    // (it may have been in the middle of a change), the connection is
    // closed, and the parent's queued records are the parent's to send. The
    // child starts a sender of its own with its first record; its frames
    // carry its own process id and count from 1 again.
    // A condition variable or mutex that a thread of the parent waited on
    // or held is unusable here (a signal would wait for that waiter to leave,
    // for ever): the child makes them anew, over the old ones, allocating
    // nothing.
    new (&wakeMutex_) std::mutex();
    new (&wakeup_) std::condition_variable();
    new (&startMutex_) std::mutex();
    if (sender_) os::closeSocket(sender_->socket);
    sender_ = nullptr;
    thread_ = nullptr;
    pending_.clear();
    queuedBytes_ = 0;
    sequence_.store(0, std::memory_order_relaxed);
    missed_.store(0, std::memory_order_relaxed);
    missedTaken_ = 0;
    dropped_ = 0;
    forked_ = !senderGone_;
    finished_.store(false);
  }
  queueMutex_.unlock();
}

void ForwardQueue::offer(const os::Clock& stamp, std::uint64_t pid, std::uint64_t tid, int level,
                         const char* text, std::size_t length, bool nested) {
  // The sender's own loss notice, put into the trace, is not queued again.
  if (tid == senderTid_.load(std::memory_order_relaxed)) return;
  const std::size_t charge = encoder_.frameBytes(pid, tid, level, length);
  std::unique_lock<SpinLock> lock(queueMutex_, std::defer_lock);
  if (nested) {
    if (!lock.try_lock()) {
      // The interrupted code may hold the lock: dropped and counted (its
      // number is taken, so the store sees the gap).
      sequence_.fetch_add(1, std::memory_order_relaxed);
      missed_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  } else {
    lock.lock();
  }
  const std::uint64_t sequence = sequence_.fetch_add(1, std::memory_order_relaxed) + 1;
  ++offered_;
  bool kept = false;
  if (!senderGone_ && queuedBytes_ + charge <= spec_.queueBytes) {
    const RecordHead head = {stamp.seconds, stamp.micros,         level, pid, tid,
                             sequence,      std::uint64_t(length)};
    kept = pending_.append(&head, sizeof head, text, length);
    if (kept) queuedBytes_ += charge;
  }
  if (!kept) {
    ++dropped_;
    ++droppedTotal_;
  }
  // A forked child's sender is started by a put that may take locks and
  // allocate; a nested one leaves it to the next put.
  const bool start = forked_ && !nested;
  if (start) forked_ = false;
  const bool wake = queuedBytes_ >= wakeBytes_ && !nested;
  lock.unlock();
  if (start) {
    std::lock_guard<std::mutex> starting(startMutex_);
    if (!closed_) startSender();
  }
  // The sender looks at the queue every few milliseconds by itself; it is
  // woken only when the queue fills fast, once until it looks again (not by
  // a nested put: the interrupted code may be inside the condition
  // variable).
  if (wake && !wakeAsked_.load(std::memory_order_relaxed) && !wakeAsked_.exchange(true))
    wakeup_.notify_one();
}

void ForwardQueue::takeMissed() {
  const std::uint64_t missed = missed_.load(std::memory_order_relaxed);
  const std::uint64_t fresh = missed - missedTaken_;
  missedTaken_ = missed;
  offered_ += fresh;
  dropped_ += fresh;
  droppedTotal_ += fresh;
}

std::int64_t ForwardQueue::msLeft() const {
  return deadline_.load(std::memory_order_acquire) - steadyMs();
}

std::uint64_t ForwardQueue::takeDropped() {
  std::lock_guard<SpinLock> lock(queueMutex_);
  takeMissed();
  const std::uint64_t lost = dropped_;
  dropped_ = 0;
  return lost;
}

// Moves records from the queue into frames, up to a chunk; false when there
// was nothing to move.
bool ForwardQueue::fill(Sender& s) {
  if (s.batchAt >= s.batch.size()) {
    s.batch.clear();
    s.batchAt = 0;
    std::lock_guard<SpinLock> lock(queueMutex_);
    s.batch.swap(pending_);
  }
  if (s.batchAt >= s.batch.size()) return false;
  std::size_t released = 0;
  // Whatever was moved is released from the bound, also when an allocation
  // fails in the middle (the record at batchAt stays and is tried again).
  struct Release {
    ForwardQueue& f;
    std::size_t& bytes;
    ~Release() {
      std::lock_guard<SpinLock> lock(f.queueMutex_);
      f.queuedBytes_ -= bytes;
    }
  } release{*this, released};
  while (s.batchAt < s.batch.size() && s.out.size() < kChunkBytes) {
    RecordHead head;
    std::memcpy(&head, s.batch.data() + s.batchAt, sizeof head);
    const char* text = s.batch.data() + s.batchAt + sizeof head;
    if (head.seconds != s.second) {
      s.local = os::localTime(head.seconds);
      s.offsetMinutes = utcOffsetMinutes(head.seconds, s.local);
      s.second = head.seconds;
    }
    FrameRecord r;
    r.local = s.local;
    r.micros = head.micros;
    r.offsetMinutes = s.offsetMinutes;
    r.pid = head.pid;
    r.tid = head.tid;
    r.level = head.level;
    r.sequence = head.sequence;
    r.text = text;
    r.textLength = static_cast<std::size_t>(head.length);
    encoder_.append(r, s.scratch, s.out);
    released += encoder_.frameBytes(r.pid, r.tid, r.level, r.textLength);
    s.batchAt += sizeof head + r.textLength;
  }
  return true;
}

bool ForwardQueue::connect(Sender& s, bool stopping) {
  const std::int64_t now = steadyMs();
  if (now < s.nextAttempt) {
    std::int64_t wait = s.nextAttempt - now;
    if (stopping) wait = std::min<std::int64_t>(wait, std::max<std::int64_t>(msLeft(), 0));
    std::unique_lock<std::mutex> lock(wakeMutex_);
    wakeup_.wait_for(lock, std::chrono::milliseconds(std::min<std::int64_t>(wait, 100)));
    return false;
  }
  int timeout = 1000;
  if (stopping)
    timeout = static_cast<int>(std::max<std::int64_t>(std::min<std::int64_t>(msLeft(), 100), 1));
  s.socket = spec_.udp ? os::openDatagram(spec_.host, spec_.port)
                       : os::connectStream(spec_.host, spec_.port, timeout);
  if (s.socket != os::kNoSocket) {
    s.backoffMs = kBackoffFirstMs;
    if (s.reportedDown)
      reportLine("forwarding to " + spec_.host + ":" + std::to_string(spec_.port) + " resumed");
    s.reportedDown = false;
    return true;
  }
  if (!s.reportedDown) {
    reportLine("cannot connect to " + spec_.host + ":" + std::to_string(spec_.port) +
               " to forward records; retrying, records are queued");
    s.reportedDown = true;
  }
  s.nextAttempt = steadyMs() + s.backoffMs;
  s.backoffMs = std::min(s.backoffMs * 2, kBackoffLastMs);
  return false;
}

namespace {
// Octet counting: the frame at `at` is "LEN SP MSG"; its end.
std::size_t frameEnd(const std::string& out, std::size_t at) {
  std::size_t length = 0;
  std::size_t i = at;
  while (i < out.size() && out[i] != ' ')
    length = length * 10 + static_cast<std::size_t>(out[i++] - '0');
  return std::min(out.size(), i + 1 + length);
}
}  // namespace

void ForwardQueue::dropPartial(Sender& s) {
  // The connection broke inside a frame: the engine got part of it, so the
  // frame is lost (delivery is at most once); the next frame goes first on
  // the next connection.
  if (s.outAt > s.frameAt) {
    s.outAt = frameEnd(s.out, s.frameAt);
    s.frameAt = s.outAt;
    std::lock_guard<SpinLock> lock(queueMutex_);
    ++dropped_;
    ++droppedTotal_;
  }
  os::closeSocket(s.socket);
  s.socket = os::kNoSocket;
  s.nextAttempt = steadyMs() + s.backoffMs;
}

void ForwardQueue::sendOut(Sender& s) {
  if (spec_.udp) {
    // One datagram a frame, its message without the count; one that cannot
    // be sent is dropped (delivery over UDP is fire and forget).
    std::uint64_t failed = 0;
    while (s.frameAt < s.out.size()) {
      const std::size_t end = frameEnd(s.out, s.frameAt);
      const std::size_t message = s.out.find(' ', s.frameAt) + 1;
      if (os::sendSome(s.socket, s.out.data() + message, end - message, 100) <= 0) ++failed;
      s.frameAt = end;
    }
    s.outAt = s.frameAt;
    if (failed > 0) {
      std::lock_guard<SpinLock> lock(queueMutex_);
      dropped_ += failed;
      droppedTotal_ += failed;
    }
    return;
  }
  while (s.outAt < s.out.size()) {
    const long n = os::sendSome(s.socket, s.out.data() + s.outAt, s.out.size() - s.outAt, 100);
    heartbeat_.fetch_add(1, std::memory_order_relaxed);
    if (n < 0) {
      dropPartial(s);
      return;
    }
    if (n == 0) {
      // No room within the wait: look at the deadline, then go on.
      if (stopping_.load(std::memory_order_acquire) && msLeft() <= 0) return;
      continue;
    }
    s.outAt += static_cast<std::size_t>(n);
    while (s.frameAt < s.outAt) {
      const std::size_t end = frameEnd(s.out, s.frameAt);
      if (end > s.outAt) break;
      s.frameAt = end;
    }
  }
}

void ForwardQueue::noteLoss(Sender& s, std::uint64_t lost, Notice notice) {
  const std::string text = "plwrt: " + std::to_string(lost) + " records dropped";
  if (note_) note_(text.c_str());
  if (notice == Notice::noteOnly) return;
  // The notice goes ahead of every frame not yet sent.
  const os::Clock now = os::now();
  FrameRecord r;
  r.local = os::localTime(now.seconds);
  r.micros = now.micros;
  r.offsetMinutes = utcOffsetMinutes(now.seconds, r.local);
  r.pid = os::processId();
  r.tid = os::threadId();
  r.level = 0;
  {
    std::lock_guard<SpinLock> lock(queueMutex_);
    r.sequence = sequence_.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  r.text = text.c_str();
  r.textLength = text.size();
  std::string frame;
  encoder_.append(r, s.scratch, frame);
  s.out.insert(s.outAt, frame);
}

std::uint64_t ForwardQueue::countLeft(Sender& s, std::uint64_t& noted) {
  std::uint64_t left = 0;
  for (std::size_t at = s.frameAt; at < s.out.size(); at = frameEnd(s.out, at)) ++left;
  auto countRecords = [&left](const RecordBuffer& records, std::size_t at) {
    while (at < records.size()) {
      RecordHead head;
      std::memcpy(&head, records.data() + at, sizeof head);
      at += sizeof head + static_cast<std::size_t>(head.length);
      ++left;
    }
  };
  countRecords(s.batch, s.batchAt);
  std::lock_guard<SpinLock> lock(queueMutex_);
  takeMissed();
  countRecords(pending_, 0);
  pending_.clear();
  queuedBytes_ = 0;
  senderGone_ = true;
  droppedTotal_ += left;
  noted = dropped_;
  dropped_ = 0;
  return left;
}

bool ForwardQueue::step(Sender& s) {
  heartbeat_.fetch_add(1, std::memory_order_relaxed);
  const bool stopping = stopping_.load(std::memory_order_acquire);
  if (stopping && msLeft() <= 0) return false;
  if (s.outAt >= s.out.size()) {
    s.out.clear();
    s.outAt = 0;
    s.frameAt = 0;
    if (!fill(s)) {
      if (stopping) {
        // All sent: a loss not yet noted still gets its notice frame.
        std::unique_lock<SpinLock> lock(queueMutex_);
        takeMissed();
        if (dropped_ == 0 || s.socket == os::kNoSocket) return false;
      } else {
        std::unique_lock<std::mutex> lock(wakeMutex_);
        wakeup_.wait_for(lock, std::chrono::milliseconds(kIdleMs),
                         [this] { return wakeAsked_.load() || stopping_.load(); });
        wakeAsked_.store(false);
        return true;
      }
    }
  }
  if (s.socket == os::kNoSocket && !connect(s, stopping)) return true;
  if (s.frameAt == s.outAt) {
    const std::uint64_t lost = takeDropped();
    if (lost > 0) {
      try {
        noteLoss(s, lost, Notice::alsoSent);
      } catch (...) {
        countDropped(lost);  // noted with the next notice
        throw;
      }
    }
  }
  if (s.outAt < s.out.size()) sendOut(s);
  return true;
}

void ForwardQueue::countDropped(std::uint64_t n) {
  std::lock_guard<SpinLock> lock(queueMutex_);
  dropped_ += n;
}

void ForwardQueue::run(Sender& s) {
  // Signal handlers run on the program's threads, never on the sender in
  // the middle of a step (faults still reach it).
  os::blockAsyncSignals();
  senderTid_.store(os::threadId(), std::memory_order_relaxed);
  for (;;) {
    try {
      if (!step(s)) break;
    } catch (...) {
      // Out of memory: the frames not sent yet are dropped (and counted),
      // and the sender tries again a little later.
      std::uint64_t lost = 0;
      for (std::size_t at = s.frameAt; at < s.out.size(); at = frameEnd(s.out, at)) ++lost;
      s.out.clear();
      s.outAt = s.frameAt = 0;
      if (lost > 0) {
        countDropped(lost);
        std::lock_guard<SpinLock> lock(queueMutex_);
        droppedTotal_ += lost;
      }
      std::unique_lock<std::mutex> lock(wakeMutex_);
      wakeup_.wait_for(lock, std::chrono::milliseconds(kIdleMs));
    }
  }
  // What is still queued is dropped now; with the drops not yet noted it
  // makes the last notice, which only the trace file gets.
  std::uint64_t counted = 0;
  const std::uint64_t left = countLeft(s, counted);
  try {
    if (left + counted > 0) noteLoss(s, left + counted, Notice::noteOnly);
  } catch (...) {
    // Out of memory for the notice: the drops are counted all the same.
  }
  os::closeSocket(s.socket);
  s.socket = os::kNoSocket;
  finished_.store(true, std::memory_order_release);
  wakeup_.notify_all();
}

void ForwardQueue::stop(Stop how) {
  const bool atExit = how == Stop::exitDrain;
  std::lock_guard<std::mutex> lock(startMutex_);
  if (closed_) return;
  closed_ = true;
  if (!thread_) return;
  if (atExit && os::threadEnded(*thread_)) {
    // The system ended the sender before this exit code ran (Windows): its
    // locks and condition variable may have been left in mid-use, and so
    // may the threads library's own (a detach takes them), so none is
    // touched: the std::thread and the sender's state are let go as they
    // are, and the trace's own exit flush goes on at once.
    thread_ = nullptr;
    sender_ = nullptr;
    return;
  }
  beginDrain(steadyMs() + spec_.flushMs);
  if (atExit) {
    // Waits while the sender moves; a sender that no longer runs (ended by
    // the system before exit handlers ran) is left behind.
    std::uint64_t seen = heartbeat_.load();
    std::int64_t still = steadyMs();
    while (!finished_.load(std::memory_order_acquire)) {
      std::unique_lock<std::mutex> wait(wakeMutex_);
      wakeup_.wait_for(wait, std::chrono::milliseconds(10));
      const std::uint64_t beat = heartbeat_.load();
      if (beat != seen) {
        seen = beat;
        still = steadyMs();
      } else if (steadyMs() - still > 300) {
        thread_->detach();
        delete thread_;
        thread_ = nullptr;
        return;
      }
    }
  }
  thread_->join();
  delete thread_;
  thread_ = nullptr;
  delete sender_;
  sender_ = nullptr;
}

void ForwardQueue::beginDrain(std::int64_t deadline) {
  if (stopping_.load(std::memory_order_acquire) &&
      deadline_.load(std::memory_order_acquire) <= deadline)
    return;
  deadline_.store(deadline, std::memory_order_release);
  stopping_.store(true, std::memory_order_release);
  std::lock_guard<std::mutex> wake(wakeMutex_);
  wakeup_.notify_all();
}

void ForwardQueue::startExitDrain(std::int64_t now) {
  std::lock_guard<std::mutex> lock(startMutex_);
  // A sender the system ended (Windows) is left alone, as in stop().
  if (closed_ || !thread_ || os::threadEnded(*thread_)) return;
  beginDrain(now + spec_.flushMs);
}

void ForwardQueue::close() { stop(Stop::close); }

std::uint64_t ForwardQueue::offered() {
  std::lock_guard<SpinLock> lock(queueMutex_);
  takeMissed();
  return offered_;
}

std::uint64_t ForwardQueue::dropped() {
  std::lock_guard<SpinLock> lock(queueMutex_);
  takeMissed();
  return droppedTotal_;
}

void ForwardQueue::exitDrain() { stop(Stop::exitDrain); }

}  // namespace plwrt
