// Trace.cpp - one trace: settings, buffered files with rotation, ring.
#include "Trace.h"

#include <cstdio>
#include <cstring>

#include "Names.h"
#include "Privacy.h"
#include "Retention.h"

namespace plwrt {

namespace {

// Writes `value` in decimal at `out`; returns the end.
char* putNumber(char* out, std::uint64_t value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) *out++ = digits[--n];
  return out;
}

// Longest line prefix "<date> <time>.<micros> <pid> <tid> <level> ".
constexpr std::size_t kPrefixBytes = 26 + 3 * 21 + 4;

// What each thread keeps between puts: its id and the date and time text of
// the last second it formatted ("YYYY-MM-DD HH:MM:SS"). Trivially destructible
// on purpose: a thread_local with a destructor registers a thread-exit
// handler, which pins the module in memory (dlclose could no longer unload
// it), and would already be gone for a put from a static destructor.
struct ThreadStamp {
  std::int64_t second;
  std::uint64_t tid;
  char stamp[32];
};
thread_local ThreadStamp t_stamp = {-1, 0, {0}};

// Writes "<date> <time>.<micros> <pid> <tid> <level> " for the calling
// thread, now, at `out` (kPrefixBytes available); returns its length. The
// time stamp is left in `clock`.
std::size_t formatPrefix(char* out, std::uint64_t pid, int level, os::Clock& clock) {
  ThreadStamp& cache = t_stamp;
  if (cache.tid == 0) cache.tid = os::threadId();
  clock = os::now();
  if (clock.seconds != cache.second) {
    const os::Civil c = os::localTime(clock.seconds);
    // Each field is cut to its width, so the text is always 19 characters.
    std::snprintf(cache.stamp, sizeof cache.stamp, "%04u-%02u-%02u %02u:%02u:%02u",
                  static_cast<unsigned>(c.year) % 10000u, static_cast<unsigned>(c.month) % 100u,
                  static_cast<unsigned>(c.day) % 100u, static_cast<unsigned>(c.hour) % 100u,
                  static_cast<unsigned>(c.minute) % 100u, static_cast<unsigned>(c.second) % 100u);
    cache.second = clock.seconds;
  }
  char* at = out;
  std::memcpy(at, cache.stamp, 19);
  at += 19;
  *at++ = '.';
  std::int32_t m = clock.micros;
  for (int i = 5; i >= 0; --i) {
    at[i] = static_cast<char>('0' + m % 10);
    m /= 10;
  }
  at += 6;
  *at++ = ' ';
  at = putNumber(at, pid);
  *at++ = ' ';
  at = putNumber(at, cache.tid);
  *at++ = ' ';
  if (level < 0) {
    *at++ = '-';
    at = putNumber(at, static_cast<std::uint64_t>(-static_cast<std::int64_t>(level)));
  } else {
    at = putNumber(at, static_cast<std::uint64_t>(level));
  }
  *at++ = ' ';
  return static_cast<std::size_t>(at - out);
}

}  // namespace

void resetThreadCache() {
  t_stamp.tid = 0;
  t_stamp.second = -1;
}

bool writesToFile(int fileThreshold, int level) {
  if (fileThreshold >= 1000) return false;
  return fileThreshold <= 0 || level >= fileThreshold;
}

Result Trace::open(const std::string& name, const std::string& folder, std::uint32_t fileLimitKiB,
                   std::uint32_t ringKiB, std::shared_ptr<Trace>& out) {
  prepareTraceOpen();
  std::shared_ptr<Trace> trace(new Trace());
  trace->name_ = name;
  trace->folder_ = folder;
  trace->fileLimit_ = static_cast<std::uint64_t>(fileLimitKiB) * 1024;
  trace->pid_ = os::processId();
  trace->start_ = os::localTime(os::now().seconds);
  trace->buffer_.reserve(kBufferBytes);
  trace->overrides_ = environmentOverrides(name);
  const Overrides& env = trace->overrides_;
  if (env.logLevel) trace->logLevel_.store(env.logLevelValue);
  if (env.fileThreshold) trace->fileThreshold_.store(env.fileThresholdValue);
  if (env.shmThreshold) trace->shmThreshold_.store(env.shmThresholdValue);
  if (!trace->folderHandle_.open(folder)) return PLWR_E_IO;
  if (ringKiB > 0) {
    const Result made = trace->ring_.create(name, ringKiB);
    if (made != kOk) return made;
  }
  std::lock_guard<Lock> lock(trace->mutex_);
  const Result opened = trace->openNextFile();
  if (opened != kOk) return opened;
  applyRetention(trace->folder_, trace->name_, trace.get());
  // Forwarding hook: the spec in force now decides; the sender's loss
  // notices become records of level 0 of this trace.
  Trace* self = trace.get();
  trace->forward_ = Forwarder::fromSettings(name, [self](const char* text) { self->put(0, text); });
  out = std::move(trace);
  return kOk;
}

Trace::~Trace() { close(); }

