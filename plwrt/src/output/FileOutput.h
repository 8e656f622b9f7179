// FileOutput.h - a trace's output to its files: a put places its line in
// the trace's journal (store/JournalChain.h; one compare-exchange, no lock),
// waiting for room in a full journal while its file is being written (on a
// word, never on a lock; a signal handler's put, a nested one and every put
// while the disk is stuck drop the line and count it), and the process's writer thread (Writer.h),
// a flush, a put of PLWRT_FLUSH_LEVEL or the exit and crash paths append the lines to the file,
// with rotation and retention, under the output's write lock.
//
// A line too long for the journal is written straight to the file, after
// the lines before it, by its put under the write lock. After the exit
// flush every line is written at once by its put (writeThrough_).
#ifndef PLWRT_FILE_OUTPUT_H
#define PLWRT_FILE_OUTPUT_H

#include <atomic>
#include <cerrno>
#include <climits>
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

// What a trace's file did with its lines (plwrtStats.h).
struct FileCounts {
  std::uint64_t written = 0;
  std::uint64_t droppedJournalFull = 0;
  std::uint64_t droppedWriteFailing = 0;
  std::uint64_t droppedInHandler = 0;
};

class FileOutput final : public Output, public Drained {
 public:
  FileOutput() = default;
  ~FileOutput() = default;

  // Before open(): a recorder of `lines` in the journal, whose lines a put
  // of `trigger` or a more severe level dumps before its own.
  void setRecorder(std::uint32_t lines, int trigger) {
    recorderLines_ = lines;
    trigger_ = trigger;
  }
  // After open(): whether the journal holds the recorder asked for.
  bool hasRecorder() const { return journal().open() && journal().hasRecorder(); }
  // The recorder's side (RecorderOutput): keeps a line the file does not
  // take; any thread, a signal handler's too.
  void record(OfferedLine& line);
  // Places the recorder's lines not yet dumped into the journal, marked, and
  // asks for them to be written (the program's call, the crash handler).
  Result dumpRecorder(OfferedLine& line);

  // Opens the folder (made if missing), the first file and the journal of
  // trace `name`, whose files start anew at `fileLimitKiB` (0: no limit) and
  // by the clock as `rotateTime` says. Reports what fails and returns
  // PLWR_E_IO.
  Result open(const std::string& name, const std::string& folder, std::uint32_t fileLimitKiB,
              TimeRule rotateTime = TimeRule());
  // Lets go of the folder handle (after close()).
  void releaseFolder();
  // After close(), of a trace whose creation failed once open() succeeded:
  // deletes the file that open() made, if it is still there.
  void discard();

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
  // In the parent after a fork: from then on the writer thread looks for
  // the journals that ended children left (a child that _exits leaves its
  // lines there) every half flush bound, and writes them.
  static void forkedParent();
  Result reopenInChild() override;

  // Writes every pending line to the file now (the program's flush).
  Result flush();
  // close() keeps the journal mapped: a put may still be on its way in.
  void keepMapped() { keepMapped_ = true; }
  // In the crash handler: the pending lines, with a bounded wait for the
  // write lock (with `wait`) or one try of it.
  void crashWrite(char* buffer, std::size_t bytes, bool wait);
  // The counts so far (any thread; relaxed reads of the put's counters).
  FileCounts counts() const;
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
  // A put's wait for room in a full journal: since when it sees no room
  // freed, and the count of releases it saw last.
  struct FullJournal {
    std::int64_t since = 0;
    std::uint32_t freed = 0;
  };
  // No room freed for this many stuck bounds while puts wait: stuck too.
  static constexpr int kNoProgressBounds = 20;
  // The stamp a put's claim reads (Journal::StampSource; the context is the
  // OfferedLine).
  static std::uint64_t claimStamp(void* context);
  // A put found the journal full, `freed` the count of releases before its
  // claim: waits for room and returns true (the put claims again), or
  // returns false when the line is to be dropped: a put that may not wait
  // (a signal handler's, a nested one, after the exit flush, while the file
  // cannot be written), or a stuck disk (a write under way longer than
  // PLWRT_STUCK_MS, or no room freed for kNoProgressBounds of it), found by
  // this put or by another one since room was last freed.
  bool waitForRoom(const OfferedLine& line, std::uint32_t freed, FullJournal& full);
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
  // A write that met the file-size limit closed the file: the rest goes into
  // the next one at once.
  int drain(char* buffer, std::size_t bytes, journal::Pass pass, std::uint64_t* written = nullptr) {
    std::uint64_t first = 0;
    int error = chain_.drain(file_, buffer, bytes, pass, &first);
    std::uint64_t second = 0;
    if (error == EFBIG) error = chain_.drain(file_, buffer, bytes, pass, &second);
    if (written) *written = first + second;
    return error;
  }
  // At a close whose last write failed with `error`: the lines lost and not
  // yet in the file, in one "plwrt: " line.
  void reportLossesAtClose(int error);
  // In a forked child: once the parent has ended (a daemon()'s parent does
  // at once), recovers the journal it left with the lines put before the
  // fork.
  void recoverParent();
  // The writer thread's look for the journals of ended children, once every
  // half flush bound after this process forked.
  void recoverChildren(std::int64_t now);
  // Reports a failed write of the file once (rate-limited).
  void noteWrite(int error);
  // A line dropped, by its cause (the put's side: one relaxed increment).
  enum class Drop { journalFull, writeFailing, inHandler };
  void countDrop(Drop cause);
  // Off the put's path (after a pass, a flush, at close): the first drop of
  // the trace, and then at most one line a minute, on stderr with the
  // counts so far; the file tells each loss at its place too.
  void tellDrops();
  // Reports a line lost for the file-size limit where no journal counts it.
  void noteTooLong();

