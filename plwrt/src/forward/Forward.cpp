// Forward.cpp - spec parser, frame encoder, the queue and its sender.
#include "forward/Forward.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <new>

#ifndef PLWRT_VERSION
#define PLWRT_VERSION "0"
#endif

namespace plwrt {

namespace {

// --- Reporting ---------------------------------------------------------

// One "plwrt: " line on stderr. The same text again within a minute is not
// written, so that an engine going up and down cannot flood stderr.
//
// The static state of this file is trivially destructible and allocates
// nothing: it stays valid while the exit handlers drain, and unloading the
// runtime leaves nothing behind.
// Their locks are spin locks: std::mutex has a destructor on some platforms.
static_assert(std::is_trivially_destructible<QueueLock>::value,
              "the runtime's static locks must outlive the exit handlers");
struct LastReport {
  QueueLock mutex;
  std::uint64_t hash = 0;  // FNV-1a of the text
  std::int64_t ms = 0;     // steady clock
};
LastReport g_lastReport;

std::int64_t steadyMs();

void report(const std::string& text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
  const std::int64_t now = steadyMs();
  {
    std::lock_guard<QueueLock> lock(g_lastReport.mutex);
    if (hash == g_lastReport.hash && now - g_lastReport.ms < 60000) return;
    g_lastReport.hash = hash;
    g_lastReport.ms = now;
  }
  std::fprintf(stderr, "plwrt: %s\n", text.c_str());
  std::fflush(stderr);
}

std::int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// --- Spec ----------------------------------------------------------------

bool parseNumber(const std::string& text, long long low, long long high, long long& out) {
  if (text.empty() || text.size() > 12) return false;
  std::size_t i = text[0] == '-' ? 1 : 0;
  if (i == text.size()) return false;
  long long value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  if (text[0] == '-') value = -value;
  if (value < low || value > high) return false;
  out = value;
  return true;
}

// An SD-NAME (1..32 printable characters, none of = SP ] ") with the
// "name@number" shape RFC 5424 asks of private SD-IDs.
bool validSdid(const std::string& id) {
  if (id.empty() || id.size() > 32) return false;
  for (char c : id)
    if (c <= 32 || c >= 127 || c == '=' || c == ']' || c == '"') return false;
  const std::size_t at = id.find('@');
  if (at == 0 || at == std::string::npos || at + 1 == id.size()) return false;
  return id.find_first_not_of("0123456789", at + 1) == std::string::npos;
}

bool parseOption(const std::string& key, const std::string& value, ForwardSpec& out,
                 std::string& why) {
  long long n = 0;
  if (key == "threshold") {
    if (!parseNumber(value, INT_MIN, INT_MAX, n)) return why = "threshold must be an int", false;
    out.threshold = static_cast<int>(n);
  } else if (key == "queue") {
    if (!parseNumber(value, 1, 1024 * 1024, n))
      return why = "queue must be 1 to 1048576 KiB", false;
    out.queueBytes = static_cast<std::size_t>(n) * 1024;
  } else if (key == "facility") {
    if (value == "user") {
      out.facility = 1;
    } else if (value.size() == 6 && value.compare(0, 5, "local") == 0 && value[5] >= '0' &&
               value[5] <= '7') {
      out.facility = 16 + (value[5] - '0');
    } else {
      return why = "facility must be user or local0 to local7", false;
    }
  } else if (key == "flush_ms") {
    if (!parseNumber(value, 0, 600000, n)) return why = "flush_ms must be 0 to 600000", false;
    out.flushMs = static_cast<std::uint32_t>(n);
  } else if (key == "sdid") {
    if (!validSdid(value)) return why = "sdid must be NAME@NUMBER, at most 32 characters", false;
    out.sdid = value;
  } else {
    return why = "unknown option \"" + key + "\"", false;
  }
  return true;
}

// --- Frames --------------------------------------------------------------

void appendNumber(std::string& out, std::uint64_t value) {
  char digits[24];
  const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, static_cast<std::size_t>(end.ptr - digits));
}

void appendSigned(std::string& out, long long value) {
  if (value < 0) {
    out += '-';
    appendNumber(out, static_cast<std::uint64_t>(-(value + 1)) + 1);
  } else {
    appendNumber(out, static_cast<std::uint64_t>(value));
  }
}

void appendDigits(std::string& out, unsigned value, int width) {
  char digits[8];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits, static_cast<std::size_t>(width));
}

