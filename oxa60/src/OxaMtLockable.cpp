// OxaMtLockable.cpp - the lock, on the platform's own primitive.
#include "OxaMtLockable.h"

#if defined(_WIN32)
#include "Windows/Lock.inc"
#else
#include "Unix/Lock.inc"
#endif

OxaMtLocker::OxaMtLocker(OxaMtLockable* lockable) : lockable_(lockable) { lockable_->lock(); }

OxaMtLocker::~OxaMtLocker() { lockable_->unlock(); }
