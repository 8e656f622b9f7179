// Registry.cpp - the live traces of the process.
#include "core/Registry.h"

#include <cstdlib>

#include "env/Environment.h"
#include "store/Journal.h"
#include "output/FileOutput.h"
#include "output/LineFormat.h"
#include "output/Writer.h"

namespace plwrt {

namespace {

// A hazard slot: the trace a thread is using, on a cache line of its own.
struct alignas(64) Hazard {
  std::atomic<Trace*> trace{nullptr};
};
// Every thread's own slot, by its number (ThreadState::slot), for the
// first kOwnedHazards threads of the process: only that thread stores to
// it, so taking it is a plain store.
constexpr std::size_t kOwnedHazards = 1024;
Hazard g_owned[kOwnedHazards];
// The shared slots: later threads, and a signal handler's call while its
// thread's own slot is held, take one with a compare-exchange.
constexpr std::size_t kHazards = 256;
Hazard g_hazards[kHazards];

// True when a delete makes the owned slots' stores visible with the
// process-wide barrier (os::processBarrier) before it reads them; the
// store then needs no fence of its own. Otherwise it is sequentially
// consistent (a locked instruction). Set before any slot is used, and in a
// forked child while it has one thread. A thread sanitizer cannot see the
// process-wide barrier: its builds fence.
std::atomic<bool> g_barrier{false};
#if defined(__SANITIZE_THREAD__)
#define PLWRT_NO_PROCESS_BARRIER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PLWRT_NO_PROCESS_BARRIER 1
#endif
#endif

bool enableBarrier() {
#if defined(PLWRT_NO_PROCESS_BARRIER)
  return false;
#else
  return plwrt::os::enableProcessBarrier();
#endif
}

// At a trace's start (the settings are read by then): the stamp clock as
// PLWRT_STAMP_COUNTER says, calibrated.
void startStampClock() {
  os::setStampCounterOff(!settings().stampCounter);
  os::refreshStampClock();
}

std::size_t ownedInUse() {
  const std::size_t numbered = threadsNumbered();
  return numbered < kOwnedHazards ? numbered : kOwnedHazards;
}

// The registry, made on first use. It outlives every other static object of
// the runtime, so that calls from static destructors still find it.
Registry*& registrySlot() {
  static Registry* registry = nullptr;
  return registry;
}

// At normal process exit (return from main, exit()) and when the runtime is
// unloaded: stops the writer thread and writes every live trace. The
// runtime's static objects are destroyed after those of the modules that use
// it, so records from their destructors are already in the journals. A
// registry with no live trace left is freed, so that unloading leaves
// nothing behind; one with live traces stays, writing every later line at
// once.
struct ExitFlusher {
  ~ExitFlusher() {
    Registry*& registry = registrySlot();
    if (!registry) return;
    registry->exitFlush();
    if (registry->empty()) {
      delete registry;
      registry = nullptr;
      releaseSettingCaches();
    }
  }
} g_exitFlusher;

#if !defined(_WIN32)
// quick_exit() runs no static destructor: the lines accepted before it are
// written from its own handler list. (Unloading removes the entry: the C
// library drops a module's quick_exit handlers with its other exit
// handlers.)
void quickExitFlush() {
  if (Registry* registry = registrySlot()) registry->exitFlush();
}
#endif

void forkPrepare() {
  if (Registry* registry = registrySlot()) registry->lockForFork();
}
void forkParent() {
  FileOutput::forkedParent();
  if (Registry* registry = registrySlot()) registry->unlockAfterFork(os::ForkSide::parent);
}
void forkChild() {
  resetThreadState();
  os::stampClockForkChild();
  g_barrier.store(enableBarrier(), std::memory_order_relaxed);
  if (Registry* registry = registrySlot()) registry->unlockAfterFork(os::ForkSide::child);
}

}  // namespace

Registry::Registry() {
  // Once per load of the runtime; unloading removes the handlers.
  static const bool registered = (os::onFork(&forkPrepare, &forkParent, &forkChild),
#if !defined(_WIN32)
                                  std::at_quick_exit(&quickExitFlush),
#endif
                                  true);
  (void)registered;
  g_barrier.store(enableBarrier(), std::memory_order_relaxed);
  Writer::instance().setCrashWriter(&Registry::crashWrite);
}

Registry::~Registry() {
  // A trace kept for a late call stays: that call may still come.
  for (const std::shared_ptr<Trace>& trace : kept_) new std::shared_ptr<Trace>(trace);
  // Only an empty registry is deleted (at exit or unload): no entry is used.
  for (std::atomic<Chunk*>& chunk : chunks_) delete chunk.load(std::memory_order_relaxed);
}

std::atomic<Trace*>* Registry::entryOf(PlwrHandle handle) const {
  const std::size_t slot = handle % kSlots;
  Chunk* chunk = chunks_[slot / kChunkSlots].load(std::memory_order_acquire);
  return chunk ? &chunk->slots[slot % kChunkSlots] : nullptr;
}

PlwrHandle Registry::takeHandle() {
  // Handles count up through the entries of the chunks made so far; past
  // them the count moves to the next multiple of kSlots (entry 0 again), so
  // that the table grows only with the instances live at once. A deleted
  // handle comes back only after kSlots / (entries made) such rounds.
  for (;;) {
    const std::size_t slot = nextHandle_ % kSlots;
    if (slot >= chunkCount_ * kChunkSlots) {
      if (instances_.size() + 1 < chunkCount_ * kChunkSlots) {
        nextHandle_ = static_cast<PlwrHandle>((nextHandle_ | (kSlots - 1)) + 1);
        continue;
      }
      // Every entry made is in use: one chunk more.
      chunks_[chunkCount_].store(new Chunk(), std::memory_order_release);
      ++chunkCount_;
    }
    std::atomic<Trace*>* entry = entryOf(nextHandle_);
    if (nextHandle_ != 0 && !entry->load(std::memory_order_relaxed) &&
        instances_.count(nextHandle_) == 0)
      return nextHandle_++;
    ++nextHandle_;
  }
}

void Registry::lockForFork() {
  // The table stays still, and the writer's passes with it; what is pending
  // is written now, by the parent (a daemon()'s parent leaves at once).
  mutex_.lock();
  Writer::instance().forkPrepare();
}

void Registry::unlockAfterFork(os::ForkSide side) {
  // Allocates nothing and takes no lock a parent thread may hold.
  if (side == os::ForkSide::child) {
    Writer::instance().forkChild();
    // Hazards of the parent's other threads mean nothing here.
    for (Hazard& h : g_hazards) h.trace.store(nullptr, std::memory_order_relaxed);
    for (std::size_t i = 0; i < ownedInUse(); ++i)
      g_owned[i].trace.store(nullptr, std::memory_order_relaxed);
    if (processOwner_) processOwner_->forkedChild();
    for (const auto& entry : instances_) entry.second->forkedChild();
    // The child has no ring of its own yet.
    for (auto& entry : ringNames_) entry.second = 0;
    ringOwners_.clear();
  } else {
    Writer::instance().forkParent();
  }
  mutex_.unlock();
}

Registry& Registry::instance() {
  // Made during static initialization (through g_exitFlusher's module) or
  // on the first call, whichever is first; the function-local static makes
  // the first creation thread safe.
  static const bool made = (registrySlot() = new Registry(), true);
  (void)made;
  Registry*& registry = registrySlot();
  if (!registry) registry = new Registry();  // a call after the exit flush
  return *registry;
}

namespace {

// The frame of the call that took the thread's own slot: its caller's
// frames lie above it, those of the call and of a signal handler that
// interrupts it below it.
thread_local std::uintptr_t t_ownFrame PLWRT_TLS = 0;

// The own slot is held, yet no call of this thread is under way: the
// program jumped out of one (siglongjmp from a signal handler) and this call
// is not a handler's on top of it (not on an alternate signal stack, and
// not below the frame of the call that took the slot). The slot and the
// thread's put flags are let go, as that call would have on its way out.
bool ownSlotStale(std::uintptr_t frame) {
  if (frame < t_ownFrame || os::onAlternateSignalStack()) return false;
  ThreadState& thread = threadState();
  thread.inPut = false;
  thread.nested = false;
  return true;
}

}  // namespace

Registry::Use Registry::use(std::atomic<Trace*>& entry, PlwrHandle handle) {
  const std::uint32_t number = threadState().slot;
  if (number <= kOwnedHazards) {
    std::atomic<Trace*>& own = g_owned[number - 1].trace;
    const std::uintptr_t frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    // Held already: this call interrupted one of the same thread (a signal
    // handler's), which keeps it; or a call of the thread was left by a
    // jump, which let it go.
    if (own.load(std::memory_order_relaxed) != nullptr && ownSlotStale(frame))
      own.store(nullptr, std::memory_order_release);
    if (own.load(std::memory_order_relaxed) == nullptr) {
      t_ownFrame = frame;
      const bool barrier = g_barrier.load(std::memory_order_relaxed);
      for (;;) {
        Trace* trace = entry.load(std::memory_order_acquire);
        if (!trace) return Use();
        if (barrier) {
          own.store(trace, std::memory_order_relaxed);
          std::atomic_signal_fence(std::memory_order_seq_cst);
        } else {
          own.store(trace, std::memory_order_seq_cst);
        }
        // Still in the table after the slot is visible (the delete's
        // barrier orders the two): delete will wait.
        if (entry.load(std::memory_order_seq_cst) == trace) {
          Use use(trace, &own, /*counted=*/false);
          if (handle != 0 && trace->handle() != handle) return Use();
          return use;
        }
        own.store(nullptr, std::memory_order_relaxed);
      }
    }
  }
  const std::uint32_t start = number;
  for (;;) {
    Trace* trace = entry.load(std::memory_order_acquire);
    if (!trace) return Use();
    std::atomic<Trace*>* hazard = nullptr;
    for (std::size_t k = 0; k < kHazards && !hazard; ++k) {
      std::atomic<Trace*>& h = g_hazards[(start + k) % kHazards].trace;
      Trace* expected = nullptr;
      if (h.load(std::memory_order_relaxed) == nullptr &&
          h.compare_exchange_strong(expected, trace, std::memory_order_seq_cst))
        hazard = &h;
    }
    // Every slot taken: the trace's count of users holds it instead, so
    // that no thread spins for a slot.
    const bool counted = hazard == nullptr;
    if (counted) trace->beginUse();
    // Still in the table after the hazard is visible: delete will wait.
    if (entry.load(std::memory_order_seq_cst) == trace) {
      Use use(trace, hazard, counted);
      if (handle != 0 && trace->handle() != handle) return Use();
      return use;
    }
    if (hazard) hazard->store(nullptr, std::memory_order_release);
    if (counted) trace->endUse();
  }
}

Registry::Use Registry::useProcess() { return use(process_, 0); }

Registry::Use Registry::useInstance(PlwrHandle handle) {
  std::atomic<Trace*>* entry = handle == 0 ? nullptr : entryOf(handle);
  if (!entry) return Use();
  return use(*entry, handle);
}

bool Registry::waitUnused(const Trace* trace) {
  // The trace is out of the table: after the barrier every thread either
  // shows it in its slot or finds it gone. A call that does not end within
  // the bound (its thread stopped, or left it by a jump and makes no call
  // since) is not waited for further.
  if (g_barrier.load(std::memory_order_relaxed)) os::processBarrier();
  const auto micros = [] {
    const os::Clock now = os::now();
    return now.seconds * 1000000 + now.micros;
  };
  const std::int64_t start = micros();
  const auto waiting = [&] { return micros() - start < kUseWaitSeconds * 1000000; };
  for (std::size_t i = 0; i < ownedInUse(); ++i)
    while (g_owned[i].trace.load(std::memory_order_seq_cst) == trace)
      if (waiting())
        os::yieldThread();
      else
        return false;
  for (Hazard& h : g_hazards)
    while (h.trace.load(std::memory_order_seq_cst) == trace)
      if (waiting())
        os::yieldThread();
      else
        return false;
  while (trace->users() != 0)
    if (waiting())
      os::yieldThread();
    else
      return false;
  return true;
}

void Registry::recover(const std::string& folder) {
  // A folder is scanned at most once a second: a process that creates many
  // traces in a folder of many files does not list it for each of them.
  const std::int64_t now = os::now().seconds;
  auto it = scanned_.find(folder);
  if (it != scanned_.end() && now - it->second < 1 && now >= it->second) return;
  // The recovered lines' local time needs the zone table (before the first
  // trace of the process has built it).
  os::refreshLocalTime(now);
  Journal::recoverFolder(folder);
  if (scanned_.size() > 64) scanned_.clear();
  scanned_[folder] = now;
}

bool Registry::empty() {
  std::lock_guard<std::mutex> lock(mutex_);
  return !processOwner_ && instances_.empty();
}

bool Registry::ringNameTaken(const std::string& name, std::uint32_t ringKiB) const {
  if (ringKiB == 0) return false;
  const auto it = ringNames_.find(name);
  return it != ringNames_.end() && it->second > 0;
}

Result Registry::initialize(const std::string& name, const std::string& folder,
                            std::uint32_t limitKiB, std::uint32_t ringKiB, Result& warning) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (processOwner_) return PLWR_E_ALREADY_INITIALIZED;
  if (ringNameTaken(name, ringKiB)) return PLWR_E_RING;
  recover(folder);
  std::shared_ptr<Trace> trace;
  const Result opened = Trace::open(name, folder, limitKiB, ringKiB, trace, warning);
  if (opened != kOk) return opened;
  startStampClock();
  if (trace->hasRing()) {
    ++ringNames_[name];
    ringOwners_[trace.get()] = name;
  }
  processOwner_ = std::move(trace);
  process_.store(processOwner_.get(), std::memory_order_release);
  return kOk;
}

