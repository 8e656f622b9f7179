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

// A trace of this process opened in `folder` (with or without a trailing
// separator), or closed: retention keeps count, to know when two traces
// share a name and folder. Opening returns the key that closing takes;
// closing allocates nothing.
std::string retentionTraceOpened(const std::string& folder, const std::string& traceName);
void retentionTraceClosed(const std::string& key) noexcept;

// Applies both settings to the files of trace `traceName` in `folder`
// through the clearing code (Clear.h): never a foreign file, never a live
// file, never through a link. Called at a trace's start and after its
// rotations (by the writer thread, at close and at exit), holding no trace's
// lock; it asks no trace for its file and takes no lock of the registry. The
// process's own files are told live by the newest-sequence rule, which is
// exact while one trace of the process has that name in that folder; while
// there are more, they are all kept. Does nothing when neither variable is
// set; never fails and never throws.
void applyRetention(const std::string& folder, const std::string& traceName) noexcept;

}  // namespace plwrt

#endif  // PLWRT_RETENTION_H
