// OxaMtLockable.h - a lock and its scoped locker, from oxa60.
#ifndef OXA_MT_LOCKABLE_H
#define OXA_MT_LOCKABLE_H

#include "oxa60Api.h"

// A non-recursive mutual-exclusion lock. It is locked and unlocked only
// through OxaMtLocker. The storage is opaque so that the layout is the same
// whatever lock the platform provides.
class OXA60_API OxaMtLockable {
 public:
  OxaMtLockable();
  ~OxaMtLockable();

  OxaMtLockable(const OxaMtLockable&) = delete;
  OxaMtLockable& operator=(const OxaMtLockable&) = delete;

 private:
  friend class OxaMtLocker;
  void lock();
  void unlock();

  alignas(8) unsigned char storage_[64];
};

// Holds `lockable` from construction to destruction, waiting while another
// locker holds it. Use it as a local of one block.
class OXA60_API OxaMtLocker {
 public:
  explicit OxaMtLocker(OxaMtLockable* lockable);
  ~OxaMtLocker();

  OxaMtLocker(const OxaMtLocker&) = delete;
  OxaMtLocker& operator=(const OxaMtLocker&) = delete;

 private:
  OxaMtLockable* lockable_;
};

#endif  // OXA_MT_LOCKABLE_H
