// Names.h - trace names and the names of trace files.
//
// A trace file is named
//     <trace name>_<YYYYMMDD>-<HHMMSS>_<pid>_<sequence>.log
// with the trace's local start time, the writer's process id in decimal
// (no leading zeros) and a sequence number of at least six digits, the
// first file being 000001. The name is read from the right: the last three
// '_'-separated fields must have exactly that shape, and what precedes them
// must equal the trace name. So trace "a" never claims the files of "a_b".
#ifndef PLWRT_NAMES_H
#define PLWRT_NAMES_H

#include <cstdint>
#include <string>

#include "format/Civil.h"

namespace plwrt {

// True for 1 to 64 characters of [A-Za-z0-9._-], except "." and "..".
bool validTraceName(const char* name);

// The file name of sequence `sequence` of trace `traceName` started at
// `start` (local time) by process `pid`.
std::string traceFileName(const std::string& traceName, const Civil& start, std::uint64_t pid,
                          std::uint32_t sequence);
// The longest such name, with its terminating NUL.
constexpr std::size_t kTraceFileNameBytes = 64 + 16 + 2 + 20 + 1 + 10 + 4 + 1;
// The same into `out` (kTraceFileNameBytes), allocating nothing and calling
// no C library function: the crash handler's rotation names files with it.
void traceFileNameInto(char* out, const std::string& traceName, const Civil& start,
                       std::uint64_t pid, std::uint32_t sequence);

// The fields of a trace file's name.
struct TraceFileName {
  std::string traceName;  // what precedes the three fields; may be empty
  std::string start;      // "YYYYMMDD-HHMMSS"
  std::uint64_t pid = 0;
  std::uint64_t sequence = 0;  // UINT64_MAX for one too long for 64 bits
};

// True when `fileName` (no folder) has the pattern above; its fields into
// `out`. The one reader of trace file names.
bool parseTraceFileName(const std::string& fileName, TraceFileName& out);

// True when `fileName` is, by the pattern above, a file of trace `traceName`.
bool isTraceFile(const std::string& traceName, const std::string& fileName);

}  // namespace plwrt

#endif  // PLWRT_NAMES_H
