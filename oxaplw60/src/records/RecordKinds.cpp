// RecordKinds.cpp - label tables and the two level-table types.
#include "RecordKinds.h"

#include "OxaPLWTraceFormatter.h"
#include "OxaPLWTraceFormatter2.h"

// Constant expressions, so that the label lengths below are computed from the
// texts themselves at compile time.
constexpr const char* const g_recordLabels[oxaplw::kRecordKindCount] = {
    "enter", "exit", "arg", "call", "return", "msg", "time", "error", "warning", "exception",
};

constexpr const char* const g_exceptionGroupLabels[oxaplw::kExceptionGroupCount] = {
    "stdlib",
    "oxalib",
    "userlib",
};

namespace oxaplw {
namespace {

constexpr std::size_t lengthOf(const char* text) {
  std::size_t n = 0;
  while (text[n] != '\0') ++n;
  return n;
}

template <std::size_t N>
struct Lengths {
  std::size_t of[N];
};

template <std::size_t N>
constexpr Lengths<N> lengthsOf(const char* const (&texts)[N]) {
  Lengths<N> lengths{};
  for (std::size_t i = 0; i < N; ++i) lengths.of[i] = lengthOf(texts[i]);
  return lengths;
}

constexpr Lengths<kRecordKindCount> kRecordLabelLengths = lengthsOf(g_recordLabels);
constexpr Lengths<kExceptionGroupCount> kGroupLabelLengths = lengthsOf(g_exceptionGroupLabels);
constexpr char kUnknownGroup[] = "unknown";

}  // namespace

Label recordLabel(RecordKind kind) noexcept {
  return Label{g_recordLabels[kind], kRecordLabelLengths.of[kind]};
}

Label exceptionGroupLabel(int group) noexcept {
  // The enumeration is passed by value and may hold anything; never index the
  // table with a value it has no entry for.
  if (group < 0 || group >= kExceptionGroupCount)
    return Label{kUnknownGroup, lengthOf(kUnknownGroup)};
  return Label{g_exceptionGroupLabels[group], kGroupLabelLengths.of[group]};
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
