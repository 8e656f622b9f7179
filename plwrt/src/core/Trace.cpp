// Trace.cpp - one trace: its settings, its outputs and their lifecycle, and
// the put's fan-out to them.
#include "core/Trace.h"

#include <cstring>

#include "env/Reporter.h"
#include "output/LineFormat.h"
#include "store/Privacy.h"

namespace plwrt {

namespace {

std::uint64_t pack(LevelRange range) {
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(range.low)) << 32 |
         static_cast<std::uint32_t>(range.high);
}

LevelRange unpack(std::uint64_t word) {
  return {static_cast<std::int32_t>(static_cast<std::uint32_t>(word >> 32)),
          static_cast<std::int32_t>(static_cast<std::uint32_t>(word))};
}

}  // namespace

Result Trace::open(const std::string& name, const std::string& folder, std::uint32_t fileLimitKiB,
                   std::uint32_t ringKiB, std::shared_ptr<Trace>& out, Result& ringError) {
  ringError = kOk;
  prepareTraceOpen();
  Writer::instance().prepareStart();
  std::shared_ptr<Trace> trace(new Trace());
  trace->name_ = name;
  trace->outputs_[kFile] = &trace->file_;
  trace->outputCount_ = 1;
  // Settings from the environment win over the program's for this trace.
  trace->overrides_ = environmentOverrides(name);
  const Overrides& env = trace->overrides_;
  if (env.logLevel) trace->logLevel_.store(env.logLevelValue);
  if (env.fileThreshold) trace->fileThreshold_.store(env.fileThresholdValue);
  if (env.shmThreshold) trace->shmThreshold_.store(env.shmThresholdValue);
  if (env.recorder) trace->file_.setRecorder(env.recorderLines, env.recorderTrigger);
  TimeRule rotateTime;
  if (env.rotate) TimeRule::fromWord(env.rotateWord, rotateTime);
  const Result opened = trace->file_.open(name, folder, fileLimitKiB, rotateTime);
  if (opened != kOk) return opened;
  // From here on a failure closes the trace and deletes the file it made.
  const auto fail = [&trace](Result result) {
    trace->close();
    trace->file_.discard();
    return result;
  };
  const Result made = trace->ring_.create(name, ringKiB);
  if (made == PLWR_E_BAD_ARGUMENT) return fail(made);
  if (made != kOk) {
    // The files work without it.
    ringError = made;
    report(name, "ring", "cannot create its shared-memory ring: the trace goes on without it");
  }
  trace->attach(trace->ring_);
  // Forwarding: the spec in force now decides; the sender's loss notices
  // become records of level 0 of this trace.
  Trace* self = trace.get();
  if (std::unique_ptr<Forwarder> forwarder =
          Forwarder::fromSettings(name, [self](const char* text) { self->put(0, text); })) {
    trace->forward_.reset(new ForwardOutput(std::move(forwarder)));
    trace->attach(*trace->forward_);
  }
  if (env.console) {
    os::openConsole();
    trace->console_.reset(new ConsoleOutput(name, env.consoleValue,
                                            os::consoleShowsColour() && !noColourSetting(),
                                            os::consoleIsTerminal()));
    trace->attach(*trace->console_);
  }
  // The recorder lives in the journal: none when the trace has none.
  if (env.recorder && trace->file_.hasRecorder()) {
    trace->recorder_.reset(new RecorderOutput(trace->file_, env.recorderLevel));
    trace->attach(*trace->recorder_);
  }
  trace->updateLevels();
  if (!Writer::instance().add(&trace->file_)) return fail(PLWR_E_NO_MEMORY);
  out = std::move(trace);
  return kOk;
}

Trace::~Trace() {
  close();
  file_.releaseFolder();
}

void Trace::attach(Output& output) { outputs_[outputCount_++] = &output; }

void Trace::updateLevels() {
  const Thresholds thresholds{logLevel_.load(std::memory_order_relaxed),
                              fileThreshold_.load(std::memory_order_relaxed),
                              shmThreshold_.load(std::memory_order_relaxed)};
  for (int i = 0; i < outputCount_; ++i)
    levels_[i].store(pack(outputs_[i]->levels(thresholds)), std::memory_order_relaxed);
}

Result Trace::put(int level, const char* text) {
  if (!text) return PLWR_E_NULL_ARGUMENT;
  if (closed_.load(std::memory_order_acquire)) return kClosed;
  unsigned wanted = 0;
  for (int i = 0; i < outputCount_; ++i)
    if (unpack(levels_[i].load(std::memory_order_relaxed)).holds(level)) wanted |= 1u << i;
  if (wanted == 0) return kOk;
  // A forked child has no journal, file or ring until its first put makes
  // them: that put's record goes into them too.
  if (forked_.load(std::memory_order_acquire)) {
    const Result reopened = reopenInChild();
    if (reopened != kOk) return reopened;
  }
  ThreadState& thread = threadState();
  // A put of a thread in a put or holding the runtime's locks (a signal
  // handler interrupted it) waits for no lock and wakes no one: the
  // interrupted code may hold the lock or be inside the writer's condition
  // variable. The thread counts as in a put while the outputs take the
  // record, and formats without its caches when it interrupted one.
  // A put left by a jump (siglongjmp out of a signal handler) set inPut
  // for good: a put at or above its frame, not on a signal stack, is none
  // that interrupts it.
  const std::uintptr_t frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (thread.inPut && frame >= thread.putFrame && !os::onAlternateSignalStack()) {
    thread.inPut = false;
    thread.nested = false;
  }
  const bool interrupted = thread.inPut;
  if (!interrupted) thread.putFrame = frame;
  OfferedLine line{
      thread, level, text, std::strlen(text), interrupted, !interrupted && !HoldingLocks::here(),
      0};
  const bool wasNested = thread.nested;
  thread.inPut = true;
  thread.nested = interrupted;
  // The file first, without a virtual call: most puts go there alone.
  Result result = (wanted & 1u << kFile) != 0 ? file_.offer(line) : kOk;
  for (int i = kFile + 1; i < outputCount_; ++i) {
    if ((wanted & 1u << i) == 0) continue;
    const Result offered = outputs_[i]->offer(line);
    if (result == kOk) result = offered;
  }
  thread.inPut = interrupted;
  thread.nested = wasNested;
  return result;
}

