// The record texts and levels of both formatters, as one typed suite: the two
// classes build the same texts and differ only in delivery and warn's label.
// Also what their constructors share: the level table is copied, and empty
// texts reach the runtime as empty texts.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "FormatterTraits.h"

namespace {

using Op = std::function<void(OxaCoTraceFormatter&)>;

// One row of the table: `op` is run on a fresh formatter, `kind` picks the level the record must
// carry, and `expected` is its whole text. `description` only labels a failure.
struct RecordCase {
  const char* description;
  Op op;
  Kind kind;
  std::string expected;
};

// Spells an expected text as byte codes, so that blanks and control characters are pinned exactly:
// 0x65 0x6E 0x74 0x65 0x72 0x20 is "enter " with its trailing blank.
std::string bytes(std::initializer_list<unsigned char> list) {
  return std::string(list.begin(), list.end());
}

// A byte needing two leading zeros, one mixing a digit with a letter, and the highest value, which
// would show a sign extension: they must read "00 1f ff ".
const unsigned char kThreeBytes[] = {0x00, 0x1F, 0xFF};
unsigned char kSeventeenBytes[17];
unsigned char kThirtyTwoBytes[32];
// The lambda fills both arrays during static initialisation, before main runs a test. The second
// array ends at 0xE0 + 31 = 0xFF, so no value wraps.
const bool kFilled = [] {
  for (int i = 0; i < 17; ++i) kSeventeenBytes[i] = static_cast<unsigned char>(i);
  for (int i = 0; i < 32; ++i) kThirtyTwoBytes[i] = static_cast<unsigned char>(0xE0 + i);
  return true;
}();

// The rows pin how nulls read. In scope and name records a null part vanishes with its own
// punctuation: exit("Order", nullptr) gives "exit Order::", while a null scope leaves "exit
// submit()". Decimal, quoted and message texts show "(null)" instead. A hex dump drops a null
// name, and null data reads "(null)" only when the size is not 0.
std::vector<RecordCase> recordCases() {
  using F = OxaCoTraceFormatter;
  // A row opens with "\r\n\t" and each byte is followed by a blank, the last one too. The
  // seventeenth byte, 0x10, therefore starts a second row.
  const std::string row0 = "\r\n\t00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f ";
  return {
      {"enter scope and name", [](F& f) { f.enter("Order", "submit"); }, Enter,
       "enter Order::submit()"},
      {"enter name alone", [](F& f) { f.enter("submit"); }, Enter, "enter submit()"},
      {"enter null name", [](F& f) { f.enter(nullptr); }, Enter,
       bytes({0x65, 0x6E, 0x74, 0x65, 0x72, 0x20})},
      {"enter null scope and name", [](F& f) { f.enter(nullptr, nullptr); }, Enter, "enter "},
      {"exit scope, null name", [](F& f) { f.exit("Order", nullptr); }, Exit, "exit Order::"},
      {"exit null scope", [](F& f) { f.exit(nullptr, "submit"); }, Exit, "exit submit()"},
      {"exit name alone", [](F& f) { f.exit("submit"); }, Exit, "exit submit()"},
      {"call scope and name", [](F& f) { f.call("Db", "open"); }, Call, "call Db::open()"},
      {"call name alone", [](F& f) { f.call("open"); }, Call, "call open()"},
      {"returned name alone", [](F& f) { f.returned("open"); }, Return, "return open()"},
      {"returned scope and name", [](F& f) { f.returned("Db", "close"); }, Return,
       "return Db::close()"},
      {"returned null name", [](F& f) { f.returned(nullptr); }, Return, "return "},
      {"decimal", [](F& f) { f.arg("count", 42L); }, Arg, "arg count 42"},
      {"decimal null name", [](F& f) { f.arg(nullptr, -7L); }, Arg, "arg (null) -7"},
      {"decimal zero", [](F& f) { f.arg("n", 0L); }, Arg, "arg n 0"},
      {"decimal LONG_MIN", [](F& f) { f.arg("v", LONG_MIN); }, Arg,
       "arg v " + std::to_string(LONG_MIN)},
      {"decimal LONG_MAX", [](F& f) { f.arg("v", LONG_MAX); }, Arg,
       "arg v " + std::to_string(LONG_MAX)},
      {"quoted", [](F& f) { f.arg("user", std::string("bob")); }, Arg,
       bytes({0x61, 0x72, 0x67, 0x20, 0x75, 0x73, 0x65, 0x72, 0x20, 0x22, 0x62, 0x6F, 0x62, 0x22})},
      {"quoted null name, empty value", [](F& f) { f.arg(nullptr, std::string()); }, Arg,
       "arg (null) \"\""},
      {"quoted value holding a NUL", [](F& f) { f.arg("s", std::string("ab\0cd", 5)); }, Arg,
       "arg s \"ab\""},
      {"quoted value starting with NUL", [](F& f) { f.arg("s", std::string("\0x", 2)); }, Arg,
       "arg s \"\""},
      {"hex three bytes", [](F& f) { f.arg("buf", kThreeBytes, 3); }, Arg,
       bytes({0x61, 0x72, 0x67, 0x20, 0x62, 0x75, 0x66, 0x20, 0x0D, 0x0A,
              0x09, 0x30, 0x30, 0x20, 0x31, 0x66, 0x20, 0x66, 0x66, 0x20})},
      {"hex null name, size 0", [](F& f) { f.arg(nullptr, nullptr, 0); }, Arg, "arg "},
      {"hex name, size 0", [](F& f) { f.arg("buf", kThreeBytes, 0); }, Arg, "arg buf "},
      {"hex seventeen bytes open a second row", [](F& f) { f.arg(nullptr, kSeventeenBytes, 17); },
       Arg, "arg " + row0 + "\r\n\t10 "},
      {"hex thirty-two bytes are two rows", [](F& f) { f.arg("b", kThirtyTwoBytes, 32); }, Arg,
       "arg b \r\n\te0 e1 e2 e3 e4 e5 e6 e7 e8 e9 ea eb ec ed ee ef "
       "\r\n\tf0 f1 f2 f3 f4 f5 f6 f7 f8 f9 fa fb fc fd fe ff "},
      {"hex null data with a size reads nothing", [](F& f) { f.arg("buf", nullptr, 4); }, Arg,
       "arg buf (null)"},
      {"hex null data and null name", [](F& f) { f.arg(nullptr, nullptr, 4); }, Arg, "arg (null)"},
      {"mark", [](F& f) { f.mark("checkpoint"); }, Msg, "msg checkpoint"},
      {"mark null", [](F& f) { f.mark(nullptr); }, Msg, "msg (null)"},
      {"mark empty is not null", [](F& f) { f.mark(""); }, Msg, "msg "},
      {"time", [](F& f) { f.time("12:00:01"); }, Time, "12:00:01"},
      {"time null", [](F& f) { f.time(nullptr); }, Time, "(null)"},
      {"error", [](F& f) { f.error("disk full"); }, Error, "error disk full"},
      {"error null", [](F& f) { f.error(nullptr); }, Error, "error (null)"},
      {"exception oxalib", [](F& f) { f.exception(F::OXALIB, "bad cast"); }, Exception,
       "exception oxalib bad cast"},
      {"exception stdlib null", [](F& f) { f.exception(F::STDLIB, nullptr); }, Exception,
       "exception stdlib (null)"},
      {"exception userlib empty", [](F& f) { f.exception(F::USERLIB, ""); }, Exception,
       "exception userlib "},
      {"exception group out of range",
       [](F& f) { f.exception(static_cast<F::exceptionGroup>(3), "x"); }, Exception,
       "exception unknown x"},
      {"exception negative group",
       [](F& f) { f.exception(static_cast<F::exceptionGroup>(-1), "x"); }, Exception,
       "exception unknown x"},
  };
}

template <class T>
class RecordTextTest : public ::testing::Test {
 protected:
  // The recorded calls are shared by all tests, and some tests count them or take the first, so
  // each must start from an empty record.
  void SetUp() override { rec::reset(); }
  void TearDown() override { rec::reset(); }

