// Civil.h - a local calendar date and time, as trace file names and line
// prefixes write it.
#ifndef PLWRT_CIVIL_H
#define PLWRT_CIVIL_H

namespace plwrt {

struct Civil {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

}  // namespace plwrt

#endif  // PLWRT_CIVIL_H
