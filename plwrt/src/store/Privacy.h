// Privacy.h - what every trace does as it opens so that it stays private on
// a machine shared with other users: the mode of its files, taken from
// PLWRT_FILE_MODE, and the removal of the user's rings of dead processes.
#ifndef PLWRT_PRIVACY_H
#define PLWRT_PRIVACY_H

#include <string>

namespace plwrt {

constexpr unsigned kDefaultFileMode = 0640;

// The mode `text` gives: 1 to 4 octal digits up to 0777. False for anything
// else.
bool parseFileMode(const char* text, unsigned& mode);

// Reads PLWRT_FILE_MODE into os::traceFileMode() (unset or empty: 0640; a
// bad value keeps 0640 and says so on stderr, once per value), then removes
// the calling user's rings of processes that have ended (one scan).
void prepareTraceOpen();

}  // namespace plwrt

#endif  // PLWRT_PRIVACY_H
