// Fuzz target: record operations of both formatters on arbitrary bytes.
//
// The input picks a formatter, a level table and a series of record
// operations with arbitrary texts (any byte, embedded NULs, null pointers).
// Every delivered record is compared byte for byte with a reference text built
// here with plain std::string, and its level with the table's field. Any
// difference aborts, which libFuzzer reports as a finding.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "OxaPLWTraceFormatter.h"
#include "OxaPLWTraceFormatter2.h"
#include "RecordingRuntime.h"

namespace {

struct Expected {
  int level;
  std::string text;
  const char* pointer;  // the exact pointer for time records, else null
};

[[noreturn]] void mismatch(const char* what, const Expected& expected, const rec::Call& got) {
  std::fprintf(stderr, "%s: expected level %d text [%s], got level %d text [%s]\n", what,
               expected.level, expected.text.c_str(), got.level, got.text.c_str());
  std::abort();
}

// A text argument: null, or the bytes up to the first NUL.
struct TextArg {
  bool null;
  std::string bytes;
  const char* get() const { return null ? nullptr : bytes.c_str(); }
  // The text as the record shows it when a null one reads "(null)".
  std::string orNull() const { return null ? "(null)" : std::string(bytes.c_str()); }
  std::string plain() const { return std::string(bytes.c_str()); }
};

TextArg consumeText(FuzzedDataProvider& in) {
  TextArg arg;
  arg.null = in.ConsumeIntegralInRange<int>(0, 7) == 0;
  arg.bytes = in.ConsumeRandomLengthString(2048);
  return arg;
}

std::string callText(const char* label, const TextArg* scope, const TextArg& name) {
  std::string text = std::string(label) + " ";
  if (scope && !scope->null) text += scope->plain() + "::";
  if (!name.null) text += name.plain() + "()";
  return text;
}

std::string hexText(const TextArg& name, const std::string& data) {
  static const char digits[] = "0123456789abcdef";
  std::string text = "arg ";
  if (!name.null) text += name.plain() + " ";
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i % 16 == 0) text += "\r\n\t";
    const unsigned char byte = static_cast<unsigned char>(data[i]);
    text += digits[byte >> 4];
    text += digits[byte & 15];
    text += ' ';
  }
  return text;
}

template <class Table>
Table consumeTable(FuzzedDataProvider& in) {
  int v[10];
  for (int& x : v) x = in.ConsumeIntegral<int>();
  return Table(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9]);
}

// Runs one operation on `f` and returns what it must deliver.
template <class Table>
Expected runOne(FuzzedDataProvider& in, OxaCoTraceFormatter& f, const Table& t,
                const char* warnLabel) {
  static const char* const groupLabels[] = {"stdlib", "oxalib", "userlib", "unknown"};
  const int op = in.ConsumeIntegralInRange<int>(0, 15);
  const TextArg a = consumeText(in);
  const TextArg b = consumeText(in);
  switch (op) {
    case 0:
      f.enter(a.get());
      return {t.enterLevel, callText("enter", nullptr, a), nullptr};
    case 1:
      f.enter(a.get(), b.get());
      return {t.enterLevel, callText("enter", &a, b), nullptr};
    case 2:
      f.exit(a.get());
      return {t.exitLevel, callText("exit", nullptr, a), nullptr};
    case 3:
      f.exit(a.get(), b.get());
      return {t.exitLevel, callText("exit", &a, b), nullptr};
    case 4:
      f.call(a.get());
      return {t.callLevel, callText("call", nullptr, a), nullptr};
    case 5:
      f.call(a.get(), b.get());
      return {t.callLevel, callText("call", &a, b), nullptr};
    case 6:
      f.returned(a.get());
      return {t.returnedLevel, callText("return", nullptr, a), nullptr};
    case 7:
      f.returned(a.get(), b.get());
      return {t.returnedLevel, callText("return", &a, b), nullptr};
    case 8: {
      // Raw bytes, NULs included, as a hex dump.
      f.arg(a.get(), b.bytes.data(), static_cast<unsigned int>(b.bytes.size()));
      return {t.argLevel, hexText(a, b.bytes), nullptr};
    }
    case 9: {
      // The value is written up to its first NUL.
      f.arg(a.get(), b.bytes);
      return {t.argLevel, "arg " + a.orNull() + " \"" + std::string(b.bytes.c_str()) + "\"",
              nullptr};
    }
    case 10: {
      const long value = in.ConsumeIntegral<long>();
      f.arg(a.get(), value);
      return {t.argLevel, "arg " + a.orNull() + " " + std::to_string(value), nullptr};
    }
    case 11:
      f.mark(a.get());
      return {t.markLevel, "msg " + a.orNull(), nullptr};
    case 12:
      f.time(a.get());
      return {t.timeLevel, a.orNull(), a.null ? nullptr : a.get()};
    case 13:
      f.error(a.get());
      return {t.errorLevel, "error " + a.orNull(), nullptr};
    case 14:
      f.warn(a.get());
      return {t.warnLevel, std::string(warnLabel) + " " + a.orNull(), nullptr};
    default: {
      const int group = in.ConsumeIntegralInRange<int>(0, 3);
      f.exception(static_cast<OxaCoTraceFormatter::exceptionGroup>(group), a.get());
      return {t.exceptionLevel, std::string("exception ") + groupLabels[group] + " " + a.orNull(),
              nullptr};
    }
  }
}

template <class Formatter, class Table>
void runAll(FuzzedDataProvider& in, rec::Fn putFn, const char* warnLabel) {
  const Table table = consumeTable<Table>(in);
  Formatter formatter(0, 0, "fuzz", "", table);
  for (int i = 0; i < 16 && in.remaining_bytes() > 0; ++i) {
    const std::size_t mark = rec::callCount();
    const Expected expected = runOne(in, formatter, table, warnLabel);
    const std::vector<rec::Call> calls = rec::callsSince(mark);
    if (calls.size() != 1 || calls[0].fn != putFn) {
      std::fprintf(stderr, "expected exactly one put, got %zu calls\n", calls.size());
      std::abort();
    }
    const rec::Call& got = calls[0];
    if (got.textNull) mismatch("null text", expected, got);
    if (got.level != expected.level) mismatch("level", expected, got);
    if (got.text != expected.text) mismatch("text", expected, got);
    if (got.id != 0) mismatch("identifier", expected, got);
    if (expected.pointer && got.textPointer != expected.pointer)
      mismatch("time copied", expected, got);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  rec::reset();
  if (in.ConsumeBool()) {
    runAll<OxaPLWTraceFormatter, OxaPLWThreshold>(in, rec::Fn::PutWithId, "error");
  } else {
    runAll<OxaPLWTraceFormatter2, OxaPLWThreshold2>(in, rec::Fn::PutInstanceWithId, "warning");
  }
  return 0;
}
