// UnloadProbe.cpp - a small module that the load/unload test opens and closes.
// It links liboxaplw60 and is the only thing in the process that does, so
// closing it unloads the library.
#include <string>

#include "OxaPLWTraceFormatter.h"
#include "OxaPLWTraceFormatter2.h"
#include "plwrt.h"

// Traces through process-wide formatters (a copy among them) and one
// per-instance formatter into `folder`, as trace `name`, and destroys them
// all. Returns the runtime's result of a put made after the last process-wide
// formatter is gone, which must be a refusal (0).
extern "C" __attribute__((visibility("default"))) int oxaplw_probe_cycle(const char* folder,
                                                                         const char* name) {
  {
    OxaPLWTraceFormatter first(0, 0, name, folder);
    OxaPLWTraceFormatter copy(first);
    OxaPLWTraceFormatter2 instance(0, 0, std::string(name) + "-instance", folder);
    first.enter("Cycle", "run");
    copy.mark("copy");
    instance.mark("instance");
  }
  return PLWR_PutWithId(0, 0, "after the last formatter");
}
