// Reporter.cpp - rate-limited "plwrt: " lines on stderr.
#include "env/Reporter.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>

#include "env/Environment.h"
#include "os/Os.h"

namespace plwrt {

namespace {

// The last line of each key, by hash: a fixed table, so that reporting
// allocates nothing beyond the line itself.
constexpr int kRemembered = 64;
struct Remembered {
  std::atomic<std::size_t> key{0};
  std::atomic<std::int64_t> second{0};
};
Remembered g_remembered[kRemembered];

// True when a line of `key` was written less than a minute ago; else notes
// one now.
bool recentlySaid(std::size_t key) {
  key |= 1;
  const std::int64_t now = os::now().seconds;
  Remembered& slot = g_remembered[key % kRemembered];
  if (slot.key.load(std::memory_order_relaxed) == key &&
      now - slot.second.load(std::memory_order_relaxed) < 60)
    return true;
  slot.key.store(key, std::memory_order_relaxed);
  slot.second.store(now, std::memory_order_relaxed);
  return false;
}

void write(const std::string& text) {
  try {
    const std::string line = "plwrt: " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  } catch (...) {
    // Out of memory: the code the call returns still tells.
  }
}

}  // namespace

void report(const std::string& traceName, const char* cause, const std::string& message) {
  if (quiet()) return;
  const std::hash<std::string> hash;
  if (recentlySaid(hash(traceName) * 31 + hash(cause))) return;
  try {
    write("trace " + traceName + ": " + message);
  } catch (...) {
  }
}

void reportLine(const std::string& text) {
  if (quiet()) return;
  if (recentlySaid(std::hash<std::string>()(text) * 17 + 1)) return;
  write(text);
}

}  // namespace plwrt
