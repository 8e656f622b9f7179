// The exact values of arg(name, value): one table of values and the texts
// they print, through both formatter classes, with the level and delivery of
// the decimal record. The rows of the calls that compiled before the member
// template existed show that they print as they did.
#include <gtest/gtest.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "FormatterTraits.h"

namespace {

// op takes the concrete formatter class, so overload resolution sees that class's own arg members,
// the template among them.
template <class F>
struct ValueCase {
  const char* description;
  std::function<void(F&)> op;
  std::string expected;
};

// Unscoped, so it converts to an integer; the value 3 cannot be mistaken for a default zero.
enum Colour { Red = 3 };

// Each expected text is the whole record: "arg ", the name, a blank, the value. For unsigned long
// and size_t, whose width differs between platforms, the text is computed with std::to_string
// instead of spelled out.
template <class F>
std::vector<ValueCase<F>> valueCases() {
  // The lambdas that use inf and nan capture them by value, because they run after this function
  // has returned.
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Two hex digits per byte: with 8-byte pointers, 0x and sixteen f's.
  const std::string allOnes = "0x" + std::string(2 * sizeof(void*), 'f');
  // Static, so the lambdas can name both arrays without a capture and still find them alive when
  // they run.
  static const char text[] = "text";
  static char buffer[] = "mutable";
  // Some rows sit on a boundary. 2^53 - 1 prints plain and 2^53 with an exponent; 4000000000 is
  // past 2147483647, the largest 32-bit signed value; 0.1f prints 0.1, where the same value
  // widened to double would need 0.10000000149011612. The view of ab, NUL, cd is given its length
  // 5, since a bare literal would stop at the NUL.
  return {
      // Calls that compiled before: their old operation, their old text.
      {"int", [](F& f) { f.arg("n", 5); }, "arg n 5"},
      {"long", [](F& f) { f.arg("n", 5L); }, "arg n 5"},
      {"char", [](F& f) { f.arg("n", 'x'); }, "arg n 120"},
      {"bool", [](F& f) { f.arg("n", true); }, "arg n 1"},
      {"short", [](F& f) { f.arg("n", static_cast<short>(-3)); }, "arg n -3"},
      {"unsigned char", [](F& f) { f.arg("n", static_cast<unsigned char>(200)); }, "arg n 200"},
      {"enumeration", [](F& f) { f.arg("n", Red); }, "arg n 3"},
      {"string literal", [](F& f) { f.arg("s", "text"); }, "arg s \"text\""},
      {"std::string", [](F& f) { f.arg("s", std::string()); }, "arg s \"\""},
      // Floating point: the shortest text that reads back alike.
      {"pi", [](F& f) { f.arg("pi", 3.14159); }, "arg pi 3.14159"},
      {"ratio", [](F& f) { f.arg("ratio", 0.5); }, "arg ratio 0.5"},
      {"tiny", [](F& f) { f.arg("tiny", 1e-300); }, "arg tiny 1e-300"},
      {"float 0.1f", [](F& f) { f.arg("f", 0.1f); }, "arg f 0.1"},
      {"float max", [](F& f) { f.arg("f", std::numeric_limits<float>::max()); },
       "arg f 3.4028235e+38"},
      {"sum of tenths", [](F& f) { f.arg("d", 0.1 + 0.2); }, "arg d 0.30000000000000004"},
      {"double max", [](F& f) { f.arg("d", std::numeric_limits<double>::max()); },
       "arg d 1.7976931348623157e+308"},
      {"smallest subnormal", [](F& f) { f.arg("d", std::numeric_limits<double>::denorm_min()); },
       "arg d 5e-324"},
      {"negative zero", [](F& f) { f.arg("d", -0.0); }, "arg d -0"},
      {"integral double", [](F& f) { f.arg("d", 2.0); }, "arg d 2"},
      {"2^53 - 1", [](F& f) { f.arg("d", 9007199254740991.0); }, "arg d 9007199254740991"},
      {"2^53 has an exponent", [](F& f) { f.arg("d", 9007199254740992.0); },
       "arg d 9.007199254740992e+15"},
      {"large integral double", [](F& f) { f.arg("d", -123456789012345680.0); },
       "arg d -1.2345678901234568e+17"},
      {"1e21", [](F& f) { f.arg("d", 1e21); }, "arg d 1e+21"},
      {"inf", [inf](F& f) { f.arg("d", inf); }, "arg d inf"},
      {"-inf", [inf](F& f) { f.arg("d", -inf); }, "arg d -inf"},
      {"nan", [nan](F& f) { f.arg("d", nan); }, "arg d nan"},
      {"negative nan", [nan](F& f) { f.arg("d", -nan); }, "arg d nan"},
      {"float inf", [](F& f) { f.arg("f", std::numeric_limits<float>::infinity()); }, "arg f inf"},
      {"long double", [](F& f) { f.arg("ld", 0.1L); }, "arg ld 0.1"},
      {"null name", [](F& f) { f.arg(nullptr, 2.5); }, "arg (null) 2.5"},
      // Integers that long may not hold, on every platform.
      {"unsigned long long max", [](F& f) { f.arg("big", ULLONG_MAX); },
       "arg big 18446744073709551615"},
      {"long long min", [](F& f) { f.arg("big", LLONG_MIN); }, "arg big -9223372036854775808"},
      {"long long max", [](F& f) { f.arg("big", LLONG_MAX); }, "arg big 9223372036854775807"},
      {"unsigned long max", [](F& f) { f.arg("u", ULONG_MAX); },
       "arg u " + std::to_string(ULONG_MAX)},
      {"size_t max", [](F& f) { f.arg("size", SIZE_MAX); }, "arg size " + std::to_string(SIZE_MAX)},
      {"uint64_t past 2^32", [](F& f) { f.arg("ms", std::uint64_t{4294967296}); },
       "arg ms 4294967296"},
      {"int64_t min", [](F& f) { f.arg("v", INT64_MIN); }, "arg v -9223372036854775808"},
      {"unsigned past 2^31", [](F& f) { f.arg("v", 4000000000u); }, "arg v 4000000000"},
      {"unsigned long long zero", [](F& f) { f.arg("v", 0ull); }, "arg v 0"},
      {"long long small", [](F& f) { f.arg("v", -5ll); }, "arg v -5"},
      // Pointers.
      {"null pointer", [](F& f) { f.arg("p", static_cast<int*>(nullptr)); }, "arg p 0x0"},
      {"nullptr", [](F& f) { f.arg("p", nullptr); }, "arg p 0x0"},
      {"pointer", [](F& f) { f.arg("p", reinterpret_cast<void*>(std::uintptr_t{0xdeadbeef})); },
       "arg p 0xdeadbeef"},
      {"highest pointer",
       [](F& f) { f.arg("p", reinterpret_cast<const int*>(~std::uintptr_t{0})); },
       "arg p " + allOnes},
      {"pointer to volatile",
       [](F& f) { f.arg("p", reinterpret_cast<volatile double*>(std::uintptr_t{0x10})); },
       "arg p 0x10"},
      {"bytes are a pointer",
       [](F& f) { f.arg("p", reinterpret_cast<unsigned char*>(std::uintptr_t{0xAB})); },
       "arg p 0xab"},
      // Texts.
      {"const char*", [](F& f) { f.arg("s", static_cast<const char*>(text)); }, "arg s \"text\""},
      {"char*", [](F& f) { f.arg("s", buffer); }, "arg s \"mutable\""},
      {"null C string", [](F& f) { f.arg("s", static_cast<const char*>(nullptr)); },
       "arg s (null)"},
      {"string_view", [](F& f) { f.arg("user", std::string_view("bob")); }, "arg user \"bob\""},
      {"string_view is not read past its end",
       [](F& f) { f.arg("s", std::string_view("abcdef", 3)); }, "arg s \"abc\""},
      {"string_view up to its first NUL", [](F& f) { f.arg("s", std::string_view("ab\0cd", 5)); },
       "arg s \"ab\""},
      {"empty string_view", [](F& f) { f.arg("s", std::string_view()); }, "arg s \"\""},
  };
}

// T is a traits type that supplies the formatter class, its level table, a make function and the
// expected delivery call, so each test body runs once per formatter class.
template <class T>
class ArgValueTest : public ::testing::Test {
 protected:
  void SetUp() override { rec::reset(); }
  void TearDown() override { rec::reset(); }
};

using Formatters = ::testing::Types<ProcessWide, PerInstance>;
TYPED_TEST_SUITE(ArgValueTest, Formatters);

TYPED_TEST(ArgValueTest, TextsLevelAndDelivery) {
  using Formatter = typename TypeParam::Formatter;
  const auto levels = distinctLevels<typename TypeParam::Table>();
  auto formatter = TypeParam::make(levels);
  // valgrind computes long double at double's precision, so the shortest
  // text of 0.1L is another there; the valgrind leg says it runs.
  const bool valgrind = std::getenv("OXAPLW_UNDER_VALGRIND") != nullptr;
  for (const ValueCase<Formatter>& c : valueCases<Formatter>()) {
    SCOPED_TRACE(c.description);
    // Converted to std::string to compare the characters, not the two pointers.
    if (valgrind && std::string(c.description) == "long double") continue;
    // The log is not cleared between rows, so the mark separates this row's calls from the earlier
    // ones.
    const std::size_t mark = rec::callCount();
    c.op(*formatter);
    const std::vector<rec::Call> made = rec::callsSince(mark);
    // ASSERT rather than EXPECT: made[0] below needs an element. A failure leaves the whole test,
    // with the remaining rows unrun.
    ASSERT_EQ(made.size(), 1u) << "one delivery call";
    EXPECT_EQ(made[0].fn, TypeParam::kPut);
    EXPECT_EQ(made[0].text, c.expected);
    EXPECT_EQ(made[0].level, levels.argLevel);
  }
}

// Every double is written as std::to_chars writes its shortest text (the
// reference for the fewest digits), except that integral values of 2^53 and
// more take the exponent form; each text reads back as the same double. The
// values: decimals of up to seven fraction digits (the short ones the
// formatter writes without the general search, and just beyond), integers
// around 2^53, and arbitrary bit patterns.
TYPED_TEST(ArgValueTest, DoublesAreShortestAndReadBackExactly) {
  auto formatter = TypeParam::make();
  // A fixed start and unsigned arithmetic modulo 2^64 give the same sequence on every run, so a
  // failing value can be reproduced.
  std::uint64_t bits = 0x9E3779B97F4A7C15ull;
  const auto next = [&bits] {
    bits = bits * 6364136223846793005ull + 1442695040888963407ull;
    return bits;
  };
  // Literals are rounded before the formatter sees them: 9007199254740993 is 2^53 + 1, which no
  // double holds, and becomes 2^53, the first value in exponent form. The last two are the
  // smallest subnormal and the smallest normal double.
  std::vector<double> values = {9007199254740993.0,
                                9007199254740991.0,
                                -4503599627370497.5,
                                1e15,
                                123456789.0,
                                1e-6,
                                0.000123,
                                2147483647.5,
                                2147483648.5,
                                1.0 / 3.0,
                                4.9406564584124654e-324,
                                2.2250738585072014e-308};
  const double powers[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7};
  for (int i = 0; i < 4000; ++i) {
    // % binds before >>, so a number below 10^12 is shifted right by 0 to 39 bits, which spreads
    // the magnitudes down to 0 or 1. All stay below 2^53, so the cast is exact.
    const double m = static_cast<double>(next() % 1000000000000ull >> (next() % 40));
    // i % 8 sets the number of decimal places and an odd i the sign: for i = 3 and m = 123456 the
    // value is -123.456.
    values.push_back((i % 2 ? -m : m) / powers[i % 8]);
    double d;
    const std::uint64_t pattern = next();
    // memcpy reinterprets the bits without breaking the aliasing rules. Infinities and NaNs are
    // dropped; a NaN would fail the read-back comparison, being unequal even to itself.
    std::memcpy(&d, &pattern, sizeof d);
    if (std::isfinite(d)) values.push_back(d);
  }
  for (double d : values) {
    rec::reset();  // keeps the log short: one record at a time
    formatter->arg("d", d);
    // Drops the six characters of "arg d " to leave the number.
    const std::string text = rec::calls().at(0).text.substr(6);
    char reference[64];
    // Plain std::to_chars picks the shorter notation and would write 2^53 as 9007199254740992, 16
    // characters against 21 for 9.007199254740992e+15, so the scientific format is requested.
    // Doubles this large have no fraction, so magnitude alone decides.
    const bool integralBeyond = std::fabs(d) >= 9007199254740992.0;
    const auto written = integralBeyond ? std::to_chars(reference, reference + sizeof reference, d,
                                                        std::chars_format::scientific)
                                        : std::to_chars(reference, reference + sizeof reference, d);
    EXPECT_EQ(text, std::string(reference, written.ptr)) << d;
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
  }
  const std::size_t mark = rec::callCount();
  // Neither is compared as a double: each text is read back with its own type's parser, strtof or
  // strtold. The prefix of the second, "arg ld ", is seven characters.
  formatter->arg("f", 1.0f / 3.0f);
  formatter->arg("ld", 1.0L / 3.0L);
  const std::vector<rec::Call> made = rec::callsSince(mark);
  EXPECT_EQ(std::strtof(made.at(0).text.substr(6).c_str(), nullptr), 1.0f / 3.0f);
  EXPECT_EQ(std::strtold(made.at(1).text.substr(7).c_str(), nullptr), 1.0L / 3.0L);
}

}  // namespace
