// A program as a user of the library writes it: it includes the installed
// headers, links the libraries and writes records through both formatters on
// the real trace runtime.
//
// Usage: consumer FOLDER. The process-wide trace "consumer" and the instance
// trace "consumer_audit" are written into FOLDER. Prints the version texts
// and the sum of three constants used as objects (constants.cpp).
#include <oxaplw/OxaPLWScope.h>
#include <oxaplw/OxaPLWTraceFormatter.h>
#include <oxaplw/OxaPLWTraceFormatter2.h>
#include <oxaplw/OxaPLWVersionInfo.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

// constants.cpp, built at -O0: 20 + 20 + 30 for a small argc.
int constantsUsedAsObjects(int argc);

namespace {

void submit(OxaCoTraceFormatter& trace, OxaCoTraceFormatter& audit) {
  OxaPLWScope traced(trace, "Consumer", "submit");
  trace.arg("quantity", 3L);
  audit.mark("order accepted");
  throw std::runtime_error("price missing");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  OxaPLWTraceFormatter trace(0, 0, "consumer", folder);
  OxaPLWTraceFormatter2 audit(0, 0, "consumer_audit", folder);
  // Exact values, through the formatter's own class.
  trace.arg("price", 19.99);
  trace.arg("bytes", std::uint64_t{1} << 40);
  try {
    submit(trace, audit);
  } catch (const std::exception& e) {
    trace.exception(OxaCoTraceFormatter::USERLIB, e.what());
  }
  trace.flush();
  audit.flush();
  std::printf("version %s\nfile version %s\nconstants %d\n", OxaPLWVersionInfo::cs_oxaplwVersion(),
              OxaPLWVersionInfo::cs_oxaplwFileVersion(), constantsUsedAsObjects(argc));
  return 0;
}
