// Retention.cpp - deleting a trace's old files by itself, as the environment
// asks.
#include "store/Retention.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "store/Clear.h"
#include "plwrtValues.h"

namespace plwrt {

namespace {

// A variable's value as a whole number from 1 to `most`; 0 when it is unset
// or empty, and also when it is bad, after one line on stderr.
long readSetting(const char* variable, long most) {
  const char* text = std::getenv(variable);
  if (!text || *text == '\0') return 0;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno == 0 && *end == '\0' && value >= 1 && value <= most && text[0] >= '0' && text[0] <= '9')
    return value;
  const char* quiet = std::getenv("PLWRT_QUIET");
  if (!quiet || std::strcmp(quiet, "1") != 0)
    std::fprintf(stderr, "plwrt: %s=%s ignored: not a whole number from 1 to %ld\n", variable, text,
                 most);
  return 0;
}

struct RetentionSettings {
  long keep = 0;  // 0 = no limit
  long days = 0;  // 0 = no limit
};

// Read on first use, once per process (a forked child keeps its parent's).
const RetentionSettings& retentionSettings() {
  static const RetentionSettings read = [] {
    RetentionSettings s;
    s.keep = readSetting("PLWRT_KEEP", 1000000);
    s.days = readSetting("PLWRT_KEEP_DAYS", 100000);
    return s;
  }();
  return read;
}

// The live traces of this process by folder and name. Kept here, under a
// lock of its own that is never held while another is taken, because
// retention runs where the registry's lock may be held or waited for (at a
// trace's close, in the writer thread).
std::mutex g_liveMutex;
std::map<std::string, int>& liveTraces() {
  static std::map<std::string, int> live;
  return live;
}

std::string liveKey(const std::string& folder, const std::string& traceName) {
  std::string key = folder;
  while (!key.empty() && (key.back() == '/' || key.back() == '\\')) key.pop_back();
  return key + '\n' + traceName;
}

// True when the process has another live trace of that name and folder.
bool siblingLive(const std::string& folder, const std::string& traceName) {
  std::lock_guard<std::mutex> lock(g_liveMutex);
  const auto it = liveTraces().find(liveKey(folder, traceName));
  return it != liveTraces().end() && it->second > 1;
}

}  // namespace

std::string retentionTraceOpened(const std::string& folder, const std::string& traceName) {
  std::string key = liveKey(folder, traceName);
  std::lock_guard<std::mutex> lock(g_liveMutex);
  ++liveTraces()[key];
  return key;
}

void retentionTraceClosed(const std::string& key) noexcept {
  std::lock_guard<std::mutex> lock(g_liveMutex);
  const auto it = liveTraces().find(key);
  if (it != liveTraces().end() && --it->second <= 0) liveTraces().erase(it);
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
