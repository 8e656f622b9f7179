// Retention.h - deleting a trace's old files by itself, as the environment
// asks:
//   PLWRT_KEEP=N       keep at most N files of a trace name in its folder
//                      (1 to 1000000), across processes; live files count
//                      and are never deleted;
//   PLWRT_KEEP_DAYS=D  delete the trace's files last modified more than D
//                      days ago (1 to 100000).
// Both are read once per process; a bad value is ignored, with one
// "plwrt: " line on stderr naming the variable.
#ifndef PLWRT_RETENTION_H
#define PLWRT_RETENTION_H

#include <string>

namespace plwrt {

class Trace;

// Applies both settings to the files of trace `traceName` in `folder`
// through the clearing code (Clear.h): never a foreign file, never a live
// file, never through a link. Called when `caller` has just opened a file:
// at its start and at each rotation, also under its lock, for it asks no
// trace for its file. The calling process's own files are told live by the
// newest-sequence rule, which is exact while `caller` is the process's only
// trace of that name in that folder; while there is another, they are all
// kept. Does nothing when neither variable is set; never fails and never
// throws.
void applyRetention(const std::string& folder, const std::string& traceName,
                    const Trace* caller) noexcept;

}  // namespace plwrt

#endif  // PLWRT_RETENTION_H
