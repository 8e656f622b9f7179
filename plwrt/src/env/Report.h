// Report.h - the runtime's failure lines on stderr and its settings from the
// environment.
#ifndef PLWRT_REPORT_H
#define PLWRT_REPORT_H

#include <string>

namespace plwrt {

// Writes "plwrt: trace <name>: <message>" to stderr, at most once per trace
// name and `cause` each minute; PLWRT_QUIET=1 silences every line.
void report(const std::string& traceName, const char* cause, const std::string& message);

// The PLWRT_* settings, read when the first trace opens.
struct Settings {
  int flushMs = 1000;                // PLWRT_FLUSH_MS, 10..60000
  int flushLevel = -2147483647 - 1;  // PLWRT_FLUSH_LEVEL; lowest = off
  bool flushLevelSet = false;
  bool signals = true;  // PLWRT_SIGNALS=0 turns the crash handler off
  bool quiet = false;   // PLWRT_QUIET=1
};
const Settings& settings();
// Reads the environment again (at the first trace of each start).
void readSettings();

}  // namespace plwrt

#endif  // PLWRT_REPORT_H
