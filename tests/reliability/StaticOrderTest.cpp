// Static order and late calls: a static object in another file traces before
// main; another traces from its destructor after the last formatter has gone.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include "OxaPLWTraceFormatter.h"
#include "StaticOrder.h"
#include "TraceFiles.h"
#include "plwrt.h"

LateTracer::LateTracer() : folder(tracefiles::makeTempFolder("oxaplw-static-")) {}

LateTracer::~LateTracer() {
  bool ok = PLWR_PutWithId(0, 0, "after every formatter") == 0;
  int code = 0;
  ok = ok && PLWR_GetLastError(&code) != 0 && code != 0;
  if (!ok) fprintf(stderr, "a put after finalize was not refused with an error code\n");
  {
    OxaPLWTraceFormatter formatter(0, 0, kLateTrace, folder);
    formatter.mark("from a static destructor");
  }
  const std::vector<std::string> lines = tracefiles::traceLines(folder, kLateTrace);
  if (lines.size() != 1 || tracefiles::lineText(lines[0]) != "msg from a static destructor") {
    fprintf(stderr, "the late trace holds %zu lines, not the one expected\n", lines.size());
    ok = false;
  }
  tracefiles::TempFolder::removeTree(folder);
  if (!ok) _Exit(3);
}

LateTracer& lateTracer() {
  static LateTracer tracer;
  return tracer;
}

namespace {

TEST(StaticOrder, AFormatterBuiltBeforeMainTraced) {
  // The early formatter is still alive and holds the trace open; flushing
  // through a formatter of our own makes its line visible.
  OxaPLWTraceFormatter joined(0, 0, "ignored", "");
  joined.flush();
  const std::vector<std::string> lines = tracefiles::traceLines(lateTracer().folder, kEarlyTrace);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(tracefiles::lineText(lines[0]), "msg before main");
}

}  // namespace
