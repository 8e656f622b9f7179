// Trace.cpp - one trace: settings, buffered files with rotation, ring.
#include "Trace.h"

#include <cstdio>
#include <cstring>
#include <optional>

#include "Names.h"

namespace plwrt {

namespace {

// Appends `value` in decimal.
void appendNumber(std::string& out, std::uint64_t value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) out += digits[--n];
}

void appendLevel(std::string& out, int level) {
  if (level < 0) {
    out += '-';
    appendNumber(out, static_cast<std::uint64_t>(-static_cast<std::int64_t>(level)));
  } else {
    appendNumber(out, static_cast<std::uint64_t>(level));
  }
}

// What each thread keeps between puts: its id and the date and time text of
// the last second it formatted ("YYYY-MM-DD HH:MM:SS").
// Set once the thread's cache is destroyed at thread or process exit. Being
// trivially destructible, it stays readable to the thread's very end, when a
// static destructor may still put a record.
thread_local bool t_threadCacheGone = false;

struct ThreadCache {
  ThreadCache() = default;
  ThreadCache(const ThreadCache&) = delete;
  ThreadCache& operator=(const ThreadCache&) = delete;
  ~ThreadCache() { t_threadCacheGone = true; }
  std::string line;
  std::string tid;
  std::int64_t second = -1;
  char stamp[24] = {0};
};

// The calling thread's cache, or null once it has been destroyed.
ThreadCache* threadCache() {
  if (t_threadCacheGone) return nullptr;
  thread_local ThreadCache cache;
  return &cache;
}

// Builds "<date> <time>.<micros> <pid> <tid> <level> <text>\n" in the line
// buffer of `cache`.
const std::string& formatLine(ThreadCache& cache, std::uint64_t pid, int level, const char* text) {
  if (cache.tid.empty()) appendNumber(cache.tid, os::threadId());
  const os::Clock clock = os::now();
  if (clock.seconds != cache.second) {
    const os::Civil c = os::localTime(clock.seconds);
    std::snprintf(cache.stamp, sizeof cache.stamp, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour,
                  c.minute, c.second);
    cache.second = clock.seconds;
  }
  std::string& line = cache.line;
  line.clear();
  line += cache.stamp;
  char micros[8];
  micros[0] = '.';
  std::int32_t m = clock.micros;
  for (int i = 6; i >= 1; --i) {
    micros[i] = static_cast<char>('0' + m % 10);
    m /= 10;
  }
  line.append(micros, 7);
  line += ' ';
  appendNumber(line, pid);
  line += ' ';
  line += cache.tid;
  line += ' ';
  appendLevel(line, level);
  line += ' ';
  line += text;
  line += '\n';
  return line;
}

}  // namespace

bool writesToFile(int fileThreshold, int level) {
  if (fileThreshold >= 1000) return false;
  return fileThreshold <= 0 || level >= fileThreshold;
}

Result Trace::open(const std::string& name, const std::string& folder, std::uint32_t fileLimitKiB,
                   std::uint32_t ringKiB, std::shared_ptr<Trace>& out) {
  std::shared_ptr<Trace> trace(new Trace());
  trace->name_ = name;
  trace->folder_ = folder;
  trace->fileLimit_ = static_cast<std::uint64_t>(fileLimitKiB) * 1024;
  trace->pid_ = os::processId();
  trace->start_ = os::localTime(os::now().seconds);
  trace->buffer_.reserve(kBufferBytes);
  if (!os::makeFolders(folder)) return PLWR_E_IO;
  if (ringKiB > 0) {
    const Result made = trace->ring_.create(name, ringKiB);
    if (made != kOk) return made;
  }
  std::lock_guard<std::mutex> lock(trace->mutex_);
  const Result opened = trace->openNextFile();
  if (opened != kOk) return opened;
  out = std::move(trace);
  return kOk;
}

Trace::~Trace() {
  close();
}

Result Trace::openNextFile() {
  std::string base = folder_;
  if (!base.empty() && std::strchr(os::pathSeparators(), base.back()) == nullptr) base += '/';
  // A name already taken (another trace of the same name started in the same
  // second, or a foreign file) moves on to the next sequence number.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    ++sequence_;
    os::FileHandle file = os::kNoFile;
    const os::CreateResult made = os::createFile(base + traceFileName(name_, start_, pid_, sequence_), file);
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
  if (!toFile && !toRing) return kOk;
  ThreadCache* cache = threadCache();
  std::optional<ThreadCache> lateCache;  // for puts after the thread's cache has gone
  if (!cache) cache = &lateCache.emplace();
  const std::string& line = formatLine(*cache, pid_, level, text);

  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_.load(std::memory_order_relaxed)) return kClosed;
  Result result = kOk;
  if (toFile) {
    if (fileLimit_ != 0 && fileBytes_ != 0 && fileBytes_ + line.size() > fileLimit_) {
      result = writeBuffer();
      closeFileLocked();
      const Result opened = openNextFile();
      if (opened != kOk) return opened;
    }
    if (file_ == os::kNoFile) return PLWR_E_IO;
    if (buffer_.size() + line.size() > kBufferBytes) result = writeBuffer();
    if (line.size() >= kBufferBytes) {
      if (!os::writeAll(file_, line.data(), line.size())) result = PLWR_E_IO;
    } else {
      buffer_ += line;
    }
    fileBytes_ += line.size();
    if (writeThrough_ && result == kOk) result = writeBuffer();
  }
  if (toRing && ring_.active()) ring_.write(line.data(), line.size() - 1);
  return result;
}

Result Trace::flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_.load(std::memory_order_relaxed)) return kClosed;
  return writeBuffer();
}

Result Trace::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_.exchange(true)) return kClosed;
  const Result result = writeBuffer();
  closeFileLocked();
  ring_.remove();
  return result;
}

void Trace::exitFlush() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_.load(std::memory_order_relaxed)) return;
  writeBuffer();
  writeThrough_ = true;
  ring_.unpublish();
}

Result Trace::setLogLevel(int value) {
  if (closed_.load(std::memory_order_acquire)) return kClosed;
  logLevel_.store(value, std::memory_order_relaxed);
  return kOk;
}

Result Trace::setFileThreshold(int value) {
  if (closed_.load(std::memory_order_acquire)) return kClosed;
  fileThreshold_.store(value, std::memory_order_relaxed);
  return kOk;
}

Result Trace::setShmThreshold(int value) {
  if (closed_.load(std::memory_order_acquire)) return kClosed;
  shmThreshold_.store(value, std::memory_order_relaxed);
  return kOk;
}

os::FileId Trace::liveFile() {
  std::lock_guard<std::mutex> lock(mutex_);
  return fileId_;
}

}  // namespace plwrt