  // Runs `op` on a formatter with distinct levels and returns its one record.
  rec::Call deliverOne(const Op& op, PlwrHandle* handle = nullptr) {
    // Each kind has a level of its own here, so a record sent with another kind's level is
    // noticed.
    auto formatter = T::make(distinctLevels<typename T::Table>());
    const std::vector<rec::Call> created = rec::calls(rec::Fn::CreateInstance);
    // The newest instance is the one just made. When no instance was created, `*handle` keeps the
    // caller's value.
    if (handle && !created.empty()) *handle = created.back().handle;
    // Taken after construction, so that the opening call is not counted as a delivery. The calls
    // are read back while the formatter still lives, so its destructor adds none either.
    const std::size_t mark = rec::callCount();
    op(*formatter);
    const std::vector<rec::Call> made = rec::callsSince(mark);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(made.size(), 1u) << "each record operation makes exactly one delivery call";
    return made.empty() ? rec::Call(rec::Fn::Finalize) : made.front();
  }

  // Checks one operation completely: the function called, the text, the level of `kind`, the
  // identifier 0 and, where the put takes one, the handle.
  void expectRecord(const Op& op, Kind kind, const std::string& expected) {
    PlwrHandle handle = 0;
    const rec::Call call = deliverOne(op, &handle);
    EXPECT_EQ(call.fn, T::kPut) << call.describe();
    EXPECT_FALSE(call.textNull);
    EXPECT_EQ(call.text, expected);
    EXPECT_EQ(call.text.size(), expected.size());
    EXPECT_EQ(call.level, levelOf(distinctLevels<typename T::Table>(), kind));
    EXPECT_EQ(call.id, 0u);
    // Only this put carries a handle, which must be the one handed out when the formatter was
    // created.
    if (T::kPut == rec::Fn::PutInstanceWithId) {
      EXPECT_EQ(call.handle, handle);
    }
  }
};

using Formatters = ::testing::Types<ProcessWide, PerInstance>;
TYPED_TEST_SUITE(RecordTextTest, Formatters);

TYPED_TEST(RecordTextTest, TextsAndLevels) {
  for (const RecordCase& c : recordCases()) {
    SCOPED_TRACE(c.description);
    // `this->` is required because the fixture is a dependent base class, whose members are not
    // found by plain name.
    this->expectRecord(c.op, c.kind, c.expected);
  }
}

// warn takes warnLevel everywhere; its label is the formatter's own.
TYPED_TEST(RecordTextTest, WarnLabelAndLevel) {
  this->expectRecord([](OxaCoTraceFormatter& f) { f.warn("low memory"); }, Warning,
                     std::string(TypeParam::kWarnLabel) + " low memory");
  this->expectRecord([](OxaCoTraceFormatter& f) { f.warn(nullptr); }, Warning,
                     std::string(TypeParam::kWarnLabel) + " (null)");
}

TYPED_TEST(RecordTextTest, DecimalWidthFollowsLong) {
  PlwrHandle handle = 0;
  const rec::Call call =
      this->deliverOne([](OxaCoTraceFormatter& f) { f.arg(nullptr, LONG_MIN); }, &handle);
  // Eleven characters where long has 32 bits, twenty where it has 64.
  const std::size_t digits = sizeof(long) == 4 ? 11u : 20u;
  // "arg (null) " has 11 characters, so the whole text has 22 with a 32-bit long and 31 with a
  // 64-bit one.
  EXPECT_EQ(call.text.size(), std::string("arg (null) ").size() + digits);
}

// Comparing addresses, not contents, proves that the time text is handed on without a copy.
TYPED_TEST(RecordTextTest, TimePassesTheCallersOwnPointer) {
  const char* text = "12:00:01";
  const rec::Call call = this->deliverOne([text](OxaCoTraceFormatter& f) { f.time(text); });
  EXPECT_EQ(call.textPointer, text);
}

// 256 bytes make 16 rows: 8 characters of "arg all ", 16 times 3 for the row starts and 256 times
// 3 for the bytes, 824 in all.
TYPED_TEST(RecordTextTest, EveryByteValueIsTwoLowercaseDigitsAndABlank) {
  unsigned char all[256];
  for (int i = 0; i < 256; ++i) all[i] = static_cast<unsigned char>(i);
  std::string expected = "arg all ";
  for (int i = 0; i < 256; ++i) {
    if (i % 16 == 0) expected += "\r\n\t";
    // Two digits, a blank and the terminating NUL; `i` stays below 256, so nothing is cut off.
    char byte[4];
    std::snprintf(byte, sizeof byte, "%.2x ", i);
    expected += byte;
  }
  this->expectRecord([&all](OxaCoTraceFormatter& f) { f.arg("all", all, 256); }, Arg, expected);
}

// Texts around the 1024 boundary and far beyond it are delivered whole by
// every computed layout.
TYPED_TEST(RecordTextTest, LongTextsAreDeliveredWhole) {
  // "enter " + name + "()" is name + 8 characters: 1015 gives 1023, 1016 gives 1024.
  for (std::size_t n : {std::size_t{1015}, std::size_t{1016}, std::size_t{1017}, std::size_t{5000},
                        std::size_t{65536}}) {
    SCOPED_TRACE(n);
    const std::string big(n, 'x');
    // Points into `big`, which must outlive the operations below; they all run within this pass of
    // the loop.
    const char* p = big.c_str();
    this->expectRecord([p](OxaCoTraceFormatter& f) { f.enter(p); }, Enter, "enter " + big + "()");
    // Two names and 9 fixed characters: 1015 gives 2039, well past the boundary that the
    // single-name texts straddle.
    this->expectRecord([p](OxaCoTraceFormatter& f) { f.call(p, p); }, Call,
                       "call " + big + "::" + big + "()");
    // Only 6 fixed characters here, so 1017 gives 1023.
    this->expectRecord([p](OxaCoTraceFormatter& f) { f.error(p); }, Error, "error " + big);
    this->expectRecord([p](OxaCoTraceFormatter& f) { f.arg(p, -12L); }, Arg, "arg " + big + " -12");
    this->expectRecord([&big](OxaCoTraceFormatter& f) { f.arg("v", big); }, Arg,
                       "arg v \"" + big + "\"");
    this->expectRecord(
        [p](OxaCoTraceFormatter& f) { f.exception(OxaCoTraceFormatter::USERLIB, p); }, Exception,
        "exception userlib " + big);
  }
}

TYPED_TEST(RecordTextTest, LevelsAreCopiedOnceAtConstruction) {
  // Kept apart from `levels`, so that the changes below leave the expected values alone.
  const typename TypeParam::Table original = distinctLevels<typename TypeParam::Table>();
  typename TypeParam::Table levels = original;
  auto formatter = TypeParam::make(levels);
  levels.enterLevel = 5;
  levels.exitLevel = 5;
  formatter->enter("x");
  formatter->exit("x");
  const std::vector<rec::Call> puts = rec::calls(TypeParam::kPut);
  // Fatal, since the lines below index both records.
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].level, original.enterLevel);
  EXPECT_EQ(puts[1].level, original.exitLevel);
}

TYPED_TEST(RecordTextTest, EmptyTextsReachTheRuntimeAsEmptyTexts) {
  auto formatter = TypeParam::make("", "");
  // at() throws when no opening call was recorded, which fails the test instead of reading past
  // the end.
  const rec::Call open = rec::calls(TypeParam::kOpen).at(0);
  // Checked apart from the contents, to tell an empty text from a null pointer.
  EXPECT_FALSE(open.textNull);
  EXPECT_EQ(open.text1, "");
  EXPECT_EQ(open.text, "");
}

}  // namespace
