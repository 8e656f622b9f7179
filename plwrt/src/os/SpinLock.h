// SpinLock.h - the runtime's one lock for short critical sections: a waiter
// spins on a plain load, then yields, then sleeps (a write to a slow disk
// keeps a flush waiting without burning a CPU); an unlock is a plain store. It is trivially
// destructible, so a static one outlives the exit handlers (std::mutex has a destructor on some
// platforms), and it is reset in a forked child. Thread safe; not recursive; any thread may unlock
// (the fork handlers do).
#ifndef PLWRT_SPINLOCK_H
#define PLWRT_SPINLOCK_H

#include <atomic>
#include <chrono>
#include <thread>

#include "os/Os.h"

namespace plwrt {

class SpinLock {
 public:
  void lock() {
    int round = 0;
    while (!try_lock()) {
      while (held_.load(std::memory_order_relaxed)) {
        if (++round <= 64) continue;
        if (round <= 128)
          os::yieldThread();
        else
          std::this_thread::sleep_for(std::chrono::microseconds(round < 512 ? 50 : 1000));
      }
    }
  }
  bool try_lock() { return !held_.exchange(true, std::memory_order_acquire); }
  // The crash handler's try: a bounded number of yields.
  bool try_lock_spinning(int rounds) {
    for (int i = 0; i < rounds; ++i) {
      if (try_lock()) return true;
      os::yieldThread();
    }
    return false;
  }
  void unlock() { held_.store(false, std::memory_order_release); }
  void reset() { held_.store(false, std::memory_order_relaxed); }

 private:
  std::atomic<bool> held_{false};
};

}  // namespace plwrt

#endif  // PLWRT_SPINLOCK_H
