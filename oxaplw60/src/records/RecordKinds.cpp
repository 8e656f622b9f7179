// RecordKinds.cpp - the two level-table types (the label tables are in
// RecordKinds.h).
#include "RecordKinds.h"

#include "OxaPLWTraceFormatter.h"
#include "OxaPLWTraceFormatter2.h"

// The level tables. Both default constructors read their own class's TL_
// constants; the values are equal, so both tables start out the same.
#define OXAPLW_DEFINE_LEVEL_TABLE(Table, Formatter)                                      \
  Table::Table()                                                                         \
      : enterLevel(Formatter::TL_ALL),                                                   \
        exitLevel(Formatter::TL_ALL),                                                    \
        argLevel(Formatter::TL_ALL),                                                     \
        callLevel(Formatter::TL_ALL),                                                    \
        returnedLevel(Formatter::TL_ALL),                                                \
        markLevel(Formatter::TL_EXCEPTION),                                              \
        timeLevel(Formatter::TL_ALL),                                                    \
        errorLevel(Formatter::TL_ERROR),                                                 \
        warnLevel(Formatter::TL_WARN),                                                   \
        exceptionLevel(Formatter::TL_EXCEPTION) {}                                       \
  Table::Table(int enter, int exit, int arg, int call, int returned, int mark, int time, \
               int error, int warn, int exception)                                       \
      : enterLevel(enter),                                                               \
        exitLevel(exit),                                                                 \
        argLevel(arg),                                                                   \
        callLevel(call),                                                                 \
        returnedLevel(returned),                                                         \
        markLevel(mark),                                                                 \
        timeLevel(time),                                                                 \
        errorLevel(error),                                                               \
        warnLevel(warn),                                                                 \
        exceptionLevel(exception) {}                                                     \
  Table::Table(const Table& other) = default;                                            \
  Table& Table::operator=(const Table& other) = default;                                 \
  Table::~Table() = default;

// The ten-argument constructor takes nothing but ints, so two swapped arguments still compile. The
// order is enter, exit, arg, call, returned, mark, time, error, warn, exception: passing 1 to 10
// gives callLevel 4 and markLevel 6. RecordOperations hands these values to the sink as each
// record's level, so with the defaults mark goes out at TL_EXCEPTION, like an exception, while
// enter goes out at TL_ALL. The copy operations and the destructor are defaulted here, outside the
// class, which makes them ordinary functions of this library instead of inline code in its users.
// A new level needs its place in both constructors.
OXAPLW_DEFINE_LEVEL_TABLE(OxaPLWThreshold, OxaPLWTraceFormatter)
OXAPLW_DEFINE_LEVEL_TABLE(OxaPLWThreshold2, OxaPLWTraceFormatter2)

#undef OXAPLW_DEFINE_LEVEL_TABLE
