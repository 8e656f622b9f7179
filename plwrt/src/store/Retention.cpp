// Retention.cpp - deleting a trace's old files by itself, as the environment
// asks.
#include "store/Retention.h"

#include <map>
#include <mutex>
#include <new>

#include "env/Environment.h"
#include "store/Clear.h"
#include "plwrtValues.h"

namespace plwrt {

namespace {

// Read on first use, once per process (a forked child keeps its parent's).
const RetentionSettings& retentionSettings() {
  static const RetentionSettings read = readRetentionSettings();
  return read;
}

// The live traces of this process by folder and name. Kept here, under a
// lock of its own that is never held while another is taken, because
// retention runs where the registry's lock may be held or waited for (at a
// trace's close, in the writer thread). Both live in static storage and are
// never destroyed: the exit flush applies retention after the static objects
// made after the runtime's own are gone, and a map made on first use would be
// one of them. Once the last trace closes the map holds no heap memory, so
// unloading the runtime leaves nothing behind.
struct LiveTraces {
  std::mutex mutex;
  std::map<std::string, int> traces;
};
LiveTraces& liveState() {
  alignas(LiveTraces) static unsigned char storage[sizeof(LiveTraces)];
  static LiveTraces* live = new (storage) LiveTraces();
  return *live;
}

std::string liveKey(const std::string& folder, const std::string& traceName) {
  std::string key = folder;
  while (!key.empty() && (key.back() == '/' || key.back() == '\\')) key.pop_back();
  return key + '\n' + traceName;
}

// True when the process has another live trace of that name and folder.
bool siblingLive(const std::string& folder, const std::string& traceName) {
  LiveTraces& live = liveState();
  std::lock_guard<std::mutex> lock(live.mutex);
  const auto it = live.traces.find(liveKey(folder, traceName));
  return it != live.traces.end() && it->second > 1;
}

}  // namespace

std::string retentionTraceOpened(const std::string& folder, const std::string& traceName) {
  std::string key = liveKey(folder, traceName);
  LiveTraces& live = liveState();
  std::lock_guard<std::mutex> lock(live.mutex);
  ++live.traces[key];
  return key;
}

void retentionTraceClosed(const std::string& key) noexcept {
  LiveTraces& live = liveState();
  std::lock_guard<std::mutex> lock(live.mutex);
  const auto it = live.traces.find(key);
  if (it != live.traces.end() && --it->second <= 0) live.traces.erase(it);
}

void applyRetention(const std::string& folder, const std::string& traceName) noexcept {
  try {
    const RetentionSettings& s = retentionSettings();
    if (s.keep == 0 && s.days == 0) return;
    const OwnFiles own = siblingLive(folder, traceName) ? OwnFiles::keepAll : OwnFiles::newestOnly;
    // Failures (a folder that cannot be read, a file that cannot be deleted)
    // leave the files for the next run; the trace goes on either way.
    if (s.days != 0) clearTraceFiles(folder, traceName, PLWR_CLEAR_BY_AGE, s.days, own);
    if (s.keep != 0) clearTraceFiles(folder, traceName, PLWR_CLEAR_KEEP_NEWEST, s.keep, own);
  } catch (...) {
    // Out of memory: the files stay until the next run.
  }
}

}  // namespace plwrt
