// RecordKinds.cpp - label tables and the two level-table types.
#include "RecordKinds.h"

#include "OxaPLWTraceFormatter.h"
#include "OxaPLWTraceFormatter2.h"

const char* const g_recordLabels[oxaplw::kRecordKindCount] = {
    "enter", "exit", "arg", "call", "return", "msg", "time", "error", "warning", "exception",
};

const char* const g_exceptionGroupLabels[oxaplw::kExceptionGroupCount] = {
    "stdlib",
    "oxalib",
    "userlib",
};

namespace oxaplw {
namespace {

constexpr std::size_t kRecordLabelLengths[kRecordKindCount] = {5, 4, 3, 4, 6, 3, 4, 5, 7, 9};
constexpr std::size_t kGroupLabelLengths[kExceptionGroupCount] = {6, 6, 7};

}  // namespace

Label recordLabel(RecordKind kind) noexcept {
  return Label{g_recordLabels[kind], kRecordLabelLengths[kind]};
}

Label exceptionGroupLabel(int group) noexcept {
  // The enumeration is passed by value and may hold anything; never index the
  // table with a value it has no entry for.
  if (group < 0 || group >= kExceptionGroupCount) return Label{"unknown", 7};
  return Label{g_exceptionGroupLabels[group], kGroupLabelLengths[group]};
}

}  // namespace oxaplw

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

OXAPLW_DEFINE_LEVEL_TABLE(OxaPLWThreshold, OxaPLWTraceFormatter)
OXAPLW_DEFINE_LEVEL_TABLE(OxaPLWThreshold2, OxaPLWTraceFormatter2)

#undef OXAPLW_DEFINE_LEVEL_TABLE