// A PARAM-VALUE: `"`, `\` and `]` get a backslash.
std::string escapeValue(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '"' || c == '\\' || c == ']') out += '\\';
    out += c;
  }
  return out;
}

// A header field: printable ASCII without spaces, at most `limit`
// characters; "-" (NILVALUE) when nothing is left.
std::string headerField(const std::string& value, std::size_t limit) {
  std::string out;
  for (char c : value) {
    if (out.size() == limit) break;
    out += (c > 32 && c < 127) ? c : '_';
  }
  return out.empty() ? "-" : out;
}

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

// PLWR_SetForward's setting (constant-initialized, like the list below).
constexpr std::size_t kSpecChars = 2048;  // the longest spec kept, with its NUL
struct Setting {
  QueueLock mutex;
  bool set = false;
  char spec[kSpecChars] = {};
};
Setting g_setting;

}  // namespace

// Every live forwarder, linked through the forwarders, for the fork handlers.
struct Forwarder::Live {
  QueueLock mutex;
  Forwarder* first = nullptr;
};
Forwarder::Live Forwarder::live_;

void Forwarder::forkPrepare() {
  live_.mutex.lock();
  for (Forwarder* f = live_.first; f; f = f->liveNext_) f->queueMutex_.lock();
}
void Forwarder::forkParent() {
  for (Forwarder* f = live_.first; f; f = f->liveNext_) f->unlockAfterFork(false);
  live_.mutex.unlock();
}
void Forwarder::forkChild() {
  for (Forwarder* f = live_.first; f; f = f->liveNext_) f->unlockAfterFork(true);
  live_.mutex.unlock();
}

namespace {
// Registered when the runtime is loaded, before the registry registers its
// own handlers on its first use: prepare handlers run in the reverse order,
// so the registry's lock (held while a trace and its forwarder are made) is
// always taken before the forwarders' list, in fork() as in PLWR_Initialize.
const bool g_forkHandlers =
    (os::onFork(&Forwarder::forkPrepare, &Forwarder::forkParent, &Forwarder::forkChild), true);

}  // namespace

bool parseForwardSpec(const std::string& text, ForwardSpec& out, std::string& why) {
  out = ForwardSpec();
  std::size_t at;
  if (text.compare(0, 6, "tcp://") == 0) {
    at = 6;
  } else if (text.compare(0, 6, "udp://") == 0) {
    out.udp = true;
    at = 6;
  } else {
    why = "must start with tcp:// or udp://";
    return false;
  }
  const std::size_t query = text.find('?', at);
  const std::string authority = text.substr(at, query == std::string::npos ? query : query - at);
  std::size_t colon;
  if (!authority.empty() && authority[0] == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos || close + 1 >= authority.size() || authority[close + 1] != ':')
      return why = "bad [address]:port", false;
    out.host = authority.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = authority.rfind(':');
    if (colon == std::string::npos) return why = "missing :PORT", false;
    out.host = authority.substr(0, colon);
    if (out.host.find(':') != std::string::npos)
      return why = "an IPv6 address goes in brackets", false;
  }
  if (out.host.empty()) return why = "missing host", false;
  if (out.host.find_first_of(" /?#@\t") != std::string::npos) return why = "bad host", false;
  long long port = 0;
  if (!parseNumber(authority.substr(colon + 1), 1, 65535, port))
    return why = "port must be 1 to 65535", false;
  out.port = static_cast<std::uint16_t>(port);
  if (query == std::string::npos) return true;
  std::size_t from = query + 1;
  std::vector<std::string> seen;
  while (from <= text.size()) {
    std::size_t end = text.find('&', from);
    if (end == std::string::npos) end = text.size();
    const std::string pair = text.substr(from, end - from);
    const std::size_t eq = pair.find('=');
    if (eq == std::string::npos || eq == 0) return why = "option \"" + pair + "\" needs =", false;
    const std::string key = pair.substr(0, eq);
    if (std::find(seen.begin(), seen.end(), key) != seen.end())
      return why = "option \"" + key + "\" given twice", false;
    seen.push_back(key);
    if (!parseOption(key, pair.substr(eq + 1), out, why)) return false;
    from = end + 1;
  }
  return true;
}

