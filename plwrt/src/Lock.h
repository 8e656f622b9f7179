// Lock.h - the runtime's lock for short critical sections.
#ifndef PLWRT_LOCK_H
#define PLWRT_LOCK_H

#include <mutex>

namespace plwrt {

// A mutex that tries a few times before it sleeps: the runtime's critical
// sections take well under a microsecond, less than putting a thread to
// sleep and waking it. Thread safe; not recursive.
class Lock {
 public:
  void lock() {
    for (int i = 0; i < kTries; ++i)
      if (mutex_.try_lock()) return;
    mutex_.lock();
  }
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  static constexpr int kTries = 64;
  std::mutex mutex_;
};

}  // namespace plwrt

#endif  // PLWRT_LOCK_H
