// Trace.h - one trace: its settings, its files with their write buffer and
// rotation, and its ring. The process-wide trace and every instance are
// objects of this class.
//
// Thread safety: every member may be called from any thread at once. A put
// formats its line outside the trace's lock and holds the lock only to append
// it to the buffer (and to the ring), so lines never interleave. After
// close() every call fails with kClosed.
#ifndef PLWRT_TRACE_H
#define PLWRT_TRACE_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Errors.h"
#include "Forward.h"
#include "Os.h"
#include "Lock.h"
#include "Ring.h"
#include "Settings.h"

namespace plwrt {

// The file rule for an accepted record of level v: fileThreshold 1000
// (TT_NON) or more writes none; 0 (TT_ALL) or less writes every one; any
// value between writes the records with v >= fileThreshold, i.e. those less
// severe than the level the threshold lies above (TT_UNDER_WARN 30 keeps
// warnings, errors and exceptions out of the file).
bool writesToFile(int fileThreshold, int level);

// In a forked child: forgets the calling thread's cached id.
void resetThreadCache();

class Trace {
 public:
  // Buffered bytes that trigger a write to the operating system.
  static constexpr std::size_t kBufferBytes = 64 * 1024;

  // Opens a trace: creates `folder` if missing, the first file, and the ring
  // when `ringKiB` > 0. `name` must be valid (validTraceName).
  static Result open(const std::string& name, const std::string& folder, std::uint32_t fileLimitKiB,
                     std::uint32_t ringKiB, std::shared_ptr<Trace>& out);
  ~Trace();
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  // A record of `level`; a record that passes no filter is accepted and
  // dropped. A null text writes nothing and returns PLWR_E_NULL_ARGUMENT.
  Result put(int level, const char* text);
  // Pushes buffered lines to the operating system.
  Result flush();
  // Flushes, closes the file and removes the ring. Idempotent.
  Result close();
  // At process exit: flushes, takes the ring's name away and writes every
  // later line straight through, so that late records are not lost.
  void exitFlush();

  // Around fork(): lockForFork() in the parent before it, unlockAfterFork()
  // after it; in the child, forkedChild() first drops what belongs to the
  // parent (its buffered lines, which the parent writes, and its ring) and
  // takes the child's process id for later lines.
  void lockForFork() { mutex_.lock(); }
  void unlockAfterFork() { mutex_.unlock(); }
  void forkedChild();

  // A setting the environment sets for this trace (Settings.h) is kept:
  // its setter succeeds without effect.
  Result setLogLevel(int value);
  Result setFileThreshold(int value);
  Result setShmThreshold(int value);

  bool hasRing() const { return ring_.active(); }
  const std::string& name() const { return name_; }
  const std::string& folder() const { return folder_; }
  // Identity of the file being written (invalid once closed).
  os::FileId liveFile();

 private:
  Trace() = default;
  Result openNextFile();   // under mutex_
  Result writeBuffer();    // under mutex_
  void closeFileLocked();  // under mutex_

  std::string name_;
  std::string folder_;
  os::TraceFolder folderHandle_;  // files are created relative to it
  std::uint64_t fileLimit_ = 0;   // bytes, 0 = none
  os::Civil start_;
  std::uint64_t pid_ = 0;

  std::atomic<int> logLevel_{1000};
  std::atomic<int> fileThreshold_{0};
  std::atomic<int> shmThreshold_{1000};
  std::atomic<bool> closed_{false};
  Overrides overrides_;  // read once, at open

  Lock mutex_;
  os::FileHandle file_ = os::kNoFile;
  os::FileId fileId_;
  std::uint32_t sequence_ = 0;
  std::uint64_t fileBytes_ = 0;  // written and buffered into the current file
  std::string buffer_;
  bool writeThrough_ = false;
  RingWriter ring_;
  // Forwarding to a syslog engine (Forward.h); null when off. Set once in
  // open(), stopped in close() and exitFlush().
  std::unique_ptr<Forwarder> forward_;
};

}  // namespace plwrt

#endif  // PLWRT_TRACE_H
