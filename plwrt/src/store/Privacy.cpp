// Privacy.cpp - file modes from PLWRT_FILE_MODE, the ring scope from
// PLWRT_RING_SCOPE, and stale ring removal.
#include "store/Privacy.h"

#include "env/Environment.h"
#include "os/Os.h"

namespace plwrt {

void prepareTraceOpen() {
  const unsigned mode = fileModeSetting();
  os::setTraceFileMode(mode);
  os::setRingScope(ringScopeSetting());
  // Every dead ring of the user in the scope, whichever process made it and
  // whatever trace it held: not only this program's own.
  os::removeDeadShared(nullptr);
}

}  // namespace plwrt
