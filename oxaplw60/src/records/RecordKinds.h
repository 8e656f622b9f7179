// RecordKinds.h - the ten record kinds, their labels and the group labels.
#ifndef OXAPLW_RECORDS_RECORD_KINDS_H
#define OXAPLW_RECORDS_RECORD_KINDS_H

#include <cstddef>

namespace oxaplw {

// Kind numbers index g_recordLabels; the order is fixed.
enum RecordKind : int {
  kEnter = 0,
  kExit = 1,
  kArg = 2,
  kCall = 3,
  kReturn = 4,
  kMsg = 5,
  kTime = 6,
  kError = 7,
  kWarning = 8,
  kException = 9,
};

constexpr int kRecordKindCount = 10;
constexpr int kExceptionGroupCount = 3;

}  // namespace oxaplw

// "enter", "exit", "arg", "call", "return", "msg", "time", "error", "warning",
// "exception", in kind order. Every record but time starts with its kind's
// label ("arg" for all three forms of arg); "time" stands in no record, as a
// time record is the caller's text alone, and is kept so that the table has
// one label per kind.
extern const char* const g_recordLabels[oxaplw::kRecordKindCount];
// "stdlib", "oxalib", "userlib", indexed by OxaCoTraceFormatter::exceptionGroup.
extern const char* const g_exceptionGroupLabels[oxaplw::kExceptionGroupCount];

namespace oxaplw {

// A label with its length, so that the hot path never measures constants; the
// lengths are computed from the texts at compile time.
struct Label {
  const char* text;
  std::size_t length;
};

// The label of `kind`, which must be a valid kind.
Label recordLabel(RecordKind kind) noexcept;
// The label of exception group `group`; "unknown" for any value outside 0..2.
Label exceptionGroupLabel(int group) noexcept;

}  // namespace oxaplw

#endif  // OXAPLW_RECORDS_RECORD_KINDS_H
