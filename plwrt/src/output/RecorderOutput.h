// RecorderOutput.h - a trace's flight recorder: the records the trace
// accepts and does not write to its file (above its log level, or kept out
// by the file rule), up to the recorder's level, kept in the last LINES
// slots of the journal's recorder (store/Journal.h), so that a kill or a
// crash does not take them. A put of the trigger's level that the file
// takes places them in the file first (FileOutput::offer), marked; the
// crash handler, a recovery and the program's call (plwrtRecorder.h) dump
// them too. The writer thread does nothing for them until a dump.
#ifndef PLWRT_RECORDER_OUTPUT_H
#define PLWRT_RECORDER_OUTPUT_H

#include <atomic>

#include "Result.h"
#include "output/FileOutput.h"
#include "output/Output.h"

namespace plwrt {

class RecorderOutput final : public Output {
 public:
  // Records up to `level` into the recorder of `file`'s journal.
  RecorderOutput(FileOutput& file, int level) : file_(file), level_(level) {}
  ~RecorderOutput() = default;

  // The levels up to the recorder's that the file does not take. The file
  // takes one range of levels: the rest of those up to the recorder's level
  // is one range when the file takes every level up to one, or none; else
  // the recorder takes them all and passes by those of the file (offer).
  LevelRange levels(const Thresholds& thresholds) const override;
  Result offer(OfferedLine& line) override;

 private:
  FileOutput& file_;
  const int level_;
  // The file's levels when the recorder's range holds them (none
  // otherwise), stored by levels() under the settings' lock.
  mutable std::atomic<int> fileLow_{1};
  mutable std::atomic<int> fileHigh_{0};
};

}  // namespace plwrt

#endif  // PLWRT_RECORDER_OUTPUT_H