int severityOf(int level) {
  if (level <= 0) return 5;
  if (level <= 10) return 3;
  if (level <= 20) return 4;
  if (level < 1000) return 6;
  return 7;
}

std::string formatOffset(int offsetMinutes) {
  std::string out(1, offsetMinutes < 0 ? '-' : '+');
  const unsigned minutes =
      static_cast<unsigned>(offsetMinutes < 0 ? -offsetMinutes : offsetMinutes);
  appendDigits(out, (minutes / 60) % 100, 2);
  out += ':';
  appendDigits(out, minutes % 60, 2);
  return out;
}

int utcOffsetMinutes(std::int64_t seconds, const os::Civil& local) {
  const std::int64_t localSeconds =
      os::daysFromCivil(local.year, static_cast<unsigned>(local.month),
                        static_cast<unsigned>(local.day)) *
          86400 +
      local.hour * 3600 + local.minute * 60 + local.second;
  const std::int64_t minutes = (localSeconds - seconds) / 60;
  // Offsets lie within a day; anything else is a failed conversion.
  return minutes > -24 * 60 && minutes < 24 * 60 ? static_cast<int>(minutes) : 0;
}

FrameEncoder::FrameEncoder(const std::string& traceName, const std::string& hostName,
                           const std::string& sdid, int facility)
    : facility_(facility) {
  hostApp_ = " " + headerField(hostName, 255) + " " + headerField(traceName, 48) + " ";
  sdHead_ = " - [" + sdid + " name=\"" + escapeValue(traceName) + "\" tid=\"";
  sdTail_ = "\"][origin software=\"oxaplw\" swVersion=\"" + escapeValue(PLWRT_VERSION) + "\"] ";
  // "<191>1 " + stamp (32) + the parts + pid, tid, level, sequence (20 each)
  // + the fixed texts between them + "LEN " (at most 11).
  fixed_ = std::strlen("<191>1 ") + 32 + hostApp_.size() + sdHead_.size() + sdTail_.size() +
           std::strlen("\" level=\"\"][meta sequenceId=\"");
}

namespace {
// Decimal digits of `value`, in constant time (a put counts four numbers):
// from the bit length, log10(2) ~ 1233 / 4096, corrected by one power of 10.
std::size_t digitsOf(std::uint64_t value) {
  static const std::uint64_t powers[20] = {1ull,
                                           10ull,
                                           100ull,
                                           1000ull,
                                           10000ull,
                                           100000ull,
                                           1000000ull,
                                           10000000ull,
                                           100000000ull,
                                           1000000000ull,
                                           10000000000ull,
                                           100000000000ull,
                                           1000000000000ull,
                                           10000000000000ull,
                                           100000000000000ull,
                                           1000000000000000ull,
                                           10000000000000000ull,
                                           100000000000000000ull,
                                           1000000000000000000ull,
                                           10000000000000000000ull};
  const unsigned bits = 64u - static_cast<unsigned>(__builtin_clzll(value | 1));
  const unsigned guess = bits * 1233u >> 12;  // digits - 1, or one more
  // (value | 1) counts 0 as one digit and moves no value across a power of 10.
  return guess + 1 - ((value | 1) < powers[guess] ? 1 : 0);
}
}  // namespace

std::size_t FrameEncoder::frameBytes(std::uint64_t pid, std::uint64_t tid, int level,
                                     std::size_t textLength) const {
  const std::size_t levelDigits =
      level < 0 ? 1 + digitsOf(static_cast<std::uint64_t>(-(static_cast<long long>(level))))
                : digitsOf(static_cast<std::uint64_t>(level));
  // The sequence number takes at most 10 digits.
  const std::size_t message =
      fixed_ + digitsOf(pid) + digitsOf(tid) + levelDigits + 10 + textLength;
  return digitsOf(message) + 1 + message;
}

