// Result.h - the runtime's internal result, shared by every wing: an error
// code of plwrt.h, 0 for success.
#ifndef PLWRT_RESULT_H
#define PLWRT_RESULT_H

#include "plwrt.h"

namespace plwrt {
using Result = int;
constexpr Result kOk = 0;
// Internal only: the trace was finalized or deleted; the C interface turns it
// into PLWR_E_NOT_INITIALIZED or PLWR_E_UNKNOWN_HANDLE.
constexpr Result kClosed = -1;
}  // namespace plwrt

#endif  // PLWRT_RESULT_H
