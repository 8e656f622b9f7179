// Reporter.cpp - rate-limited "plwrt: " lines on stderr.
#include "env/Reporter.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <cstdint>
#include <cstdio>
#include <functional>

#include "env/Variables.h"
#include "os/Os.h"
#include "os/SpinLock.h"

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

// How long a line waits for room in a stderr nobody reads: a trace's
// creation or a writer's pass is held up this long at most.
constexpr int kStderrMillis = 50;
// Lines dropped since the last one written: stderr was full.
std::atomic<std::uint64_t> g_dropped{0};

void write(const std::string& text) {
  try {
    std::string line = "plwrt: " + text + "\n";
    const std::uint64_t dropped = g_dropped.exchange(0, std::memory_order_relaxed);
    if (dropped != 0)
      line = "plwrt: " + std::to_string(dropped) + " earlier line" + (dropped == 1 ? "" : "s") +
             " not written: stderr was full\n" + line;
    // stdio's own stderr may hold bytes of the program: written first.
    std::fflush(stderr);
    if (!os::writeStderrWithin(line.data(), line.size(), kStderrMillis))
      g_dropped.fetch_add(dropped + 1, std::memory_order_relaxed);
  } catch (...) {
    // Out of memory: the code the call returns still tells.
  }
}

// The value last reported of each variable, by hash. Its lock is a spin
// lock: the table must outlive the exit handlers.
struct Reported {
  const char* variable = nullptr;
  std::uint64_t hash = 0;
};
constexpr int kVariables = 16;
Reported g_reported[kVariables];
SpinLock g_reportedLock;

// True the first time `variable` is reported with the value of hash `hash`.
bool firstReport(const char* variable, std::uint64_t hash) {
  std::lock_guard<SpinLock> lock(g_reportedLock);
  for (Reported& r : g_reported) {
    if (r.variable && std::strcmp(r.variable, variable) == 0) {
      if (r.hash == hash) return false;
      r.hash = hash;
      return true;
    }
    if (!r.variable) {
      r.variable = variable;
      r.hash = hash;
      return true;
    }
  }
  return true;
}

}  // namespace

void report(const std::string& traceName, const char* cause, const std::string& message) {
  if (quietNow()) return;
  const std::hash<std::string> hash;
  if (recentlySaid(hash(traceName) * 31 + hash(cause))) return;
  try {
    write("trace " + traceName + ": " + message);
  } catch (...) {
  }
}

void reportLine(const std::string& text) {
  if (quietNow()) return;
  if (recentlySaid(std::hash<std::string>()(text) * 17 + 1)) return;
  write(text);
}

void reportBadValue(const char* variable, const char* text, const std::string& why) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const char* p = text; *p; ++p)
    hash = (hash ^ static_cast<unsigned char>(*p)) * 1099511628211ull;
  if (!firstReport(variable, hash)) return;
  try {
    constexpr std::size_t kShown = 64;
    const std::size_t length = std::strlen(text);
    std::string shown(text, length > kShown ? kShown : length);
    for (char& c : shown)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    if (length > kShown) shown += "...";
    reportLine(std::string(variable) + "=" + shown + " ignored: " + why);
  } catch (...) {
    // Out of memory: the setting keeps its default all the same.
  }
}

}  // namespace plwrt
