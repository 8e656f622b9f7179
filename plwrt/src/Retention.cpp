// Retention.cpp - deleting a trace's old files by itself, as the environment
// asks.
#include "Retention.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Clear.h"
#include "Registry.h"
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

// True when the process has a live trace of that name and folder other than
// `caller`. Takes the registry's lock, no trace's.
bool siblingLive(const std::string& folder, const std::string& traceName, const Trace* caller) {
  for (const std::shared_ptr<Trace>& trace : Registry::instance().all())
    if (trace.get() != caller && trace->name() == traceName && trace->folder() == folder)
      return true;
  return false;
}

}  // namespace

void applyRetention(const std::string& folder, const std::string& traceName,
                    const Trace* caller) noexcept {
  try {
    const RetentionSettings& s = retentionSettings();
    if (s.keep == 0 && s.days == 0) return;
    const OwnFiles own =
        siblingLive(folder, traceName, caller) ? OwnFiles::keepAll : OwnFiles::newestOnly;
    // Failures (a folder that cannot be read, a file that cannot be deleted)
    // leave the files for the next run; the trace goes on either way.
    if (s.days != 0) clearTraceFiles(folder, traceName, PLWR_CLEAR_BY_AGE, s.days, own);
    if (s.keep != 0) clearTraceFiles(folder, traceName, PLWR_CLEAR_KEEP_NEWEST, s.keep, own);
  } catch (...) {
    // Out of memory: the files stay until the next run.
  }
}

}  // namespace plwrt
