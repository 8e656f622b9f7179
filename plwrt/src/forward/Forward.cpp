// Forward.cpp - the forwarder as a trace uses it: PLWR_SetForward's spec
// or PLWRT_FORWARD, making a forwarder for a trace, and the fork handlers
// of all of them. The spec's parser is in Spec.cpp, the frame encoder in
// Frame.cpp, the queue and its sender in Queue.cpp.
#include "forward/Forward.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "env/Environment.h"
#include "env/Reporter.h"

namespace plwrt {

namespace {

// The static state of this file is trivially destructible and allocates
// nothing: it stays valid while the exit handlers drain, and unloading the
// runtime leaves nothing behind.
static_assert(std::is_trivially_destructible<SpinLock>::value,
              "the runtime's static locks must outlive the exit handlers");

// PLWR_SetForward's setting (constant-initialized, like the list below).
constexpr std::size_t kSpecChars = 2048;  // the longest spec kept, with its NUL
struct Setting {
  SpinLock mutex;
  bool set = false;
  char spec[kSpecChars] = {};
};
Setting g_setting;

}  // namespace

// Every live forwarder, linked through the forwarders, for the fork handlers.
struct Forwarder::Live {
  SpinLock mutex;
  Forwarder* first = nullptr;
};
Forwarder::Live Forwarder::live_;

void Forwarder::forkPrepare() {
  live_.mutex.lock();
  for (Forwarder* f = live_.first; f; f = f->liveNext_) f->lockForFork();
}
void Forwarder::forkParent() {
  for (Forwarder* f = live_.first; f; f = f->liveNext_) f->unlockAfterFork(os::ForkSide::parent);
  live_.mutex.unlock();
}
void Forwarder::forkChild() {
  for (Forwarder* f = live_.first; f; f = f->liveNext_) f->unlockAfterFork(os::ForkSide::child);
  live_.mutex.unlock();
}

namespace {
// Registered when the runtime is loaded, before the registry registers its
// own handlers on its first use: prepare handlers run in the reverse order,
// so the registry's lock (held while a trace and its forwarder are made) is
// always taken before the forwarders' list, in fork() as in PLWR_Initialize.
const bool g_forkHandlers =
    (os::onFork(&Forwarder::forkPrepare, &Forwarder::forkParent, &Forwarder::forkChild), true);

}  // namespace

Result setForward(const char* spec) {
  if (spec && *spec) {
    ForwardSpec parsed;
    std::string why;
    if (!parseForwardSpec(spec, parsed, why)) {
      reportLine(std::string("forwarding spec \"") + spec + "\" refused: " + why);
      return PLWR_E_BAD_ARGUMENT;
    }
  }
  const std::size_t length = spec ? std::strlen(spec) : 0;
  if (length >= kSpecChars) {
    reportLine("forwarding spec refused: longer than " + std::to_string(kSpecChars - 1) +
               " characters");
    return PLWR_E_BAD_ARGUMENT;
  }
  std::lock_guard<SpinLock> lock(g_setting.mutex);
  g_setting.set = spec != nullptr;
  std::memcpy(g_setting.spec, spec ? spec : "", length + 1);
  return kOk;
}

std::unique_ptr<Forwarder> Forwarder::fromSettings(const std::string& traceName, Note note) {
  std::string text;
  {
    std::lock_guard<SpinLock> lock(g_setting.mutex);
    if (g_setting.set) {
      text = g_setting.spec;
    } else {
      text = forwardSetting();
    }
  }
  if (text.empty()) return nullptr;
  ForwardSpec spec;
  std::string why;
  if (!parseForwardSpec(text, spec, why)) {
    reportBadValue("PLWRT_FORWARD", text.c_str(), why + "; no trace is forwarded");
    return nullptr;
  }
  if (!os::socketsReady()) {
    reportLine("no sockets: trace \"" + traceName + "\" is not forwarded");
    return nullptr;
  }
  // Forwarding that cannot start (no memory, no thread) leaves the trace
  // working without it.
  try {
    return std::unique_ptr<Forwarder>(new Forwarder(spec, traceName, std::move(note)));
  } catch (...) {
    reportLine("cannot start forwarding: trace \"" + traceName + "\" is not forwarded");
    return nullptr;
  }
}

Forwarder::Forwarder(const ForwardSpec& spec, const std::string& traceName, Note note)
    : ForwardQueue(spec, traceName, std::move(note)) {
  // Listed before its sender starts, so that a fork from then on finds it.
  {
    std::lock_guard<SpinLock> lock(live_.mutex);
    liveNext_ = live_.first;
    if (liveNext_) liveNext_->livePrev_ = this;
    live_.first = this;
  }
  try {
    start();
  } catch (...) {
    unlink();
    throw;
  }
}

Forwarder::~Forwarder() {
  close();
  unlink();
}

void Forwarder::unlink() {
  std::lock_guard<SpinLock> lock(live_.mutex);
  if (livePrev_) {
    livePrev_->liveNext_ = liveNext_;
  } else {
    live_.first = liveNext_;
  }
  if (liveNext_) liveNext_->livePrev_ = livePrev_;
  liveNext_ = livePrev_ = nullptr;
}

}  // namespace plwrt