  // What a put reads, on the output's first cache line with its vtable
  // pointers (the journal in use is the chain's first word): the writer
  // stores to it only on a change of the write's result or at the exit
  // flush.
  std::atomic<bool> writeThrough_{false};
  std::atomic<bool> detached_{false};  // a forked child's, until it reopens
  std::atomic<int> writeError_{0};     // of the last write, 0 after success; stored on change
  // A put of this level or a more severe one dumps the recorder first; the
  // lowest int without a recorder.
  int dumpLevel_ = INT_MIN;
  JournalChain chain_;

  // The writer's, under writeLock_ (the journal's put side is lock-free).
  alignas(64) SpinLock writeLock_;  // journal drains and the file
  // A put asked for the journal to be written while another thread held
  // writeLock_ (a line of PLWRT_FLUSH_LEVEL, or one after the exit flush).
  std::atomic<bool> flushAsked_{false};
  // Microseconds: the writer thread's next try of a failing file.
  std::atomic<std::int64_t> retryAt_{0};
  // The writes and the room freed, which puts into a full journal watch (its
  // own cache line: the writer stores to it at every write).
  alignas(64) WriteWatch watch_;
  std::atomic<bool> rotated_{false};         // a rotation since retention last ran
  std::atomic<int> retaining_{0};            // retentions of this trace under way
  std::atomic<std::uint64_t> parentPid_{0};  // a forked child's parent, until recovered
  // The lines taken, in shards of a cache line each picked by the thread's
  // number, so that the puts of many threads do not contend for one counter
  // (the journal's claim is their one shared write).
  struct WrittenShard {
    alignas(64) std::atomic<std::uint64_t> count{0};
  };
  static constexpr std::size_t kWrittenShards = 8;
  WrittenShard written_[kWrittenShards];
  void countWritten(const ThreadState& thread) {
    written_[thread.slot % kWrittenShards].count.fetch_add(1, std::memory_order_relaxed);
  }
  // The drops, rare, on a line of their own.
  alignas(64) std::atomic<std::uint64_t> droppedFull_{0};
  std::atomic<std::uint64_t> droppedFailing_{0};
  std::atomic<std::uint64_t> droppedHandler_{0};
  // The drops told on stderr so far, and when (seconds) the last were.
  alignas(64) std::atomic<std::uint64_t> toldDrops_{0};
  std::atomic<std::int64_t> toldAt_{0};
  TraceFile file_;
  os::FileId firstFile_;             // the file open() made, for discard()
  std::int64_t journalCheckAt_ = 0;  // microseconds: the writer thread's next look at the journal
  bool keepMapped_ = false;          // keepMapped()
  std::int64_t childCheckAt_ = 0;    // and at the journals of ended children
  // Files are created relative to it; the traces of a folder share it.
  std::shared_ptr<os::TraceFolder> folderHandle_;
  std::string retentionKey_;         // retention counts it under this key
  std::uint32_t recorderLines_ = 0;  // setRecorder
  int trigger_ = INT_MIN;
};

}  // namespace plwrt

#endif  // PLWRT_FILE_OUTPUT_H
