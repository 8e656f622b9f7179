// Frame.h - the RFC 5424 frame of a forwarded record: the encoder a
// transport sends the bytes of (octet counting over TCP, RFC 6587, or one
// message per UDP datagram). Another protocol is another encoder.
#ifndef PLWRT_FORWARD_FRAME_H
#define PLWRT_FORWARD_FRAME_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "os/Os.h"

namespace plwrt {

// RFC 5424 severity of a level: <= 0 notice (5), 1-10 err (3), 11-20
// warning (4), 21-999 info (6), >= 1000 debug (7).
int severityOf(int level);

// One record as a frame shows it.
struct FrameRecord {
  os::Civil local;          // local calendar time of the stamp
  std::int32_t micros = 0;  // 0..999999
  int offsetMinutes = 0;    // local time minus UTC
  std::uint64_t pid = 0;
  std::uint64_t tid = 0;
  int level = 0;
  std::uint64_t sequence = 0;  // from 1
  const char* text = "";
  std::size_t textLength = 0;
};

// Builds the frames of one trace; what is the same in every frame is built
// once.
class FrameEncoder {
 public:
  FrameEncoder(const std::string& traceName, const std::string& hostName, const std::string& sdid,
               int facility);
  // Appends "LEN SP SYSLOG-MSG" (octet counting) to `out`; `scratch` is
  // working space kept between calls. With `counted` false only the
  // SYSLOG-MSG is appended (one datagram).
  void append(const FrameRecord& record, std::string& scratch, std::string& out,
              bool counted = true) const;
  // The bytes of the frame of a record with these fields, or a few more
  // (the sequence number is counted with 10 digits, the PRI with 3): what a
  // record counts against the queue's bound.
  std::size_t frameBytes(std::uint64_t pid, std::uint64_t tid, int level,
                         std::size_t textLength) const;

 private:
  int facility_;
  std::string hostApp_;  // " HOSTNAME APP-NAME "
  std::string sdHead_;   // " - [SDID name=\"...\" tid=\""
  std::string sdTail_;   // "\"][origin software=...] "
  std::size_t fixed_;    // the bytes of the parts every frame has
};

// The sign, hours and minutes of a UTC offset ("+01:00"), as a frame writes it.
std::string formatOffset(int offsetMinutes);
// Local time minus UTC at `seconds`, in minutes.
int utcOffsetMinutes(std::int64_t seconds, const os::Civil& local);

}  // namespace plwrt

#endif  // PLWRT_FORWARD_FRAME_H
