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
//
// Both tables are defined here, as constant expressions, so that a record
// operation's label and its length are constants where the record is built:
// the label is copied with a few fixed stores and no call is made to fetch it.
inline constexpr const char* const g_recordLabels[oxaplw::kRecordKindCount] = {
    "enter", "exit", "arg", "call", "return", "msg", "time", "error", "warning", "exception",
};
// "stdlib", "oxalib", "userlib", indexed by OxaCoTraceFormatter::exceptionGroup.
inline constexpr const char* const g_exceptionGroupLabels[oxaplw::kExceptionGroupCount] = {
    "stdlib",
    "oxalib",
    "userlib",
};

namespace oxaplw {

// A label with its length, so that the hot path never measures constants; the
// lengths are computed from the texts at compile time.
struct Label {
  const char* text;
  std::size_t length;
};

namespace labels {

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

inline constexpr Lengths<kRecordKindCount> kRecordLabelLengths = lengthsOf(g_recordLabels);
inline constexpr Lengths<kExceptionGroupCount> kGroupLabelLengths =
    lengthsOf(g_exceptionGroupLabels);
inline constexpr char kUnknownGroup[] = "unknown";

}  // namespace labels

// The label of `kind`, which must be a valid kind.
constexpr Label recordLabel(RecordKind kind) noexcept {
  return Label{g_recordLabels[kind], labels::kRecordLabelLengths.of[kind]};
}

// The label of exception group `group`; "unknown" for any value outside 0..2.
constexpr Label exceptionGroupLabel(int group) noexcept {
  // The enumeration is passed by value and may hold anything; never index the
  // table with a value it has no entry for.
  if (group < 0 || group >= kExceptionGroupCount)
    return Label{labels::kUnknownGroup, sizeof(labels::kUnknownGroup) - 1};
  return Label{g_exceptionGroupLabels[group], labels::kGroupLabelLengths.of[group]};
}

}  // namespace oxaplw

#endif  // OXAPLW_RECORDS_RECORD_KINDS_H
