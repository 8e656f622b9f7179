// Trace.cpp - one trace: settings, buffered files with rotation, ring.
#include "Trace.h"

#include <cstdio>
#include <cstring>

#include "Names.h"

namespace plwrt {

namespace {

// A line under construction: in a stack array while it fits, on the heap
// beyond that, so that an ordinary put allocates nothing.
class LineBuffer {
 public:
  LineBuffer() = default;
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;

  void append(const char* text, std::size_t length) {
    if (!onHeap_ && size_ + length <= sizeof stack_) {
      std::memcpy(stack_ + size_, text, length);
    } else {
      if (!onHeap_) heap_.assign(stack_, size_);
      onHeap_ = true;
      heap_.append(text, length);
    }
    size_ += length;
  }
  LineBuffer& operator+=(const char* text) {
    append(text, std::strlen(text));
    return *this;
  }
  LineBuffer& operator+=(char c) {
    append(&c, 1);
    return *this;
  }
  const char* data() const { return onHeap_ ? heap_.data() : stack_; }
  std::size_t size() const { return size_; }

 private:
  char stack_[1024];
  std::size_t size_ = 0;
  bool onHeap_ = false;
  std::string heap_;
};

// Appends `value` in decimal.
template <class Out>
void appendNumber(Out& out, std::uint64_t value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) out += digits[--n];
}

template <class Out>
void appendLevel(Out& out, int level) {
  if (level < 0) {
    out += '-';
    appendNumber(out, static_cast<std::uint64_t>(-static_cast<std::int64_t>(level)));
  } else {
    appendNumber(out, static_cast<std::uint64_t>(level));
  }
}

// What each thread keeps between puts: its id and the date and time text of
// the last second it formatted ("YYYY-MM-DD HH:MM:SS"). Trivially destructible
// on purpose: a thread_local with a destructor registers a thread-exit
// handler, which pins the module in memory (dlclose could no longer unload
// it), and would already be gone for a put from a static destructor.
struct ThreadStamp {
  std::int64_t second;
  char stamp[24];
  char tid[24];
};
thread_local ThreadStamp t_stamp = {-1, {0}, {0}};

// Builds "<date> <time>.<micros> <pid> <tid> <level> <text>\n" in `line`.
void formatLine(LineBuffer& line, std::uint64_t pid, int level, const char* text) {
  ThreadStamp& cache = t_stamp;
  if (cache.tid[0] == '\0') {
    LineBuffer tid;
    appendNumber(tid, os::threadId());
    std::memcpy(cache.tid, tid.data(), tid.size());
    cache.tid[tid.size()] = '\0';
  }
  const os::Clock clock = os::now();
  if (clock.seconds != cache.second) {
    const os::Civil c = os::localTime(clock.seconds);
    std::snprintf(cache.stamp, sizeof cache.stamp, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour,
                  c.minute, c.second);
    cache.second = clock.seconds;
  }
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
  LineBuffer line;
  formatLine(line, pid_, level, text);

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
      buffer_.append(line.data(), line.size());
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
