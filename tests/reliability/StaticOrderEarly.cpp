// A static object that constructs a process-wide formatter and traces with it
// before main runs; it is destroyed after main, with the other statics.
#include <string>

#include "OxaPLWTraceFormatter.h"
#include "StaticOrder.h"

namespace {

struct EarlyTracer {
  EarlyTracer() { formatter.mark("before main"); }
  // Touching the late tracer first constructs it before this object, so that
  // it is destroyed after this object and its formatter are gone.
  LateTracer& late = lateTracer();
  OxaPLWTraceFormatter formatter{0, 0, kEarlyTrace, late.folder};
};

EarlyTracer s_earlyTracer;

}  // namespace
