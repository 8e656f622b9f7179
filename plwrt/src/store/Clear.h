// Clear.h - deleting a trace's old files.
#ifndef PLWRT_CLEAR_H
#define PLWRT_CLEAR_H

#include <string>
#include <vector>

#include "Result.h"
#include "os/Os.h"

namespace plwrt {

// A live trace of the calling process as a clear sees it: the caller hands
// them in, so that clearing asks no trace and takes no lock of its own.
struct LiveTrace {
  std::string name;
  std::string folder;
  os::FileId file;  // the file it writes
};

// `text` is a trace name, optionally preceded by the folder that holds its
// files. Mode PLWR_CLEAR_BY_AGE (1) deletes the trace's files last modified
// more than `value` days ago (0: every file that is not live, also those
// written this second); mode PLWR_CLEAR_KEEP_NEWEST (2) keeps `value`
// files and deletes the rest (see clearTraceFiles). Without a folder part the
// folder is that of a live trace of that name, else the current folder. A
// bad name, mode or negative value deletes nothing.
Result clearLogFiles(const char* text, int mode, long value, const std::vector<LiveTrace>& live);

// How a clear tells which files of the calling process are live.
enum class OwnFiles {
  // Keeps the files handed in (those the live traces of the process write),
  // and the newest sequence of each start.
  handedIn,
  // Keeps the newest sequence of each start only: exact while one trace of
  // that name and folder is live in the process. Safe under a trace's lock.
  newestOnly,
  // Keeps every file of the process.
  keepAll,
};

// The clearing itself, for a known folder ("" = current) and a valid trace
// name; also the path of automatic retention. Only regular files directly in
// the folder whose names match the trace's file pattern are deleted, never
// through a link, and never a live file: the newest sequence of each
// (start, pid) of another process that is alive, and the calling process's
// own by `own`. Keeping N counts the live files first and fills the rest with
// the newest others (by modification time, then name).
Result clearTraceFiles(const std::string& folder, const std::string& name, int mode, long value,
                       OwnFiles own, const std::vector<os::FileId>& ownLive = {});

}  // namespace plwrt

#endif  // PLWRT_CLEAR_H
