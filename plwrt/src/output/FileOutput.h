// FileOutput.h - a trace's output to its files: a put places its line in
// the trace's journal (store/JournalChain.h; one compare-exchange, no lock,
// no wait), and the process's writer thread (Writer.h), a flush, a put of
// PLWRT_FLUSH_LEVEL or the exit and crash paths append the lines to the
// file, with rotation and retention, under the output's write lock.
//
// A line too long for the journal is written straight to the file, after
// the lines before it, by its put under the write lock. After the exit
// flush every line is written at once by its put (writeThrough_).
#ifndef PLWRT_FILE_OUTPUT_H
#define PLWRT_FILE_OUTPUT_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "Result.h"
#include "os/Os.h"
#include "os/SpinLock.h"
#include "output/Output.h"
#include "output/Writer.h"
#include "store/JournalChain.h"
#include "store/TraceFile.h"

namespace plwrt {

class FileOutput final : public Output, public Drained {
 public:
  FileOutput() = default;
  ~FileOutput() = default;

  // Opens the folder (made if missing), the first file and the journal of
  // trace `name`. Reports what fails and returns PLWR_E_IO.
  Result open(const std::string& name, const std::string& folder, std::uint32_t fileLimitKiB);
  // Lets go of the folder handle (after close()).
  void releaseFolder();

  // The file rule for an accepted record of level v: fileThreshold 1000
  // (TT_NON) or more writes none; 0 (TT_ALL) or less writes every one; any
  // value between writes the records with v >= fileThreshold, i.e. those
  // less severe than the level the threshold lies above (TT_UNDER_WARN 30
  // keeps warnings, errors and exceptions out of the file).
  LevelRange levels(const Thresholds& thresholds) const override;
  Result offer(OfferedLine& line) override;
  Result close() override;
  bool exitFlush() override;
  void forkedChild() override;
  Result reopenInChild() override;

  // Writes every pending line to the file now (the program's flush).
  Result flush();
  // In the crash handler: the pending lines, with a bounded try of the
  // write lock.
  void crashWrite(char* buffer, std::size_t bytes);
  // Identity of the file being written (invalid once closed).
  os::FileId liveFile();
  // The folder, ending in a separator unless empty.
  const std::string& folder() const { return file_.folder; }

  // Drained: the writer thread's side.
  std::uint64_t writePending(char* buffer, std::size_t bytes, bool wait) override;
  // At exit: everything pending, with a bounded try of the write lock;
  // deletes the journal's file when nothing is left (its mapping stays for
  // puts on their way into it). False when the lock was held.
  // `ownerGone`: the writer thread was ended while it held the locks, so the
  // write lock is not waited for and the journal resumes from its commit.
  bool writePendingAtExit(char* buffer, std::size_t bytes, bool ownerGone) override;
  // Retention after a rotation; returns once none of this trace is under
  // way on another thread (bounded).
  void afterPass() override;
  std::uint64_t pending() const override { return chain_.pending(); }
  bool failing() const override { return writeError_.load(std::memory_order_relaxed) != 0; }

 private:
  // Whether a holder of the write lock may take a batch buffer from the
  // heap when every static one is in use (not in a signal handler's put).
  enum class Heap { forbidden, allowed };
  Journal& journal() const { return chain_.journal(); }
  // A line straight to the file: too long for the journal, or after the
  // exit flush of a trace without a journal.
  Result putDirect(OfferedLine& line);
  // Writes the journal now when the write lock is free, else asks its
  // holder to write it again before it lets go (flushAsked_): it never
  // waits. `mayWake`: a put that may wake the writer thread (not one in a
  // signal handler that interrupted a put or a holder of the locks).
  void writeSoon(bool mayWake);
  // Lets go of the write lock (held by the caller, with HoldingLocks),
  // first writing the journal again for every put that asked meanwhile, and
  // looks once more after letting go (a put that asked in between and found
  // the lock still held). `buffer` may be null: a static batch buffer is
  // taken when needed, or one from the heap if `heap` allows. It writes for
  // others `rounds` times at most, and not beyond `untilMicros` (the
  // clock's microseconds, 0 = no limit). False when an ask was left for the
  // next holder or the writer thread.
  bool releaseWrite(char* buffer, Heap heap, int rounds = kAskRounds, std::int64_t untilMicros = 0);
  // A holder's writes for the asks of others, at most.
  static constexpr int kAskRounds = 3;
  // The journals' lines into the file (under the write lock).
  int drain(char* buffer, std::size_t bytes, bool final, std::uint64_t* written = nullptr) {
    return chain_.drain(file_, buffer, bytes, final, written);
  }
  // At a close whose last write failed with `error`: the lines lost and not
  // yet in the file, in one "plwrt: " line.
  void reportLossesAtClose(int error);
  // In a forked child: once the parent has ended (a daemon()'s parent does
  // at once), recovers the journal it left with the lines put before the
  // fork.
  void recoverParent();
  // Reports a failed write of the file once (rate-limited).
  void noteWrite(int error);

  // What a put reads, on the output's first cache line with its vtable
  // pointers (the journal in use is the chain's first word): the writer
  // stores to it only on a change of the write's result or at the exit
  // flush.
  std::atomic<bool> writeThrough_{false};
  std::atomic<bool> detached_{false};  // a forked child's, until it reopens
  std::atomic<int> writeError_{0};     // of the last write, 0 after success; stored on change
  JournalChain chain_;

  // The writer's, under writeLock_ (the journal's put side is lock-free).
  alignas(64) SpinLock writeLock_;  // journal drains and the file
  // A put asked for the journal to be written while another thread held
  // writeLock_ (a line of PLWRT_FLUSH_LEVEL, or one after the exit flush).
  std::atomic<bool> flushAsked_{false};
  // Microseconds: the writer thread's next try of a failing file.
  std::atomic<std::int64_t> retryAt_{0};
  std::atomic<bool> rotated_{false};         // a rotation since retention last ran
  std::atomic<int> retaining_{0};            // retentions of this trace under way
  std::atomic<std::uint64_t> parentPid_{0};  // a forked child's parent, until recovered
  TraceFile file_;
  std::int64_t journalCheckAt_ = 0;  // microseconds: the writer thread's next look at the journal
  // Files are created relative to it; the traces of a folder share it.
  std::shared_ptr<os::TraceFolder> folderHandle_;
  std::string retentionKey_;  // retention counts it under this key
};

}  // namespace plwrt

#endif  // PLWRT_FILE_OUTPUT_H
