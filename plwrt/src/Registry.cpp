// Registry.cpp - the live traces of the process.
#include "Registry.h"

namespace plwrt {

namespace {

// The registry, made on first use. It outlives every other static object of
// the runtime, so that calls from static destructors still find it.
Registry*& registrySlot() {
  static Registry* registry = nullptr;
  return registry;
}

// At normal process exit (return from main, exit()) and when the runtime is
// unloaded: flushes every live trace. The runtime's static objects are
// destroyed after those of the modules that use it, so records from their
// destructors are already buffered. A registry with no live trace left is
// freed, so that unloading leaves nothing behind; one with live traces stays,
// writing every later line straight through.
struct ExitFlusher {
  ~ExitFlusher() {
    Registry*& registry = registrySlot();
    if (!registry) return;
    registry->exitFlush();
    if (registry->empty()) {
      delete registry;
      registry = nullptr;
    }
  }
} g_exitFlusher;

void forkPrepare() {
  if (Registry* registry = registrySlot()) registry->lockForFork();
}
void forkParent() {
  if (Registry* registry = registrySlot()) registry->unlockAfterFork(false);
}
void forkChild() {
  resetThreadCache();
  if (Registry* registry = registrySlot()) registry->unlockAfterFork(true);
}

}  // namespace

Registry::Registry() {
  // Once per load of the runtime; unloading removes the handlers.
  static const bool registered = (os::onFork(&forkPrepare, &forkParent, &forkChild), true);
  (void)registered;
}

void Registry::lockForFork() {
  // Holding changeMutex_ keeps the table still; lookups only read it.
  changeMutex_.lock();
  if (process_) process_->lockForFork();
  for (const auto& entry : instances_) entry.second->lockForFork();
}

void Registry::unlockAfterFork(bool child) {
  // Allocates nothing: the child of a threaded process may not.
  if (child) {
    if (process_) process_->forkedChild();
    for (const auto& entry : instances_) entry.second->forkedChild();
    // The child has no ring of its own.
    for (auto& entry : ringNames_) entry.second = 0;
    ringOwners_.clear();
  }
  if (process_) process_->unlockAfterFork();
  for (const auto& entry : instances_) entry.second->unlockAfterFork();
  changeMutex_.unlock();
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

bool Registry::empty() {
  std::lock_guard<std::shared_mutex> lock(mutex_);
  return !process_ && instances_.empty();
}

std::shared_ptr<Trace> Registry::process() {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  return process_;
}

bool Registry::ringNameTaken(const std::string& name, std::uint32_t ringKiB) const {
  if (ringKiB == 0) return false;
  const auto it = ringNames_.find(name);
  return it != ringNames_.end() && it->second > 0;
}

Result Registry::initialize(const std::string& name, const std::string& folder,
                            std::uint32_t limitKiB, std::uint32_t ringKiB) {
  std::lock_guard<std::mutex> changing(changeMutex_);
  {
    std::lock_guard<std::shared_mutex> lock(mutex_);
    if (process_) return PLWR_E_ALREADY_INITIALIZED;
    if (ringNameTaken(name, ringKiB)) return PLWR_E_RING;
  }
  std::shared_ptr<Trace> trace;
  const Result opened = Trace::open(name, folder, limitKiB, ringKiB, trace);
  if (opened != kOk) return opened;
  std::lock_guard<std::shared_mutex> lock(mutex_);
  if (ringKiB > 0) {
    ++ringNames_[name];
    ringOwners_[trace.get()] = name;
  }
  process_ = std::move(trace);
  return kOk;
}

Result Registry::retire(const std::shared_ptr<Trace>& trace) {
  const Result closed = trace->close();
  std::lock_guard<std::shared_mutex> lock(mutex_);
  const auto owner = ringOwners_.find(trace.get());
  if (owner != ringOwners_.end()) {
    --ringNames_[owner->second];
    ringOwners_.erase(owner);
  }
  return closed == kClosed ? kOk : closed;
}

Result Registry::finalize() {
  std::lock_guard<std::mutex> changing(changeMutex_);
  std::shared_ptr<Trace> trace;
  {
    std::lock_guard<std::shared_mutex> lock(mutex_);
    if (!process_) return PLWR_E_NOT_INITIALIZED;
    trace.swap(process_);
  }
  return retire(trace);
}

Result Registry::create(const std::string& name, const std::string& folder, std::uint32_t limitKiB,
                        std::uint32_t ringKiB, PlwrHandle& handle) {
  std::lock_guard<std::mutex> changing(changeMutex_);
  {
    std::lock_guard<std::shared_mutex> lock(mutex_);
    if (ringNameTaken(name, ringKiB)) return PLWR_E_RING;
  }
  std::shared_ptr<Trace> trace;
  const Result opened = Trace::open(name, folder, limitKiB, ringKiB, trace);
  if (opened != kOk) return opened;
  std::lock_guard<std::shared_mutex> lock(mutex_);
  // Handles count up, skip 0 and any still in use after wrapping around.
  while (nextHandle_ == 0 || instances_.count(nextHandle_) != 0) ++nextHandle_;
  handle = nextHandle_++;
  instances_[handle] = trace;
  if (ringKiB > 0) {
    ++ringNames_[name];
    ringOwners_[trace.get()] = name;
  }
  return kOk;
}

std::shared_ptr<Trace> Registry::find(PlwrHandle handle) {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  const auto it = instances_.find(handle);
  return it == instances_.end() ? nullptr : it->second;
}

Result Registry::remove(PlwrHandle handle) {
  std::lock_guard<std::mutex> changing(changeMutex_);
  std::shared_ptr<Trace> trace;
  {
    std::lock_guard<std::shared_mutex> lock(mutex_);
    const auto it = instances_.find(handle);
    if (it == instances_.end()) return PLWR_E_UNKNOWN_HANDLE;
    trace = std::move(it->second);
    instances_.erase(it);
  }
  return retire(trace);
}

std::vector<std::shared_ptr<Trace>> Registry::all() {
  std::lock_guard<std::shared_mutex> lock(mutex_);
  std::vector<std::shared_ptr<Trace>> traces;
  traces.reserve(instances_.size() + 1);
  if (process_) traces.push_back(process_);
  for (const auto& entry : instances_) traces.push_back(entry.second);
  return traces;
}

void Registry::exitFlush() {
  try {
    for (const std::shared_ptr<Trace>& trace : all()) trace->exitFlush();
  } catch (...) {
    // Out of memory while collecting: nothing more can be done at exit.
  }
}

}  // namespace plwrt
