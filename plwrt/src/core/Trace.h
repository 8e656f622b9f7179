// Trace.h - one trace: its settings and its outputs (output/Output.h): the
// file through its journal, the shared-memory ring, forwarding, the console,
// the flight recorder. The process-wide trace and every instance are objects
// of this class.
//
// Thread safety: every member may be called from any thread at once. A put
// offers its record to each output whose levels hold it (none waits, none
// allocates); after close() every call fails with kClosed.
#ifndef PLWRT_TRACE_H
#define PLWRT_TRACE_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "Result.h"
#include "env/Environment.h"
#include "os/Os.h"
#include "os/SpinLock.h"
#include "output/ConsoleOutput.h"
#include "output/FileOutput.h"
#include "output/ForwardOutput.h"
#include "output/Output.h"
#include "output/RecorderOutput.h"
#include "output/RingOutput.h"

namespace plwrt {

class Trace final {
 public:
  // Opens a trace: creates `folder` if missing, its journal, the first file,
  // and the ring when `ringKiB` > 0. A ring that cannot be made leaves the
  // trace working without one: `ringError` then holds its code.
  static Result open(const std::string& name, const std::string& folder, std::uint32_t fileLimitKiB,
                     std::uint32_t ringKiB, std::shared_ptr<Trace>& out, Result& ringError);
  ~Trace();
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  // A record of `level`; a record that passes no filter is accepted and
  // dropped. A null text writes nothing and returns PLWR_E_NULL_ARGUMENT.
  Result put(int level, const char* text);
  // Writes every pending line to the file now.
  Result flush();
  // What the file and the ring did with the lines so far (plwrtStats.h).
  FileCounts counts() const { return file_.counts(); }
  std::uint64_t cutOff() const { return ring_.cutOff(); }
  std::uint64_t droppedRingCut() const { return ring_.droppedRingCut(); }
  // Writes what is pending, closes the file and removes journal and ring.
  // Idempotent.
  Result close();
  // Before close(), when a call may still be under way in it: the journal
  // stays mapped (the trace object is kept too), its file goes once empty.
  void keepForLateCalls() { file_.keepMapped(); }
  // At process exit: writes what is pending, takes the ring's name away and
  // writes every later line at once, so that late records are not lost.
  void exitFlush();
  // At process exit, before the exit flush of any trace: starts the drain of
  // the trace's forwarding at `now` (steady ms), so that all traces drain at
  // once.
  void startExitDrain(std::int64_t now);
  // In the crash handler: `line` (if not null) as a record of level 0, then
  // the pending lines into the file, with a bounded wait for the write lock
  // (with `wait`) or one try.
  void crashWrite(char* buffer, std::size_t bytes, const char* line, bool wait);

  // Places the recorder's lines not yet dumped into the file (marked) and
  // asks for them to be written. PLWR_E_BAD_ARGUMENT when the trace has no
  // recorder.
  Result dumpRecorder();
  bool hasRecorder() const { return recorder_ != nullptr; }

  // In a forked child: lets go of the parent's journal, file and ring
  // without writing them; the first put makes the child's own.
  void forkedChild();

  // A setting the environment sets for this trace (env/Environment.h) is kept:
  // its setter succeeds without effect.
  Result setLogLevel(int value);
  Result setFileThreshold(int value);
  Result setShmThreshold(int value);

  bool hasRing() const { return ring_.active(); }
  const std::string& name() const { return name_; }
  const std::string& folder() const { return file_.folder(); }
  // Identity of the file being written (invalid once closed).
  os::FileId liveFile() { return file_.liveFile(); }
  PlwrHandle handle() const { return handle_; }
  void setHandle(PlwrHandle h) { handle_ = h; }
  // Calls under way that hold the trace by count (Registry::Use).
  void beginUse() { users_.fetch_add(1, std::memory_order_seq_cst); }
  void endUse() { users_.fetch_sub(1, std::memory_order_release); }
  int users() const { return users_.load(std::memory_order_seq_cst); }

 private:
  Trace() = default;
  // Adds an output after the file (at open).
  void attach(Output& output);
  // Each output's levels again, after a threshold changed (under
  // settingsLock_).
  void updateLevels();
  Result setThreshold(std::atomic<int>& threshold, bool fromEnvironment, int value);
  Result reopenInChild();
  static constexpr int kFile = 0;  // the file is the first output

  // What every put reads of the trace, on one cache line the writer never
  // stores to: whether it is closed or a forked child's, and each output's
  // levels, packed low and high in one word. The file's put side follows on
  // the next line (FileOutput); the outputs' pointers are read only for the
  // outputs after the file.
  alignas(64) std::atomic<bool> closed_{false};
  std::atomic<bool> forked_{false};
  std::uint8_t outputCount_ = 0;
  std::atomic<std::uint64_t> levels_[kMostOutputs] = {};
  FileOutput file_;
  Output* outputs_[kMostOutputs] = {};
  PlwrHandle handle_ = 0;  // set before the trace is in the registry's table

  alignas(64) std::atomic<int> users_{0};  // stored only when every hazard slot is taken
  RingOutput ring_;
  // Forwarding to a syslog engine; null when off. Made once in open().
  std::unique_ptr<ForwardOutput> forward_;
  // Lines up to PLWRT_CONSOLE's level on stderr; null when off. Made once in
  // open().
  std::unique_ptr<ConsoleOutput> console_;
  // The flight recorder (PLWRT_RECORDER); null when off. Made once in open().
  std::unique_ptr<RecorderOutput> recorder_;
  std::string name_;
  // The thresholds as set; the outputs' levels follow from them.
  std::atomic<int> logLevel_{1000};
  std::atomic<int> fileThreshold_{0};
  std::atomic<int> shmThreshold_{1000};
  SpinLock settingsLock_;  // one threshold change at a time
  SpinLock reopenLock_;    // a forked child's first puts, one reopening
  Overrides overrides_;    // read once, at open
};

}  // namespace plwrt

#endif  // PLWRT_TRACE_H
