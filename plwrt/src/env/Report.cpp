// Report.cpp - rate-limited failure lines on stderr; PLWRT_* settings.
#include "env/Report.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "os/Os.h"

namespace plwrt {

namespace {

Settings g_settings;

// The last report of each (trace name, cause), by hash: a fixed table, so
// that reporting allocates nothing beyond the line itself.
constexpr int kRemembered = 64;
struct Remembered {
  std::atomic<std::size_t> key{0};
  std::atomic<std::int64_t> second{0};
};
Remembered g_remembered[kRemembered];

bool envNumber(const char* name, long& out) {
  const char* text = std::getenv(name);
  if (!text || !*text) return false;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != 0) return false;
  out = value;
  return true;
}

}  // namespace

const Settings& settings() { return g_settings; }

void readSettings() {
  Settings s;
  long value = 0;
  if (envNumber("PLWRT_FLUSH_MS", value) && value >= 10 && value <= 60000)
    s.flushMs = static_cast<int>(value);
  if (envNumber("PLWRT_FLUSH_LEVEL", value)) {
    s.flushLevel = static_cast<int>(value);
    s.flushLevelSet = true;
  }
  if (envNumber("PLWRT_SIGNALS", value) && value == 0) s.signals = false;
  if (envNumber("PLWRT_QUIET", value) && value == 1) s.quiet = true;
  g_settings = s;
}

void report(const std::string& traceName, const char* cause, const std::string& message) {
  if (g_settings.quiet) return;
  const std::size_t key =
      (std::hash<std::string>()(traceName) * 31 + std::hash<std::string>()(cause)) | 1;
  const std::int64_t now = os::now().seconds;
  Remembered& slot = g_remembered[key % kRemembered];
  if (slot.key.load(std::memory_order_relaxed) == key &&
      now - slot.second.load(std::memory_order_relaxed) < 60)
    return;
  slot.key.store(key, std::memory_order_relaxed);
  slot.second.store(now, std::memory_order_relaxed);
  try {
    const std::string line = "plwrt: trace " + traceName + ": " + message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  } catch (...) {
    // Out of memory: the code the call returns still tells.
  }
}

}  // namespace plwrt
