// Privacy.cpp - file modes from PLWRT_FILE_MODE, and stale ring removal.
#include "store/Privacy.h"

#include "env/Environment.h"
#include "os/Os.h"

namespace plwrt {

void prepareTraceOpen() {
  const unsigned mode = fileModeSetting();
  os::setTraceFileMode(mode);
  os::removeDeadShared(nullptr);
}

}  // namespace plwrt