Result Registry::retire(const std::shared_ptr<Trace>& trace) {
  // A call still under way after the bound: the trace is closed but kept,
  // its journal mapped, for as long as the process lives (the late call
  // then finds it closed, or its record is passed by).
  if (!waitUnused(trace.get())) {
    trace->keepForLateCalls();
    kept_.push_back(trace);
  }
  const Result closed = trace->close();
  const auto owner = ringOwners_.find(trace.get());
  if (owner != ringOwners_.end()) {
    --ringNames_[owner->second];
    ringOwners_.erase(owner);
  }
  return closed == kClosed ? kOk : closed;
}

Result Registry::finalize() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!processOwner_) return PLWR_E_NOT_INITIALIZED;
  std::shared_ptr<Trace> trace;
  trace.swap(processOwner_);
  process_.store(nullptr, std::memory_order_seq_cst);
  return retire(trace);
}

Result Registry::create(const std::string& name, const std::string& folder, std::uint32_t limitKiB,
                        std::uint32_t ringKiB, PlwrHandle& handle, Result& warning) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ringNameTaken(name, ringKiB)) return PLWR_E_RING;
  if (instances_.size() >= kSlots - 1) return PLWR_E_NO_MEMORY;
  // The handle first: a table that cannot grow fails before any file is made.
  const PlwrHandle taken = takeHandle();
  recover(folder);
  std::shared_ptr<Trace> trace;
  const Result opened = Trace::open(name, folder, limitKiB, ringKiB, trace, warning);
  if (opened != kOk) return opened;
  startStampClock();
  handle = taken;
  trace->setHandle(handle);
  instances_[handle] = trace;
  if (trace->hasRing()) {
    ++ringNames_[name];
    ringOwners_[trace.get()] = name;
  }
  entryOf(handle)->store(trace.get(), std::memory_order_release);
  return kOk;
}

