// Writers.h - the writers the put-path benchmark programs share: the library
// through plwrt, the limits the kernel and stdio allow and spdlog, all writing
// lines of the same fields
//     <date> <time>.<micros> <pid> <tid> <level> <text>
// into the running benchmark's folder (BenchFolder.h).
//
// The workload is the four-kind mix: enter Order::submit(), arg count 42,
// arg user "bob" and a 40-character mark, lines of about 68 bytes.
//
//   OxaplwShared   one shared process-wide trace (OxaPLWTraceFormatter),
//                  optionally with a shared-memory ring
//   OxaplwEach     a trace per thread (an OxaPLWTraceFormatter2 each)
//   LimitWrite     a 64 KiB buffer per thread written with write(), into one
//                  O_APPEND file or a file per thread; raw (lines built once,
//                  then only copied) or formatted (each thread reads the clock
//                  and formats every line's fields itself)
//   LimitFwrite    one 64 KiB stdio buffer shared under a mutex (raw lines)
//   SpdlogSync     spdlog's basic_file_sink_mt logger (with spdlog)
//   SpdlogAsync    spdlog's async logger, one worker, blocking when full
#ifndef OXAPLW_BENCH_WRITERS_H
#define OXAPLW_BENCH_WRITERS_H

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "BenchFolder.h"
#include "OxaPLWTraceFormatter.h"
#include "OxaPLWTraceFormatter2.h"

#if OXAPLW_BENCH_HAVE_SPDLOG
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#endif

namespace benchwriters {

constexpr int kMaxThreads = 8;
constexpr const char* kScope = "Order";
constexpr const char* kName = "submit";
constexpr const char* kMark = "the forty characters of a free-text mark";  // 40
inline const std::string kUser = "bob";

using benchfolder::opaque;

// One way of writing records. open() runs before the threads start; record()
// and text() run on thread `thread` of `threads`; close() runs after they end
// and returns when every line is in the file(s) and they are closed. The
// folder stays for the caller to read and remove.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void open(int threads) = 0;
  virtual void close() = 0;
  // Record `kind` of the mix: 0 enter, 1 arg long, 2 arg string, 3 mark.
  virtual void record(int thread, unsigned kind) = 0;
  // A mark of `length` bytes.
  virtual void text(int thread, const char* text, std::size_t length) = 0;
};

template <class Formatter>
void mixRecord(Formatter& f, unsigned kind) {
  switch (kind) {
    case 0:
      f.enter(opaque(kScope), opaque(kName));
      break;
    case 1:
      f.arg("count", opaque(42L));
      break;
    case 2:
      f.arg("user", kUser);
      break;
    default:
      f.mark(opaque(kMark));
      break;
  }
}

// A formatter held by value: the formatters' destructors are not virtual, so
// the owner deletes this plain holder, never a formatter through a pointer.
template <class Formatter>
struct Held {
  template <class... Args>
  explicit Held(Args&&... args) : formatter(std::forward<Args>(args)...) {}
  Formatter formatter;
};

class OxaplwShared : public Writer {
 public:
  explicit OxaplwShared(unsigned ringKiB = 0) : ringKiB_(ringKiB) {}
  void open(int) override {
    benchfolder::makeFolder();
    // number1: no file size limit; number2: the ring in KiB.
    formatter_ = std::make_unique<Held<OxaPLWTraceFormatter>>(0, ringKiB_, "put",
                                                              benchfolder::folder().string());
  }
  // The last formatter: finalizes, which drains, flushes and closes.
  void close() override { formatter_.reset(); }
  void record(int, unsigned kind) override { mixRecord(formatter_->formatter, kind); }
  void text(int, const char* text, std::size_t) override { formatter_->formatter.mark(text); }

 private:
  unsigned ringKiB_;
  std::unique_ptr<Held<OxaPLWTraceFormatter>> formatter_;
};

class OxaplwEach : public Writer {
 public:
  void open(int threads) override {
    benchfolder::makeFolder();
    for (int i = 0; i < threads; ++i)
      formatters_.push_back(std::make_unique<Held<OxaPLWTraceFormatter2>>(
          0, 0, "put" + std::to_string(i), benchfolder::folder().string()));
  }
  // Each formatter deletes its instance, which drains and closes its file.
  void close() override { formatters_.clear(); }
  void record(int thread, unsigned kind) override {
    mixRecord(formatters_[thread]->formatter, kind);
  }
  void text(int thread, const char* text, std::size_t) override {
    formatters_[thread]->formatter.mark(text);
  }

