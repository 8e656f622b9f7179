// ConsoleOutput.h - a trace's copy of its accepted lines up to the
// console's level (PLWRT_CONSOLE) on the process's standard error: each line
// whole, prefix and all, with one write that never waits (os::writeConsole),
// coloured by level when standard error is a terminal that shows colours and
// NO_COLOR is not set. A console that has no room (a full pipe, a stopped
// terminal) drops the line and counts it, and the lines of the millisecond
// after it without trying; the trace's other outputs, its file first, took
// the line already. The count is told at close.
#ifndef PLWRT_CONSOLE_OUTPUT_H
#define PLWRT_CONSOLE_OUTPUT_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "Result.h"
#include "output/Output.h"

namespace plwrt {

class ConsoleOutput final : public Output {
 public:
  // For trace `name`, the lines of level `level` or below; `colour` as the
  // terminal and NO_COLOR decide; `escape` on a terminal.
  ConsoleOutput(const std::string& name, int level, bool colour, bool escape)
      : name_(name), level_(level), colour_(colour), escape_(escape) {}
  ~ConsoleOutput() = default;

  // Up to the console's level, of the accepted records.
  LevelRange levels(const Thresholds& thresholds) const override;
  // kOk also for a line it dropped: the file has it.
  Result offer(OfferedLine& line) override;
  // Tells the lines dropped, if any, in one "plwrt: " line.
  Result close() override;

  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

  // The line as the console writes it, at `out` (os::kConsoleLine bytes):
  // the colour of `level` when `colour`, the prefix, the text (a longer one
  // cut, saying so), the colour's end and a line feed. With `escape` (a
  // terminal) the text's control bytes but TAB, CR and LF are shown as
  // \xHH, so that no text drives the terminal. Returns its length.
  static std::size_t format(char* out, OfferedLine& line, std::uint64_t stamp, bool colour,
                            bool escape);

 private:
  std::string name_;
  int level_;
  bool colour_;
  bool escape_;
  std::atomic<std::uint64_t> dropped_{0};
  // Stamp (microseconds) before which no write is tried: a millisecond after
  // stderr last had no room.
  static constexpr std::uint64_t kRetryMicros = 1000;
  std::atomic<std::uint64_t> retryAt_{0};
};

}  // namespace plwrt

#endif  // PLWRT_CONSOLE_OUTPUT_H