Result Registry::remove(PlwrHandle handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = instances_.find(handle);
  if (it == instances_.end()) return PLWR_E_UNKNOWN_HANDLE;
  std::shared_ptr<Trace> trace = std::move(it->second);
  instances_.erase(it);
  entryOf(handle)->store(nullptr, std::memory_order_seq_cst);
  return retire(trace);
}

std::vector<std::shared_ptr<Trace>> Registry::all() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::shared_ptr<Trace>> traces;
  traces.reserve(instances_.size() + 1);
  if (processOwner_) traces.push_back(processOwner_);
  for (const auto& entry : instances_) traces.push_back(entry.second);
  return traces;
}

void Registry::exitFlush() {
  if (!Writer::instance().stopAtExit()) return;  // the journals keep the lines
  try {
    const std::vector<std::shared_ptr<Trace>> traces = all();
    // Every forwarding drain starts now: the exit waits flush_ms once, not
    // once per trace that forwards.
    const std::int64_t now = forwardqueue::steadyMs();
    for (const std::shared_ptr<Trace>& trace : traces) trace->startExitDrain(now);
    for (const std::shared_ptr<Trace>& trace : traces) trace->exitFlush();
  } catch (...) {
    // Out of memory while collecting: the journals keep the lines.
  }
}

namespace {

// The crash handler's use of one table entry: as Registry::use, with one
// round over the hazard slots instead of a wait for a free one, so that a
// trace another thread deletes meanwhile is either kept alive until the
// write ends or passed by.
void crashWriteEntry(std::atomic<Trace*>& entry, char* buffer, std::size_t bytes, const char* line,
                     bool wait) {
  Trace* trace = entry.load(std::memory_order_acquire);
  if (!trace) return;
  for (Hazard& h : g_hazards) {
    Trace* expected = nullptr;
    if (h.trace.load(std::memory_order_relaxed) != nullptr ||
        !h.trace.compare_exchange_strong(expected, trace, std::memory_order_seq_cst))
      continue;
    if (entry.load(std::memory_order_seq_cst) == trace)
      trace->crashWrite(buffer, bytes, line, wait);
    h.trace.store(nullptr, std::memory_order_release);
    return;
  }
}

}  // namespace

void Registry::crashWrite(char* buffer, std::size_t bytes, const char* line, bool wait) {
  Registry* registry = registrySlot();
  if (!registry) return;
  crashWriteEntry(registry->process_, buffer, bytes, line, wait);
  for (std::atomic<Chunk*>& made : registry->chunks_) {
    Chunk* chunk = made.load(std::memory_order_acquire);
    if (!chunk) break;  // chunks are made in order
    for (std::atomic<Trace*>& slot : chunk->slots) crashWriteEntry(slot, buffer, bytes, line, wait);
  }
}

}  // namespace plwrt
