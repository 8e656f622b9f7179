// Compiled without optimization in every consumer build: the class constants
// used as objects, as a user's debug build uses them. Taking an address and
// binding a constant to std::max's reference parameters need the library's
// exported definitions, so the consumer links only if the library exports
// the constants.
#include <oxaplw/OxaPLWTraceFormatter.h>
#include <oxaplw/OxaPLWTraceFormatter2.h>

#include <algorithm>

int constantsUsedAsObjects(int argc) {
  const int* warn = &OxaPLWTraceFormatter::TL_WARN;
  return std::max(argc, OxaPLWTraceFormatter::TL_WARN) + *warn +
         std::max(argc, OxaPLWTraceFormatter2::TT_UNDER_WARN);
}
