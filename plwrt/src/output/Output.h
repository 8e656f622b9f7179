// Output.h - what a trace writes to: its file (through the journal), its
// shared-memory ring, its forwarding to a syslog engine, the console, and
// its flight recorder (the lines the file does not take). A trace holds a
// fixed array of outputs (kMostOutputs), made when it opens; each says which
// levels it takes as one range, computed whenever a threshold is set, so
// that a put finds the outputs of its record with a few loads and compares,
// allocating nothing and taking no lock (a signal handler may put).
//
// A put offers the accepted record to every output whose range holds its
// level, in the array's order (the file first: a line written straight to
// the file takes its stamp under the file's lock, and the outputs after it
// show that stamp). The lifecycle calls go to every output in the same
// order; the before* calls all come before the calls they name, so that an
// output whose draining puts records into the trace (forwarding's loss
// notices) drains while the other outputs still take them.
#ifndef PLWRT_OUTPUT_H
#define PLWRT_OUTPUT_H

#include <climits>
#include <cstddef>
#include <cstdint>

#include "Result.h"
#include "output/LineFormat.h"

namespace plwrt {

// One accepted record, as every output of the trace sees it.
struct OfferedLine {
  ThreadState& thread;  // the calling thread's ids and stamp state
  int level;
  const char* text;
  std::size_t length;
  // The put interrupted another put of this thread (a signal handler's):
  // it formats without the thread's caches.
  bool interrupted;
  // The put may wait for a lock and wake a thread: not one that interrupted
  // a put or a holder of the runtime's locks (HoldingLocks).
  bool mayLock;
  // The line's stamp, 0 until the first output that needs it takes it.
  std::uint64_t stamp;

  std::uint64_t takeStampOnce() {
    if (stamp == 0) stamp = takeStamp(thread, 0);
    return stamp;
  }
};

// The trace's thresholds, from which each output computes its range.
struct Thresholds {
  int logLevel;       // records above it are accepted and dropped
  int fileThreshold;  // the file's rule: FileOutput::levels
  int shmThreshold;   // the ring takes records up to it
};

// The levels an output takes: low <= level <= high. Empty when low > high.
struct LevelRange {
  int low;
  int high;
  static constexpr LevelRange none() { return {INT_MAX, INT_MIN}; }
  static constexpr LevelRange upTo(int high) { return {INT_MIN, high}; }
  bool holds(int level) const { return low <= level && level <= high; }
};

class Output {
 public:
  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // The levels this output takes under `thresholds` (called when the trace
  // opens and whenever one of them is set).
  virtual LevelRange levels(const Thresholds& thresholds) const = 0;
  // Takes one record (any thread, a signal handler's too). kOk, or the code
  // the put returns when the output refused it (counted where it says so).
  virtual Result offer(OfferedLine& line) = 0;

  // The trace closes: every output's beforeClose() first, then its close().
  virtual void beforeClose() {}
  virtual Result close() { return kOk; }
  // At process exit, once for every trace of the process before any exit
  // flush: starts a drain at `now` (steady milliseconds), so that all
  // traces drain at once.
  virtual void startExitDrain(std::int64_t /*now*/) {}
  // At process exit: every output's beforeExitFlush(), then each one's
  // exitFlush() in order until one returns false (its lines are kept for a
  // recovery: the outputs after it leave theirs as they are).
  virtual void beforeExitFlush() {}
  virtual bool exitFlush() { return true; }
  // In a forked child: lets go of the parent's resources without writing,
  // allocating or locking.
  virtual void forkedChild() {}
  // The child's first put: makes the child's own. The file's code decides
  // the put's result.
  virtual Result reopenInChild() { return kOk; }

 protected:
  ~Output() = default;
};

// The most outputs a trace holds.
constexpr int kMostOutputs = 5;

}  // namespace plwrt

#endif  // PLWRT_OUTPUT_H
