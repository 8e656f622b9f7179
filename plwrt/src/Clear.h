// Clear.h - deleting a trace's old files.
#ifndef PLWRT_CLEAR_H
#define PLWRT_CLEAR_H

#include "Errors.h"

namespace plwrt {

// `text` is a trace name, optionally preceded by the folder that holds its
// files. Mode 1 deletes the trace's files last modified more than `value`
// days ago; mode 2 keeps the `value` newest (by modification time, then
// name) and deletes the rest. Without a folder part the folder is that of a
// live trace of that name, else the current folder. Only regular files
// directly in the folder whose names match the trace's file pattern are
// deleted, never through a link, never a file a live trace is writing. A bad
// name, mode or negative value deletes nothing.
Result clearLogFiles(const char* text, int mode, long value);

}  // namespace plwrt

#endif  // PLWRT_CLEAR_H
