// CycleProbe.cpp - a DLL that uses oxaplw60.dll as an application does, for
// the load-cycle test, which links none of the library itself.
#include <string>

#include "OxaPLWTraceFormatter.h"
#include "OxaPLWTraceFormatter2.h"

namespace {

// Two process-wide formatters (the second a copy) and one with a trace
// instance of its own, all writing into `folder`.
struct Formatters {
  explicit Formatters(const std::string& folder)
      : first(0, 0, "cycle", folder), copy(first), own(0, 0, "cycle-own", folder) {}

  OxaPLWTraceFormatter first;
  OxaPLWTraceFormatter copy;
  OxaPLWTraceFormatter2 own;
};

}  // namespace

// Constructs the formatters and traces through each; the result goes to
// oxaplwProbeClose. `folder` must not be null.
extern "C" __declspec(dllexport) void* oxaplwProbeOpen(const char* folder) {
  Formatters* formatters = new Formatters(folder);
  formatters->first.enter("Cycle", "open");
  formatters->copy.mark("copy");
  formatters->own.arg("value", 42L);
  return formatters;
}

// Traces once more and destroys what oxaplwProbeOpen made.
extern "C" __declspec(dllexport) void oxaplwProbeClose(void* opened) {
  Formatters* formatters = static_cast<Formatters*>(opened);
  formatters->first.exit("Cycle", "open");
  delete formatters;
}