Result Trace::openNextFile() {
  // A name already taken (another trace of the same name started in the same
  // second, or a foreign file) moves on to the next sequence number.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    ++sequence_;
    os::FileHandle file = os::kNoFile;
    const os::CreateResult made =
        folderHandle_.create(traceFileName(name_, start_, pid_, sequence_), file);
    if (made == os::CreateResult::created) {
      file_ = file;
      fileId_ = os::fileIdentity(file);
      fileBytes_ = 0;
      return kOk;
    }
    if (made == os::CreateResult::failed) return PLWR_E_IO;
  }
  return PLWR_E_IO;
}

Result Trace::writeBuffer() {
  if (buffer_.empty()) return kOk;
  const bool written = file_ != os::kNoFile && os::writeAll(file_, buffer_.data(), buffer_.size());
  // On failure the lines are dropped: keeping them would only grow the buffer.
  buffer_.clear();
  return written ? kOk : PLWR_E_IO;
}

void Trace::closeFileLocked() {
  os::closeFile(file_);
  file_ = os::kNoFile;
  fileId_ = os::FileId();
}

Result Trace::put(int level, const char* text) {
  if (!text) return PLWR_E_NULL_ARGUMENT;
  if (closed_.load(std::memory_order_acquire)) return kClosed;
  if (level > logLevel_.load(std::memory_order_relaxed)) return kOk;
  const bool toFile = writesToFile(fileThreshold_.load(std::memory_order_relaxed), level);
  const bool toRing = level <= shmThreshold_.load(std::memory_order_relaxed);
  const bool toForward = forward_ && forward_->wants(level);  // forwarding hook
  if (!toFile && !toRing && !toForward) return kOk;
  // The line is built before the lock is taken: on the caller's stack, on
  // the heap only for long texts.
  const std::size_t textLength = std::strlen(text);
  char small[1024];
  std::string large;
  char* line = small;
  if (kPrefixBytes + textLength + 1 > sizeof small) {
    large.resize(kPrefixBytes + textLength + 1);
    line = &large[0];
  }
  os::Clock stamp;
  const std::size_t prefix = formatPrefix(line, pid_, level, stamp);
  std::memcpy(line + prefix, text, textLength);
  line[prefix + textLength] = '\n';
  const std::size_t lineSize = prefix + textLength + 1;
  // Forwarding hook: queued outside the trace's lock, never waits.
  if (toForward) forward_->offer(stamp, pid_, t_stamp.tid, level, text, textLength);
  if (!toFile && !toRing) return kOk;

  std::lock_guard<Lock> lock(mutex_);
  if (closed_.load(std::memory_order_relaxed)) return kClosed;
  Result result = kOk;
  if (toRing && ring_.active()) ring_.write(line, lineSize - 1);
  if (toFile) {
    if (file_ != os::kNoFile && fileLimit_ != 0 && fileBytes_ != 0 &&
        fileBytes_ + lineSize > fileLimit_) {
      result = writeBuffer();
      closeFileLocked();
    }
    // A file that could not be opened (folder gone, disk full) is tried
    // again with the next line.
    if (file_ == os::kNoFile) {
      const Result opened = openNextFile();
      if (opened != kOk) return opened;
      applyRetention(folder_, name_, this);
    }
    if (buffer_.size() + lineSize > kBufferBytes) result = writeBuffer();
    if (lineSize >= kBufferBytes) {
      if (!os::writeAll(file_, line, lineSize)) result = PLWR_E_IO;
    } else {
      buffer_.append(line, lineSize);
    }
    fileBytes_ += lineSize;
    if (writeThrough_ && result == kOk) result = writeBuffer();
  }
  return result;
}

Result Trace::flush() {
  std::lock_guard<Lock> lock(mutex_);
  if (closed_.load(std::memory_order_relaxed)) return kClosed;
  return writeBuffer();
}

Result Trace::close() {
  // Forwarding hook: drains before the lock, as the sender's loss notice is
  // put into this trace.
  if (forward_) forward_->close();
  std::lock_guard<Lock> lock(mutex_);
  if (closed_.exchange(true)) return kClosed;
  const Result result = writeBuffer();
  closeFileLocked();
  ring_.remove();
  return result;
}

void Trace::exitFlush() {
  if (forward_) forward_->exitDrain();  // forwarding hook, as in close()
  std::lock_guard<Lock> lock(mutex_);
  if (closed_.load(std::memory_order_relaxed)) return;
  writeBuffer();
  writeThrough_ = true;
  ring_.unpublish();
}

void Trace::forkedChild() {
  buffer_.clear();
  pid_ = os::processId();
  ring_.detach();
}

Result Trace::setLogLevel(int value) {
  if (closed_.load(std::memory_order_acquire)) return kClosed;
  if (overrides_.logLevel) return kOk;
  logLevel_.store(value, std::memory_order_relaxed);
  return kOk;
}

Result Trace::setFileThreshold(int value) {
  if (closed_.load(std::memory_order_acquire)) return kClosed;
  if (overrides_.fileThreshold) return kOk;
  fileThreshold_.store(value, std::memory_order_relaxed);
  return kOk;
}

Result Trace::setShmThreshold(int value) {
  if (closed_.load(std::memory_order_acquire)) return kClosed;
  if (overrides_.shmThreshold) return kOk;
  shmThreshold_.store(value, std::memory_order_relaxed);
  return kOk;
}

os::FileId Trace::liveFile() {
  std::lock_guard<Lock> lock(mutex_);
  return fileId_;
}

}  // namespace plwrt
