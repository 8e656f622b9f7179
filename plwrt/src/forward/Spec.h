// Spec.h - a forwarding destination as PLWR_SetForward and PLWRT_FORWARD
// write it: tcp://HOST:PORT or udp://HOST:PORT, options as a query.
#ifndef PLWRT_FORWARD_SPEC_H
#define PLWRT_FORWARD_SPEC_H

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>

namespace plwrt {

// A forwarding spec: tcp://HOST:PORT or udp://HOST:PORT with the options
// threshold, queue, facility, flush_ms and sdid as a query.
struct ForwardSpec {
  bool udp = false;
  std::string host;
  std::uint16_t port = 0;
  int threshold = INT_MAX;               // records of level <= threshold go
  std::size_t queueBytes = 4096 * 1024;  // bound of the queue in frame bytes
  int facility = 1;                      // user; local0..local7 are 16..23
  std::uint32_t flushMs = 2000;          // longest drain at close and exit
  std::string sdid = "trace@32473";      // SD-ID of the trace's own element
};

// Parses `text` into `out`; false with the reason in `why` when it is not a
// valid spec (`out` is then unspecified).
bool parseForwardSpec(const std::string& text, ForwardSpec& out, std::string& why);

}  // namespace plwrt

#endif  // PLWRT_FORWARD_SPEC_H