Result Trace::reopenInChild() {
  // A signal handler's put that interrupted the reopening: dropped.
  if (HoldingLocks::here()) return PLWR_E_IO;
  const os::CancelHold hold;  // files are made: no unwind half-way
  const HoldingLocks held;
  std::lock_guard<SpinLock> lock(reopenLock_);
  if (!forked_.load(std::memory_order_relaxed)) return kOk;
  Result result = kOk;
  for (int i = 0; i < outputCount_; ++i) {
    const Result reopened = outputs_[i]->reopenInChild();
    if (i == kFile) result = reopened;
  }
  if (result == kOk) forked_.store(false, std::memory_order_release);
  return result;
}

void Trace::crashWrite(char* buffer, std::size_t bytes, const char* line, bool wait) {
  if (forked_.load(std::memory_order_relaxed) || closed_.load(std::memory_order_relaxed)) return;
  // A put as that of a signal handler that interrupted a holder of the
  // locks: it waits for no lock, wakes no thread and allocates nothing.
  if (line) {
    const HoldingLocks held;
    put(0, line);
    // A crash dumps the recorder (a put of the crash line that the file
    // took as a trigger did already), before the pending lines are written.
    // An ending signal (no line) dumps nothing.
    if (recorder_) dumpRecorder();
  }
  file_.crashWrite(buffer, bytes, wait);
}

Result Trace::dumpRecorder() {
  if (closed_.load(std::memory_order_acquire)) return kClosed;
  if (!recorder_) return PLWR_E_BAD_ARGUMENT;
  // A forked child's recorder is made with its first put: nothing to dump.
  if (forked_.load(std::memory_order_acquire)) return kOk;
  ThreadState& thread = threadState();
  const bool interrupted = thread.inPut;
  OfferedLine line{thread, 0, nullptr, 0, interrupted, !interrupted && !HoldingLocks::here(), 0};
  return file_.dumpRecorder(line);
}

Result Trace::flush() {
  if (closed_.load(std::memory_order_acquire)) return kClosed;
  return file_.flush();
}

Result Trace::close() {
  // Outputs that drain first (forwarding, whose loss notice is put into
  // this trace) do it while the trace still takes records.
  if (!closed_.load(std::memory_order_acquire))
    for (int i = 0; i < outputCount_; ++i) outputs_[i]->beforeClose();
  if (closed_.exchange(true)) return kClosed;
  Result result = kOk;
  for (int i = 0; i < outputCount_; ++i) {
    const Result closed = outputs_[i]->close();
    if (result == kOk) result = closed;
  }
  return result;
}

void Trace::startExitDrain(std::int64_t now) {
  if (closed_.load(std::memory_order_relaxed) || forked_.load(std::memory_order_relaxed)) return;
  for (int i = 0; i < outputCount_; ++i) outputs_[i]->startExitDrain(now);
}

void Trace::exitFlush() {
  if (closed_.load(std::memory_order_relaxed) || forked_.load(std::memory_order_relaxed)) return;
  for (int i = 0; i < outputCount_; ++i) outputs_[i]->beforeExitFlush();
  for (int i = 0; i < outputCount_; ++i)
    if (!outputs_[i]->exitFlush()) return;
}

void Trace::forkedChild() {
  // Allocates nothing and takes no lock: the parent keeps and writes all
  // of it.
  reopenLock_.reset();
  settingsLock_.reset();
  for (int i = 0; i < outputCount_; ++i) outputs_[i]->forkedChild();
  if (!closed_.load(std::memory_order_relaxed)) forked_.store(true, std::memory_order_release);
}

Result Trace::setThreshold(std::atomic<int>& threshold, bool fromEnvironment, int value) {
  if (closed_.load(std::memory_order_acquire)) return kClosed;
  if (fromEnvironment) return kOk;  // the environment's setting stays
  std::lock_guard<SpinLock> lock(settingsLock_);
  threshold.store(value, std::memory_order_relaxed);
  updateLevels();
  return kOk;
}

Result Trace::setLogLevel(int value) { return setThreshold(logLevel_, overrides_.logLevel, value); }

Result Trace::setFileThreshold(int value) {
  return setThreshold(fileThreshold_, overrides_.fileThreshold, value);
}

Result Trace::setShmThreshold(int value) {
  return setThreshold(shmThreshold_, overrides_.shmThreshold, value);
}

}  // namespace plwrt
