// The class constants used as objects, built at -O0 against the shared library
// (the DLL on Windows): an address taken, a constant bound to a const
// reference (std::max), each of which needs the library's exported
// definition to link. They also stay constant expressions.
#include <gtest/gtest.h>

#include <algorithm>

#include "OxaPLWTraceFormatter.h"
#include "OxaPLWTraceFormatter2.h"

namespace {

// Constant expressions, as the headers promise: an array bound, a case label
// and static_assert.
static_assert(OxaPLWTraceFormatter::TT_UNDER_WARN == 30, "a constant expression");
static_assert(OxaPLWTraceFormatter2::ST_NON == -1, "a constant expression");
using Bound = char[OxaPLWTraceFormatter::TL_WARN];
static_assert(sizeof(Bound) == 20, "an array bound");

int caseOf(int level) {
  switch (level) {
    case OxaPLWTraceFormatter::TL_ERROR:
      return 1;
    case OxaPLWTraceFormatter2::TL_WARN:
      return 2;
    default:
      return 0;
  }
}

struct Use {
  const char* name;
  const int* address;
  int expected;
};

// One row per constant, each referred to by address.
#define OXAPLW_LEVEL_CONSTANT_ROWS(F)                                                          \
  {#F "::TL_ALL", &F::TL_ALL, 1000}, {#F "::TL_WARN", &F::TL_WARN, 20},                        \
      {#F "::TL_ERROR", &F::TL_ERROR, 10}, {#F "::TL_EXCEPTION", &F::TL_EXCEPTION, 0},         \
      {#F "::TL_NON", &F::TL_NON, -1}, {#F "::TT_NON", &F::TT_NON, 1000},                      \
      {#F "::TT_UNDER_WARN", &F::TT_UNDER_WARN, 30},                                           \
      {#F "::TT_UNDER_ERROR", &F::TT_UNDER_ERROR, 20},                                         \
      {#F "::TT_UNDER_EXCEPTION", &F::TT_UNDER_EXCEPTION, 10}, {#F "::TT_ALL", &F::TT_ALL, 0}, \
      {#F "::ST_ALL", &F::ST_ALL, 1000}, {#F "::ST_WARN", &F::ST_WARN, 20},                    \
      {#F "::ST_ERROR", &F::ST_ERROR, 10}, {#F "::ST_EXCEPTION", &F::ST_EXCEPTION, 0}, {       \
#F "::ST_NON", &F::ST_NON, -1                                                              \
  }

TEST(ExportedConstants, EveryConstantHasAnAddressHoldingItsValue) {
  const Use uses[] = {
      OXAPLW_LEVEL_CONSTANT_ROWS(OxaPLWTraceFormatter),
      OXAPLW_LEVEL_CONSTANT_ROWS(OxaPLWTraceFormatter2),
      {"OxaPLWTraceFormatter::INIT_ALWAYS", &OxaPLWTraceFormatter::INIT_ALWAYS, 0},
      {"OxaPLWTraceFormatter::INIT_ATONCE", &OxaPLWTraceFormatter::INIT_ATONCE, 1},
  };
  for (const Use& use : uses) {
    SCOPED_TRACE(use.name);
    ASSERT_NE(use.address, nullptr);
    EXPECT_EQ(*use.address, use.expected);
  }
  // The two classes' constants are objects of their own.
  EXPECT_NE(&OxaPLWTraceFormatter::TL_WARN, &OxaPLWTraceFormatter2::TL_WARN);
}

TEST(ExportedConstants, BindToConstReferences) {
  int argc = 3;
  EXPECT_EQ(std::max(argc, OxaPLWTraceFormatter::TL_WARN), 20);
  EXPECT_EQ(std::max(argc, OxaPLWTraceFormatter2::TL_WARN), 20);
  EXPECT_EQ(std::min(argc, OxaPLWTraceFormatter::INIT_ATONCE), 1);
  const int& all = OxaPLWTraceFormatter2::ST_ALL;
  EXPECT_EQ(all, 1000);
}

TEST(ExportedConstants, StayConstantExpressions) {
  EXPECT_EQ(caseOf(10), 1);
  EXPECT_EQ(caseOf(20), 2);
  EXPECT_EQ(caseOf(0), 0);
}

#undef OXAPLW_LEVEL_CONSTANT_ROWS

}  // namespace
