// Registry.h - the live traces of the process: the process-wide trace and the
// instances by handle.
//
// Lookups hand out shared ownership, so a trace deleted while another thread
// still uses it stays valid until that call ends; the late call then sees it
// closed. Every member is thread safe. The registry outlives the runtime's
// other static objects, so that calls from static destructors still find
// it; at process exit a static object flushes every live trace.
#ifndef PLWRT_REGISTRY_H
#define PLWRT_REGISTRY_H

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "Errors.h"
#include "Trace.h"

namespace plwrt {

class Registry {
 public:
  static Registry& instance();

  // The process-wide trace, or null while it is not initialized.
  std::shared_ptr<Trace> process();
  // Opens the process-wide trace; PLWR_E_ALREADY_INITIALIZED while one is live.
  Result initialize(const std::string& name, const std::string& folder, std::uint32_t limitKiB,
                    std::uint32_t ringKiB);
  Result finalize();

  // Opens an instance and assigns it a handle that is never 0.
  Result create(const std::string& name, const std::string& folder, std::uint32_t limitKiB,
                std::uint32_t ringKiB, PlwrHandle& handle);
  // The instance, or null for an unknown handle.
  std::shared_ptr<Trace> find(PlwrHandle handle);
  Result remove(PlwrHandle handle);

  // True when no trace is live.
  bool empty();
  // Every live trace.
  std::vector<std::shared_ptr<Trace>> all();
  // Flushes every live trace at process exit (see Trace::exitFlush).
  void exitFlush();

  // Around fork(): changes of the table and every trace are locked before
  // it, so that the child starts with consistent state; in the child each trace then
  // drops what belongs to the parent (Trace::forkedChild).
  void lockForFork();
  void unlockAfterFork(bool child);

 private:
  Registry();
  // True when a live trace named `name` has a ring (rings are named by trace
  // name and process). Under mutex_.
  bool ringNameTaken(const std::string& name, std::uint32_t ringKiB) const;
  // Closes a trace taken out of the table and releases its ring name.
  Result retire(const std::shared_ptr<Trace>& trace);

  // Lookups (every put) share it; changes of the table take it alone.
  mutable std::shared_mutex mutex_;
  // Serializes every change of the table (opening and closing of traces),
  // so that the ring-name check and the creation belong together without
  // holding mutex_ during file work, and so that fork() can hold the table
  // still (a reader-writer lock cannot be released in a forked child).
  std::mutex changeMutex_;
  std::shared_ptr<Trace> process_;
  std::map<PlwrHandle, std::shared_ptr<Trace>> instances_;
  std::map<std::string, int> ringNames_;  // name -> live traces with a ring
  std::map<const Trace*, std::string> ringOwners_;
  PlwrHandle nextHandle_ = 1;
};

}  // namespace plwrt

#endif  // PLWRT_REGISTRY_H
