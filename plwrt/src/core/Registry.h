// Registry.h - the live traces of the process: the process-wide trace and the
// instances by handle.
//
// Lookups on the put path take no lock: a table of atomic pointers, indexed
// by the handle's low bits, and a hazard slot that the calling thread fills
// with the trace it uses, on a cache line of its own: the thread's own slot
// (the first threads of the process), a plain store that a delete makes
// visible with a process-wide barrier, or a shared one taken with a
// compare-exchange. Deleting a trace empties its table entry, then waits
// until no hazard slot names it. A
// trace deleted while another thread still uses it stays valid until that call
// ends; the late call then sees it closed. The table grows by chunks of
// kChunkSlots entries, made as more instances are live at once than the
// chunks made so far hold; a chunk is never freed while the registry lives,
// so a lookup reads a chunk pointer and an entry, both without a lock. Every member is thread safe.
// The registry outlives the runtime's other static objects, so that calls from static destructors
// still find it; at process exit a static object writes every live trace.
#ifndef PLWRT_REGISTRY_H
#define PLWRT_REGISTRY_H

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "Result.h"
#include "core/Trace.h"

namespace plwrt {

class Registry {
 public:
  static constexpr std::size_t kChunkSlots = 4096;
  static constexpr std::size_t kChunks = 256;
  // Live instances at most: the table's entries less handle 0's.
  static constexpr std::size_t kSlots = kChunkSlots * kChunks;
  static Registry& instance();
  ~Registry();

  // A trace in use by the calling thread; it is not freed before this ends.
  // It is held by a hazard slot, or, when every shared slot is taken (more
  // threads inside calls at once than slots), by the trace's count of users.
  class Use {
   public:
    Use() = default;
    Use(Trace* trace, std::atomic<Trace*>* hazard, bool counted)
        : trace_(trace), hazard_(hazard), counted_(counted) {}
    Use(Use&& o) noexcept : trace_(o.trace_), hazard_(o.hazard_), counted_(o.counted_) {
      o.hazard_ = nullptr;
      o.counted_ = false;
    }
    Use& operator=(Use&&) = delete;
    ~Use() {
      if (hazard_) hazard_->store(nullptr, std::memory_order_release);
      if (counted_ && trace_) trace_->endUse();
    }
    Trace* operator->() const { return trace_; }
    Trace& operator*() const { return *trace_; }
    explicit operator bool() const { return trace_ != nullptr; }

   private:
    Trace* trace_ = nullptr;
    std::atomic<Trace*>* hazard_ = nullptr;
    bool counted_ = false;
  };

  // The process-wide trace (empty while it is not initialized).
  Use useProcess();
  // The instance (empty for an unknown handle).
  Use useInstance(PlwrHandle handle);

  // Opens the process-wide trace; PLWR_E_ALREADY_INITIALIZED while one is live.
  // `warning` receives the code of a ring that could not be made.
  Result initialize(const std::string& name, const std::string& folder, std::uint32_t limitKiB,
                    std::uint32_t ringKiB, Result& warning);
  Result finalize();

  // Opens an instance and assigns it a handle that is never 0.
  Result create(const std::string& name, const std::string& folder, std::uint32_t limitKiB,
                std::uint32_t ringKiB, PlwrHandle& handle, Result& warning);
  Result remove(PlwrHandle handle);

  // True when no trace is live.
  bool empty();
  // Every live trace.
  std::vector<std::shared_ptr<Trace>> all();
  // Writes every live trace at process exit (see Trace::exitFlush).
  void exitFlush();
  // From the crash handler: `line` (if not null) into every live trace,
  // then its pending lines, without allocation (Writer::CrashWriter).
  static void crashWrite(char* buffer, std::size_t bytes, const char* line, bool wait);

  // Around fork(): changes of the table are locked before it; in the child
  // each trace then drops what belongs to the parent (Trace::forkedChild).
  void lockForFork();
  void unlockAfterFork(os::ForkSide side);

 private:
  Registry();
  Use use(std::atomic<Trace*>& entry, PlwrHandle handle);
  // The table entry of `handle`; null when its chunk was never made.
  std::atomic<Trace*>* entryOf(PlwrHandle handle) const;
  // The next free handle whose entry lies in a chunk made so far, making
  // one more chunk when they are all in use (under mutex_). Throws
  // std::bad_alloc.
  PlwrHandle takeHandle();
  // True when a live trace named `name` has a ring (rings are named by trace
  // name and process). Under mutex_.
  bool ringNameTaken(const std::string& name, std::uint32_t ringKiB) const;
  // Closes a trace taken out of the table and releases its ring name.
  Result retire(const std::shared_ptr<Trace>& trace);
  // Waits until no thread uses `trace` any more: false when one still does
  // after kUseWaitSeconds.
  static bool waitUnused(const Trace* trace);
  static constexpr std::int64_t kUseWaitSeconds = 2;
  // Recovers the journals of dead processes in `folder` (under mutex_).
  void recover(const std::string& folder);

  // Every change of the table (opening and closing of traces) and the
  // owning maps.
  std::mutex mutex_;
  std::shared_ptr<Trace> processOwner_;
  std::map<PlwrHandle, std::shared_ptr<Trace>> instances_;
  std::map<std::string, int> ringNames_;  // name -> live traces with a ring
  std::map<const Trace*, std::string> ringOwners_;
  PlwrHandle nextHandle_ = 1;
  std::map<std::string, std::int64_t> scanned_;  // folder -> second of its last scan
  // Closed traces that a call still used when they were deleted (retire).
  std::vector<std::shared_ptr<Trace>> kept_;
  // The lock-free view of the same traces.
  std::atomic<Trace*> process_{nullptr};
  struct Chunk {
    std::atomic<Trace*> slots[kChunkSlots] = {};
  };
  std::atomic<Chunk*> chunks_[kChunks] = {};
  std::size_t chunkCount_ = 0;  // made so far, from chunks_[0] on
};

}  // namespace plwrt

#endif  // PLWRT_REGISTRY_H