 private:
  std::vector<std::unique_ptr<Held<OxaPLWTraceFormatter2>>> formatters_;
};

// The line prefix as the limits build it: the date and time text of the last
// second kept per thread, the process id and the thread id kept as digits.
struct PrefixCache {
  std::int64_t second = -1;
  char stamp[32];  // "YYYY-MM-DD HH:MM:SS"
  char ids[48];    // " <pid> <tid> "
  std::size_t idsLength = 0;
};

inline char* putDigits(char* out, unsigned long value) {
  return std::to_chars(out, out + 24, value).ptr;
}

// Writes "<date> <time>.<micros> <pid> <tid> <level> " at `out`; returns the end.
inline char* putPrefix(PrefixCache& cache, char* out, int level) {
  if (cache.idsLength == 0) {
    char* at = cache.ids;
    *at++ = ' ';
    at = putDigits(at, static_cast<unsigned long>(::getpid()));
    *at++ = ' ';
    at = putDigits(at, static_cast<unsigned long>(::syscall(SYS_gettid)));
    *at++ = ' ';
    cache.idsLength = static_cast<std::size_t>(at - cache.ids);
  }
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec != cache.second) {
    struct tm civil;
    const time_t seconds = now.tv_sec;
    localtime_r(&seconds, &civil);
    std::snprintf(
        cache.stamp, sizeof cache.stamp, "%04u-%02u-%02u %02u:%02u:%02u",
        static_cast<unsigned>(civil.tm_year + 1900) % 10000u,
        static_cast<unsigned>(civil.tm_mon + 1) % 100u, static_cast<unsigned>(civil.tm_mday) % 100u,
        static_cast<unsigned>(civil.tm_hour) % 100u, static_cast<unsigned>(civil.tm_min) % 100u,
        static_cast<unsigned>(civil.tm_sec) % 100u);
    cache.second = now.tv_sec;
  }
  std::memcpy(out, cache.stamp, 19);
  out += 19;
  *out++ = '.';
  long micros = now.tv_nsec / 1000;
  for (int i = 5; i >= 0; --i) {
    out[i] = static_cast<char>('0' + micros % 10);
    micros /= 10;
  }
  out += 6;
  std::memcpy(out, cache.ids, cache.idsLength);
  out += cache.idsLength;
  out = putDigits(out, static_cast<unsigned long>(level));
  *out++ = ' ';
  return out;
}

inline char* putText(char* out, const char* text) {
  const std::size_t length = std::strlen(text);
  std::memcpy(out, text, length);
  return out + length;
}

// The level of mix record `kind` with the default level table.
inline int levelOf(unsigned kind) { return kind == 3 ? 0 : 1000; }

// The text of mix record `kind`, built as the library builds it; returns the
// end.
inline char* putMixText(char* out, unsigned kind) {
  switch (kind) {
    case 0:
      out = putText(out, "enter ");
      out = putText(out, opaque(kScope));
      out = putText(out, "::");
      out = putText(out, opaque(kName));
      return putText(out, "()");
    case 1: {
      out = putText(out, "arg count ");
      const long value = opaque(42L);
      return putDigits(out, static_cast<unsigned long>(value));
    }
    case 2:
      out = putText(out, "arg user \"");
      std::memcpy(out, kUser.data(), kUser.size());
      out += kUser.size();
      return putText(out, "\"");
    default:
      out = putText(out, "msg ");
      return putText(out, opaque(kMark));
  }
}

constexpr std::size_t kBufferBytes = 64 * 1024;
constexpr std::size_t kPrefixMax = 96;

// The lines of one thread as the limits get them. Raw: the four lines of the
// mix and the prefix of a mark, built once with the time of that moment and
// then only copied, as in raw appends. Formatted: each line built anew with
// the clock, as a logger must.
struct alignas(64) LineMaker {
  PrefixCache cache;
  bool made = false;
  char lines[4][128];
  std::size_t lengths[4];
  char markPrefix[kPrefixMax];
  std::size_t markPrefixLength = 0;

  // Mix line `kind`, with its line feed; `scratch` holds a formatted one.
  const char* mix(unsigned kind, bool raw, char* scratch, std::size_t& length) {
    if (!raw) {
      char* end = putMixText(putPrefix(cache, scratch, levelOf(kind)), kind);
      *end++ = '\n';
      length = static_cast<std::size_t>(end - scratch);
      return scratch;
    }
    if (!made) make();
    length = lengths[kind];
    return lines[kind];
  }
  // The prefix of a mark, "<date> <time>.<micros> <pid> <tid> 0 msg ".
  const char* prefix(bool raw, char* scratch, std::size_t& length) {
    if (!raw) {
      length = static_cast<std::size_t>(putText(putPrefix(cache, scratch, 0), "msg ") - scratch);
      return scratch;
    }
    if (!made) make();
    length = markPrefixLength;
    return markPrefix;
  }

