// OxaCoTraceFormatter.cpp - the interface's one out-of-line member.
#include "OxaCoTraceFormatter.h"

void OxaCoTraceFormatter::flush() {}