void FrameEncoder::append(const FrameRecord& r, std::string& scratch, std::string& out,
                          bool counted) const {
  std::string& m = scratch;
  m.clear();
  m += '<';
  appendNumber(m, static_cast<std::uint64_t>(facility_ * 8 + severityOf(r.level)));
  m += ">1 ";
  // "YYYY-MM-DDTHH:MM:SS.ffffff": each field cut to its width.
  const struct {
    int value;
    unsigned modulo;
    int width;
    char after;
  } stamp[] = {{r.local.year, 10000, 4, '-'}, {r.local.month, 100, 2, '-'},
               {r.local.day, 100, 2, 'T'},    {r.local.hour, 100, 2, ':'},
               {r.local.minute, 100, 2, ':'}, {r.local.second, 100, 2, '.'},
               {r.micros, 1000000, 6, 0}};
  for (const auto& field : stamp) {
    appendDigits(m, static_cast<unsigned>(field.value) % field.modulo, field.width);
    if (field.after) m += field.after;
  }
  m += formatOffset(r.offsetMinutes);
  m += hostApp_;
  appendNumber(m, r.pid);
  m += sdHead_;
  appendNumber(m, r.tid);
  m += "\" level=\"";
  appendSigned(m, r.level);
  m += "\"][meta sequenceId=\"";
  // sequenceId runs 1..2147483647 and then starts again at 1.
  appendNumber(m, (r.sequence - 1) % 2147483647u + 1);
  m += sdTail_;
  m.append(r.text, r.textLength);
  // The frame goes into `out` whole or not at all.
  std::string length;
  if (counted) {
    appendNumber(length, m.size());
    length += ' ';
  }
  out.reserve(out.size() + length.size() + m.size());
  out += length;
  out += m;
}

Result setForward(const char* spec) {
  if (spec && *spec) {
    ForwardSpec parsed;
    std::string why;
    if (!parseForwardSpec(spec, parsed, why)) {
      report(std::string("forwarding spec \"") + spec + "\" refused: " + why);
      return PLWR_E_BAD_ARGUMENT;
    }
  }
  const std::size_t length = spec ? std::strlen(spec) : 0;
  if (length >= kSpecChars) {
    report("forwarding spec refused: longer than " + std::to_string(kSpecChars - 1) +
           " characters");
    return PLWR_E_BAD_ARGUMENT;
  }
  std::lock_guard<QueueLock> lock(g_setting.mutex);
  g_setting.set = spec != nullptr;
  std::memcpy(g_setting.spec, spec ? spec : "", length + 1);
  return kOk;
}

// --- Forwarder -----------------------------------------------------------

void RecordBuffer::append(const void* a, std::size_t aSize, const void* b, std::size_t bSize) {
  const std::size_t need = size_ + aSize + bSize;
  if (need > capacity_) {
    std::size_t capacity = std::max<std::size_t>(capacity_ * 2, 64 * 1024);
    while (capacity < need) capacity *= 2;
    std::unique_ptr<char[]> bigger(new char[capacity]);
    if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
    data_.swap(bigger);
    capacity_ = capacity;
  }
  std::memcpy(data_.get() + size_, a, aSize);
  std::memcpy(data_.get() + size_ + aSize, b, bSize);
  size_ = need;
}

