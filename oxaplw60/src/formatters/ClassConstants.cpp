// ClassConstants.cpp - the one definition of each class constant.
//
// The headers give every constant its value, so that it stays a constant
// expression for users (array bounds, case labels, static_assert). A program
// that takes a constant's address or binds it to a reference, such as
// std::max(argc, OxaPLWTraceFormatter::TL_WARN) at -O0, needs an object: these
// definitions are that object, exported with the class, so such a program
// links against the shared library and the DLL alike.
#include "OxaPLWTraceFormatter.h"
#include "OxaPLWTraceFormatter2.h"

// The TL_, TT_ and ST_ families, members of both formatter classes.
#define OXAPLW_DEFINE_LEVEL_CONSTANTS(Formatter) \
  const int Formatter::TL_ALL;                   \
  const int Formatter::TL_WARN;                  \
  const int Formatter::TL_ERROR;                 \
  const int Formatter::TL_EXCEPTION;             \
  const int Formatter::TL_NON;                   \
  const int Formatter::TT_NON;                   \
  const int Formatter::TT_UNDER_WARN;            \
  const int Formatter::TT_UNDER_ERROR;           \
  const int Formatter::TT_UNDER_EXCEPTION;       \
  const int Formatter::TT_ALL;                   \
  const int Formatter::ST_ALL;                   \
  const int Formatter::ST_WARN;                  \
  const int Formatter::ST_ERROR;                 \
  const int Formatter::ST_EXCEPTION;             \
  const int Formatter::ST_NON;

OXAPLW_DEFINE_LEVEL_CONSTANTS(OxaPLWTraceFormatter)
OXAPLW_DEFINE_LEVEL_CONSTANTS(OxaPLWTraceFormatter2)

#undef OXAPLW_DEFINE_LEVEL_CONSTANTS

const int OxaPLWTraceFormatter::INIT_ALWAYS;
const int OxaPLWTraceFormatter::INIT_ATONCE;
