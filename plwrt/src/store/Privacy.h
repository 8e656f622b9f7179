// Privacy.h - what every trace does as it opens so that it stays private on
// a machine shared with other users: the mode of its files, taken from
// PLWRT_FILE_MODE, and the removal of the user's rings of dead processes.
#ifndef PLWRT_PRIVACY_H
#define PLWRT_PRIVACY_H

namespace plwrt {

// Sets os::traceFileMode() from PLWRT_FILE_MODE (Environment.h), then removes
// the calling user's rings of processes that have ended (one scan).
void prepareTraceOpen();

}  // namespace plwrt

#endif  // PLWRT_PRIVACY_H
