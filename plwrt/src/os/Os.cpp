// Os.cpp - selects the platform's implementation of each seam in Os.h.
#include "os/Os.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>

#if defined(_WIN32)
#include "os/Windows/Process.inc"
#include "os/Windows/Time.inc"
#include "os/Windows/Files.inc"
#include "os/Windows/SharedMemory.inc"
#include "os/Windows/Socket.inc"
#include "os/Windows/Console.inc"
#else
#include "os/Unix/Process.inc"
#include "os/Unix/Time.inc"
#include "os/Unix/Files.inc"
#include "os/Unix/SharedMemory.inc"
#include "os/Unix/Socket.inc"
#include "os/Unix/Console.inc"
#endif

namespace plwrt {
namespace os {

namespace {
std::atomic<unsigned> g_traceFileMode{0640};
std::atomic<const char*> g_ringScope{""};
}  // namespace

void setRingScope(const char* scope) {
  g_ringScope.store(scope ? scope : "", std::memory_order_release);
}

std::string ringStem() {
  const char* scope = g_ringScope.load(std::memory_order_acquire);
  return *scope ? std::string("plwrt-") + scope : std::string("plwrt");
}

namespace {
// The open trace folders by path. A trace let go of after the table went
// (at exit or unload) keeps its folder to itself, as does one opened then.
std::atomic<bool> g_foldersGone{false};
struct SharedFolders {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<TraceFolder>> byPath;
  ~SharedFolders() { g_foldersGone.store(true, std::memory_order_release); }
};
SharedFolders& sharedFolders() {
  static SharedFolders folders;
  return folders;
}
}  // namespace

std::shared_ptr<TraceFolder> TraceFolder::openShared(const std::string& path) {
  if (g_foldersGone.load(std::memory_order_acquire)) {
    std::shared_ptr<TraceFolder> own = std::make_shared<TraceFolder>();
    return own->open(path) ? own : nullptr;
  }
  SharedFolders& shared = sharedFolders();
  std::lock_guard<std::mutex> lock(shared.mutex);
  auto it = shared.byPath.find(path);
  if (it != shared.byPath.end() && it->second->stillAtPath()) return it->second;
  std::shared_ptr<TraceFolder> folder = std::make_shared<TraceFolder>();
  if (!folder->open(path)) return nullptr;
  // One that is no longer at its path stays with the traces that hold it.
  if (it != shared.byPath.end())
    it->second = folder;
  else
    shared.byPath.emplace(path, folder);
  return folder;
}

void TraceFolder::releaseShared(std::shared_ptr<TraceFolder>& folder) {
  if (!folder) return;
  if (g_foldersGone.load(std::memory_order_acquire)) {
    folder.reset();
    return;
  }
  SharedFolders& shared = sharedFolders();
  std::lock_guard<std::mutex> lock(shared.mutex);
  // Every copy is made and dropped under the lock: the table's own is the
  // last one when its count is 1.
  const auto it = shared.byPath.find(folder->path());
  folder.reset();
  if (it != shared.byPath.end() && it->second.use_count() == 1) shared.byPath.erase(it);
}

unsigned traceFileMode() { return g_traceFileMode.load(std::memory_order_relaxed); }

void setTraceFileMode(unsigned mode) {
  g_traceFileMode.store(mode & 0777, std::memory_order_relaxed);
}

std::string ownFileProblem(OwnFileResult result, unsigned expectedMode) {
  switch (result) {
    case OwnFileResult::opened:
      return "our own file";
    case OwnFileResult::missing:
      return "missing";
    case OwnFileResult::link:
      return "a link";
    case OwnFileResult::folder:
      return "a folder";
    case OwnFileResult::notRegular:
      return "not a regular file";
    case OwnFileResult::foreignOwner:
      return "owned by another user";
    case OwnFileResult::tooWide: {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", expectedMode & 0777);
      return std::string("its mode gives more than ") + mode;
    }
    case OwnFileResult::busy:
      return "in use";
    case OwnFileResult::failed:
      break;
  }
  return "cannot be examined";
}

bool notOurs(OwnFileResult result) {
  return result != OwnFileResult::opened && result != OwnFileResult::missing &&
         result != OwnFileResult::busy;
}

unsigned traceFolderMode() {
  const unsigned mode = traceFileMode();
  // The owner keeps rwx whatever the file mode: the runtime makes its files
  // in the folders it makes.
  return mode | ((mode & 0444) >> 2) | 0700;
}

}  // namespace os
}  // namespace plwrt