 private:
  void make() {
    for (unsigned kind = 0; kind < 4; ++kind) {
      char* end = putMixText(putPrefix(cache, lines[kind], levelOf(kind)), kind);
      *end++ = '\n';
      lengths[kind] = static_cast<std::size_t>(end - lines[kind]);
    }
    markPrefixLength =
        static_cast<std::size_t>(putText(putPrefix(cache, markPrefix, 0), "msg ") - markPrefix);
    made = true;
  }
};

inline void writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// A 64 KiB buffer per thread, written with write() when the next line does
// not fit, into one O_APPEND file or into a file per thread; a line longer
// than the buffer goes out with its prefix in one writev().
class LimitWrite : public Writer {
 public:
  enum Lines { kRaw, kFormatted };
  enum Files { kOneFile, kFilePerThread };
  explicit LimitWrite(Lines lines = kRaw, Files files = kOneFile)
      : raw_(lines == kRaw), perThread_(files == kFilePerThread) {}
  void open(int threads) override {
    benchfolder::makeFolder();
    const int files = perThread_ ? threads : 1;
    for (int i = 0; i < files; ++i) {
      const std::string name = "limit_write" + std::to_string(i) + ".log";
      const int fd = ::open((benchfolder::folder() / name).c_str(),
                            O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      for (int t = perThread_ ? i : 0; t < (perThread_ ? i + 1 : kMaxThreads); ++t)
        slots_[t].fd = fd;
      fds_.push_back(fd);
    }
  }
  void close() override {
    for (int i = 0; i < kMaxThreads; ++i)
      if (slots_[i].fd >= 0) flush(slots_[i]);
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }
  void record(int thread, unsigned kind) override {
    Slot& slot = slots_[thread];
    char scratch[256];
    std::size_t length = 0;
    const char* line = slot.lines.mix(kind, raw_, scratch, length);
    if (slot.used + length > kBufferBytes) flush(slot);
    std::memcpy(slot.buffer + slot.used, line, length);
    slot.used += length;
  }
  void text(int thread, const char* text, std::size_t length) override {
    Slot& slot = slots_[thread];
    char scratch[kPrefixMax];
    std::size_t prefixLength = 0;
    const char* prefix = slot.lines.prefix(raw_, scratch, prefixLength);
    const std::size_t lineLength = prefixLength + length + 1;
    if (slot.used + lineLength > kBufferBytes) flush(slot);
    if (lineLength > kBufferBytes) {
      char newline = '\n';
      struct iovec parts[3] = {{const_cast<char*>(prefix), prefixLength},
                               {const_cast<char*>(text), length},
                               {&newline, 1}};
      if (::writev(slot.fd, parts, 3) < 0) std::perror("writev");
      return;
    }
    char* at = slot.buffer + slot.used;
    std::memcpy(at, prefix, prefixLength);
    std::memcpy(at + prefixLength, text, length);
    at[prefixLength + length] = '\n';
    slot.used += lineLength;
  }

 private:
  struct alignas(64) Slot {
    LineMaker lines;
    int fd = -1;
    std::size_t used = 0;
    char buffer[kBufferBytes];
  };
  static void flush(Slot& slot) {
    writeAll(slot.fd, slot.buffer, slot.used);
    slot.used = 0;
  }
  bool raw_;
  bool perThread_;
  std::vector<int> fds_;
  std::unique_ptr<Slot[]> slotsOwner_{new Slot[kMaxThreads]};
  Slot* slots_ = slotsOwner_.get();
};

// One stdio stream with a 64 KiB buffer, shared under a mutex; the raw lines
// are copied in under it.
class LimitFwrite : public Writer {
 public:
  void open(int) override {
    benchfolder::makeFolder();
    file_ = std::fopen((benchfolder::folder() / "limit_fwrite.log").c_str(), "a");
    std::setvbuf(file_, nullptr, _IOFBF, kBufferBytes);
  }
  void close() override { std::fclose(file_); }
  void record(int thread, unsigned kind) override {
    std::size_t length = 0;
    const char* line = lines_[thread].mix(kind, true, nullptr, length);
    std::lock_guard<std::mutex> lock(mutex_);
    fwrite_unlocked(line, 1, length, file_);
  }
  void text(int thread, const char* text, std::size_t length) override {
    std::size_t prefixLength = 0;
    const char* prefix = lines_[thread].prefix(true, nullptr, prefixLength);
    std::lock_guard<std::mutex> lock(mutex_);
    fwrite_unlocked(prefix, 1, prefixLength, file_);
    fwrite_unlocked(text, 1, length, file_);
    putc_unlocked('\n', file_);
  }

