// Privacy.h - what every trace does as it opens so that it stays private on
// a machine shared with other users: the mode of its files, taken from
// PLWRT_FILE_MODE, and the removal of the user's rings of dead processes:
// those of any program of the user, not only of this one, within the ring
// scope of PLWRT_RING_SCOPE.
#ifndef PLWRT_PRIVACY_H
#define PLWRT_PRIVACY_H

namespace plwrt {

// Sets os::traceFileMode() from PLWRT_FILE_MODE and the ring scope from
// PLWRT_RING_SCOPE (Environment.h), then removes every ring of the calling
// user in that scope whose process has ended, whichever program made it
// (one scan): a crashed program's ring goes at the next trace any program of
// the user opens.
void prepareTraceOpen();

}  // namespace plwrt

#endif  // PLWRT_PRIVACY_H