// What only the sender thread touches.
struct Forwarder::Sender {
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

std::unique_ptr<Forwarder> Forwarder::fromSettings(const std::string& traceName, Note note) {
  std::string text;
  {
    std::lock_guard<QueueLock> lock(g_setting.mutex);
    if (g_setting.set) {
      text = g_setting.spec;
    } else if (const char* env = std::getenv("PLWRT_FORWARD")) {
      text = env;
    }
  }
  if (text.empty()) return nullptr;
  ForwardSpec spec;
  std::string why;
  if (!parseForwardSpec(text, spec, why)) {
    report("PLWRT_FORWARD=\"" + text + "\" ignored, trace \"" + traceName +
           "\" is not forwarded: " + why);
    return nullptr;
  }
  if (!os::socketsReady()) {
    report("no sockets: trace \"" + traceName + "\" is not forwarded");
    return nullptr;
  }
  // Forwarding that cannot start (no memory, no thread) leaves the trace
  // working without it.
  try {
    return std::unique_ptr<Forwarder>(new Forwarder(spec, traceName, std::move(note)));
  } catch (...) {
    report("cannot start forwarding: trace \"" + traceName + "\" is not forwarded");
    return nullptr;
  }
}

Forwarder::Forwarder(const ForwardSpec& spec, const std::string& traceName, Note note)
    : spec_(spec),
      threshold_(spec.threshold),
      encoder_(traceName, os::hostName(), spec.sdid, spec.facility),
      note_(std::move(note)),
      wakeBytes_(std::max<std::size_t>(spec.queueBytes / 8, 1)) {
  {
    std::lock_guard<QueueLock> lock(live_.mutex);
    liveNext_ = live_.first;
    if (liveNext_) liveNext_->livePrev_ = this;
    live_.first = this;
  }
  try {
    startSender();
  } catch (...) {
    unlink();
    throw;
  }
}

Forwarder::~Forwarder() {
  close();
  unlink();
}

void Forwarder::unlink() {
  std::lock_guard<QueueLock> lock(live_.mutex);
  if (livePrev_) {
    livePrev_->liveNext_ = liveNext_;
  } else {
    live_.first = liveNext_;
  }
  if (liveNext_) liveNext_->livePrev_ = livePrev_;
  liveNext_ = livePrev_ = nullptr;
}

void Forwarder::startSender() {
  std::unique_ptr<Sender> sender(new Sender());
  Sender* s = sender.get();
  thread_ = new std::thread([this, s] { run(*s); });
  sender_ = sender.release();
}

void Forwarder::unlockAfterFork(bool child) {
  if (child) {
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
    sequence_ = 0;
    dropped_ = 0;
    forked_ = !senderGone_;
    finished_.store(false);
  }
  queueMutex_.unlock();
}

void Forwarder::offer(const os::Clock& stamp, std::uint64_t pid, std::uint64_t tid, int level,
                      const char* text, std::size_t length) {
  // The sender's own loss notice, put into the trace, is not queued again.
  if (tid == senderTid_.load(std::memory_order_relaxed)) return;
  const std::size_t charge = encoder_.frameBytes(pid, tid, level, length);
  bool wake = false;
  bool start = false;
  {
    std::lock_guard<QueueLock> lock(queueMutex_);
    const std::uint64_t sequence = ++sequence_;
    ++offered_;
    bool kept = false;
    if (!senderGone_ && queuedBytes_ + charge <= spec_.queueBytes) {
      try {
        const RecordHead head = {stamp.seconds, stamp.micros,         level, pid, tid,
                                 sequence,      std::uint64_t(length)};
        pending_.append(&head, sizeof head, text, length);
        queuedBytes_ += charge;
        kept = true;
      } catch (...) {
        // Out of memory: the record is dropped like one that finds the queue full.
      }
    }
    if (!kept) {
      ++dropped_;
      ++droppedTotal_;
    }
    start = forked_;
    forked_ = false;
    wake = queuedBytes_ >= wakeBytes_;
  }
  if (start) {
    std::lock_guard<std::mutex> lock(startMutex_);
    if (!closed_) startSender();
  }
  // The sender looks at the queue every few milliseconds by itself; it is
  // woken only when the queue fills fast, once until it looks again.
  if (wake && !wakeAsked_.load(std::memory_order_relaxed) && !wakeAsked_.exchange(true))
    wakeup_.notify_one();
}

std::int64_t Forwarder::msLeft() const {
  return deadline_.load(std::memory_order_acquire) - steadyMs();
}

std::uint64_t Forwarder::takeDropped() {
  std::lock_guard<QueueLock> lock(queueMutex_);
  const std::uint64_t lost = dropped_;
  dropped_ = 0;
  return lost;
}

// Moves records from the queue into frames, up to a chunk; false when there
// was nothing to move.
bool Forwarder::fill(Sender& s) {
  if (s.batchAt >= s.batch.size()) {
    s.batch.clear();
    s.batchAt = 0;
    std::lock_guard<QueueLock> lock(queueMutex_);
    s.batch.swap(pending_);
  }
  if (s.batchAt >= s.batch.size()) return false;
  std::size_t released = 0;
  // Whatever was moved is released from the bound, also when an allocation
  // fails in the middle (the record at batchAt stays and is tried again).
  struct Release {
    Forwarder& f;
    std::size_t& bytes;
    ~Release() {
      std::lock_guard<QueueLock> lock(f.queueMutex_);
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

bool Forwarder::connect(Sender& s, bool stopping) {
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
      report("forwarding to " + spec_.host + ":" + std::to_string(spec_.port) + " resumed");
    s.reportedDown = false;
    return true;
  }
  if (!s.reportedDown) {
    report("cannot connect to " + spec_.host + ":" + std::to_string(spec_.port) +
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

void Forwarder::dropPartial(Sender& s) {
  // The connection broke inside a frame: the engine got part of it, so the
  // frame is lost (delivery is at most once); the next frame goes first on
  // the next connection.
  if (s.outAt > s.frameAt) {
    s.outAt = frameEnd(s.out, s.frameAt);
    s.frameAt = s.outAt;
    std::lock_guard<QueueLock> lock(queueMutex_);
    ++dropped_;
    ++droppedTotal_;
  }
  os::closeSocket(s.socket);
  s.socket = os::kNoSocket;
  s.nextAttempt = steadyMs() + s.backoffMs;
}

void Forwarder::sendOut(Sender& s) {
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
      std::lock_guard<QueueLock> lock(queueMutex_);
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

void Forwarder::noteLoss(Sender& s, std::uint64_t lost, bool frameToo) {
  const std::string text = "plwrt: " + std::to_string(lost) + " records dropped";
  if (note_) note_(text.c_str());
  if (!frameToo) return;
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
    std::lock_guard<QueueLock> lock(queueMutex_);
    r.sequence = ++sequence_;
  }
  r.text = text.c_str();
  r.textLength = text.size();
  std::string frame;
  encoder_.append(r, s.scratch, frame);
  s.out.insert(s.outAt, frame);
}

std::uint64_t Forwarder::countLeft(Sender& s, std::uint64_t& noted) {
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
  std::lock_guard<QueueLock> lock(queueMutex_);
  countRecords(pending_, 0);
  pending_.clear();
  queuedBytes_ = 0;
  senderGone_ = true;
  droppedTotal_ += left;
  noted = dropped_;
  dropped_ = 0;
  return left;
}

bool Forwarder::step(Sender& s) {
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
        std::unique_lock<QueueLock> lock(queueMutex_);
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
        noteLoss(s, lost, true);
      } catch (...) {
        countDropped(lost);  // noted with the next notice
        throw;
      }
    }
  }
  if (s.outAt < s.out.size()) sendOut(s);
  return true;
}

void Forwarder::countDropped(std::uint64_t n) {
  std::lock_guard<QueueLock> lock(queueMutex_);
  dropped_ += n;
}

void Forwarder::run(Sender& s) {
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
        std::lock_guard<QueueLock> lock(queueMutex_);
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
    if (left + counted > 0) noteLoss(s, left + counted, false);
  } catch (...) {
    // Out of memory for the notice: the drops are counted all the same.
  }
  os::closeSocket(s.socket);
  s.socket = os::kNoSocket;
  finished_.store(true, std::memory_order_release);
  wakeup_.notify_all();
}

void Forwarder::stop(bool atExit) {
  std::lock_guard<std::mutex> lock(startMutex_);
  if (closed_) return;
  closed_ = true;
  if (!thread_) return;
  if (atExit && os::threadEnded(*thread_)) {
    // The system ended the sender before this exit code ran (Windows): its
    // locks and condition variable may have been left in mid-use, so none
    // is touched, and the trace's own exit flush goes on at once.
    thread_->detach();
    delete thread_;
    thread_ = nullptr;
    return;
  }
  deadline_.store(steadyMs() + spec_.flushMs, std::memory_order_release);
  stopping_.store(true, std::memory_order_release);
  {
    std::lock_guard<std::mutex> wake(wakeMutex_);
    wakeup_.notify_all();
  }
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

void Forwarder::close() { stop(false); }

std::uint64_t Forwarder::offered() {
  std::lock_guard<QueueLock> lock(queueMutex_);
  return offered_;
}

std::uint64_t Forwarder::dropped() {
  std::lock_guard<QueueLock> lock(queueMutex_);
  return droppedTotal_;
}

void Forwarder::exitDrain() { stop(true); }

}  // namespace plwrt