 private:
  std::FILE* file_ = nullptr;
  std::mutex mutex_;
  LineMaker lines_[kMaxThreads];
};

#if OXAPLW_BENCH_HAVE_SPDLOG
template <class Logger>
void spdlogMix(Logger& logger, unsigned kind) {
  switch (kind) {
    case 0:
      logger.info("{} enter {}::{}()", 1000, opaque(kScope), opaque(kName));
      break;
    case 1:
      logger.info("{} arg count {}", 1000, opaque(42L));
      break;
    case 2:
      logger.info("{} arg user \"{}\"", 1000, kUser);
      break;
    default:
      logger.info("{} msg {}", 0, opaque(kMark));
      break;
  }
}

// The same line fields: the process id as a constant of the pattern (the
// pattern's own field asks the system for it on every record).
inline std::string spdlogPattern() {
  return "%Y-%m-%d %H:%M:%S.%f " + std::to_string(::getpid()) + " %t %v";
}

class SpdlogSync : public Writer {
 public:
  void open(int) override {
    benchfolder::makeFolder();
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(
        (benchfolder::folder() / "spdlog_sync.log").string(), true);
    logger_ = std::make_shared<spdlog::logger>("sync", std::move(sink));
    logger_->set_pattern(spdlogPattern());
  }
  void close() override {
    logger_->flush();
    logger_.reset();
  }
  void record(int, unsigned kind) override { spdlogMix(*logger_, kind); }
  void text(int, const char* text, std::size_t length) override {
    logger_->info("{} msg {}", 0, fmt::string_view(text, length));
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
};

class SpdlogAsync : public Writer {
 public:
  void open(int) override {
    benchfolder::makeFolder();
    pool_ = std::make_shared<spdlog::details::thread_pool>(8192, 1);
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(
        (benchfolder::folder() / "spdlog_async.log").string(), true);
    logger_ = std::make_shared<spdlog::async_logger>("async", std::move(sink), pool_,
                                                     spdlog::async_overflow_policy::block);
    logger_->set_pattern(spdlogPattern());
  }
  void close() override {
    logger_->flush();
    logger_.reset();
    pool_.reset();  // waits for the worker to write what is queued
  }
  void record(int, unsigned kind) override { spdlogMix(*logger_, kind); }
  void text(int, const char* text, std::size_t length) override {
    logger_->info("{} msg {}", 0, fmt::string_view(text, length));
  }

 private:
  std::shared_ptr<spdlog::details::thread_pool> pool_;
  std::shared_ptr<spdlog::async_logger> logger_;
};
#endif

// Lines and bytes of disk in the running benchmark's folder: the lines in
// its visible .log files (the trace files, not the runtime's hidden journals)
// but for the runtime's "plwrt: N lines lost (...)" lines, which are counted
// apart with the N they name, and the blocks every file there holds, as du
// counts them.
struct FolderUse {
  std::uint64_t lines = 0;
  std::uint64_t lossLines = 0;
  std::uint64_t lost = 0;  // the lines the loss lines name
  std::uint64_t diskBytes = 0;
};

inline FolderUse folderUse() {
  FolderUse use;
  std::error_code error;
  static const char kLoss[] = "plwrt: ";
  for (const auto& entry : std::filesystem::directory_iterator(benchfolder::folder(), error)) {
    struct stat info;
    if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    use.diskBytes += static_cast<std::uint64_t>(info.st_blocks) * 512u;
    const std::string name = entry.path().filename().string();
    if (name.empty() || name[0] == '.' || entry.path().extension() != ".log") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      // A loss line: the prefix's five fields, then "plwrt: N lines lost".
      const std::size_t at = line.find(kLoss);
      if (at != std::string::npos && line.find(" lines lost (", at) != std::string::npos) {
        ++use.lossLines;
        use.lost += std::strtoull(line.c_str() + at + sizeof kLoss - 1, nullptr, 10);
      } else {
        ++use.lines;
      }
    }
  }
  return use;
}

}  // namespace benchwriters

#endif  // OXAPLW_BENCH_WRITERS_H
