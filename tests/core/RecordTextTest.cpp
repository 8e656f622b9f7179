/*
 * Passes once the formatter header compiles and the test program links.
 */
#include <gtest/gtest.h>
#include "OxaPLWTraceFormatter.h"
TEST(Smoke, Builds) { SUCCEED(); }
