// The two level-table types and the class constants.
#include <gtest/gtest.h>

#include <climits>
#include <type_traits>
#include <vector>

#include "FormatterTraits.h"

namespace {

// Checks the two level-table types and the formatter constants, partly while compiling. The typed
// suites run one set of tests for both table types and another for both formatter classes, and
// tables are read through levelOf in Kind order, so the same expected vector fits either type. The
// static assertions keep the two table types from being exchanged and pin INIT_ALWAYS to the
// process-wide class; when one fails, the build stops before any test runs.
template <class T>
class LevelTableTest : public ::testing::Test {};

using Tables = ::testing::Types<OxaPLWThreshold, OxaPLWThreshold2>;
// Has to stand before the suite's TYPED_TEST blocks, which are instantiated from this type list.
TYPED_TEST_SUITE(LevelTableTest, Tables);

template <class Table>
std::vector<int> fields(const Table& t) {
  std::vector<int> out;
  // Relies on Kind having consecutive values from Enter to Exception; a kind added after Exception
  // would not be visited.
  for (int k = Enter; k <= Exception; ++k) out.push_back(levelOf(t, static_cast<Kind>(k)));
  return out;
}

TYPED_TEST(LevelTableTest, DefaultsFollowTheKindsTable) {
  // In Kind order, message and exception are 0, error 10, warning 20, and the other six 1000.
  EXPECT_EQ(fields(TypeParam()),
            (std::vector<int>{1000, 1000, 1000, 1000, 1000, 0, 1000, 10, 20, 0}));
}

TYPED_TEST(LevelTableTest, TenValueConstructorSetsFieldsInOrder) {
  EXPECT_EQ(fields(TypeParam(1, 2, 3, 4, 5, 6, 7, 8, 9, 10)),
            (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  // Nothing checks, clamps or orders the values.
  const TypeParam odd(-1, INT_MIN, INT_MAX, 1001, -1000, 0, 5000, -2, 99999, -1);
  EXPECT_EQ(fields(odd),
            (std::vector<int>{-1, INT_MIN, INT_MAX, 1001, -1000, 0, 5000, -2, 99999, -1}));
}

TYPED_TEST(LevelTableTest, CopyAndAssignmentCopyAllTenFields) {
  const TypeParam source(1, 2, 3, 4, 5, 6, 7, 8, 9, 10);
  const TypeParam copy(source);
  EXPECT_EQ(fields(copy), fields(source));
  TypeParam target;
  TypeParam& result = (target = source);
  EXPECT_EQ(&result, &target);
  EXPECT_EQ(fields(target), fields(source));
  const TypeParam& alias = target;
  // alias refers to target itself, so this is a self-assignment, and the fields must survive it.
  TypeParam& self = (target = alias);
  EXPECT_EQ(&self, &target);
  EXPECT_EQ(fields(target), fields(source));
}

TYPED_TEST(LevelTableTest, IsAPlainTableOfTenInts) {
  // Equal size leaves no room for padding, a further field or a virtual table pointer.
  static_assert(sizeof(TypeParam) == 10 * sizeof(int), "ten 32-bit fields and nothing else");
  static_assert(!std::is_polymorphic<TypeParam>::value, "no virtual operations");
  static_assert(std::is_standard_layout<TypeParam>::value, "a plain structure");
}

static_assert(!std::is_convertible<OxaPLWThreshold, OxaPLWThreshold2>::value &&
                  !std::is_convertible<OxaPLWThreshold2, OxaPLWThreshold>::value,
              "neither table type converts into the other");
// The argument list differs from the accepted one only in the table type, so the table alone makes
// construction impossible.
static_assert(!std::is_constructible<OxaPLWTraceFormatter, unsigned, unsigned, std::string,
                                     std::string, OxaPLWThreshold2>::value,
              "the process-wide formatter takes only its own table type");
static_assert(!std::is_constructible<OxaPLWTraceFormatter2, unsigned, unsigned, std::string,
                                     std::string, OxaPLWThreshold>::value,
              "the per-instance formatter takes only its own table type");

// Detects INIT_ALWAYS on a class.
template <class T, class = void>
struct HasInitAlways : std::false_type {};
// Chosen when T::INIT_ALWAYS names something; otherwise the substitution fails quietly and the
// false primary template remains.
template <class T>
struct HasInitAlways<T, std::void_t<decltype(T::INIT_ALWAYS)>> : std::true_type {};

static_assert(HasInitAlways<OxaPLWTraceFormatter>::value, "the process-wide formatter has INIT_");
static_assert(!HasInitAlways<OxaPLWTraceFormatter2>::value,
              "the per-instance formatter has no INIT_");

template <class F>
class ConstantsTest : public ::testing::Test {};
using FormatterClasses = ::testing::Types<OxaPLWTraceFormatter, OxaPLWTraceFormatter2>;
TYPED_TEST_SUITE(ConstantsTest, FormatterClasses);

// TL_ and ST_ values fall from 1000 for ALL to -1 for NON, while TT_ runs the other way, with NON
// at 1000 and ALL at 0.
TYPED_TEST(ConstantsTest, ValuesStandExactlyAsListed) {
  using F = TypeParam;
  const struct {
    const char* name;
    int value;
    int expected;
  } cases[] = {
      {"TL_ALL", F::TL_ALL, 1000},
      {"TL_WARN", F::TL_WARN, 20},
      {"TL_ERROR", F::TL_ERROR, 10},
      {"TL_EXCEPTION", F::TL_EXCEPTION, 0},
      {"TL_NON", F::TL_NON, -1},
      {"TT_NON", F::TT_NON, 1000},
      {"TT_UNDER_WARN", F::TT_UNDER_WARN, 30},
      {"TT_UNDER_ERROR", F::TT_UNDER_ERROR, 20},
      {"TT_UNDER_EXCEPTION", F::TT_UNDER_EXCEPTION, 10},
      {"TT_ALL", F::TT_ALL, 0},
      {"ST_ALL", F::ST_ALL, 1000},
      {"ST_WARN", F::ST_WARN, 20},
      {"ST_ERROR", F::ST_ERROR, 10},
      {"ST_EXCEPTION", F::ST_EXCEPTION, 0},
      {"ST_NON", F::ST_NON, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value, c.expected);
  }
}

// Kept out of the typed test because that body must compile for both classes, and the per-instance
// one has no INIT_ constants.
TEST(ConstantsTest, InitModes) {
  EXPECT_EQ(OxaPLWTraceFormatter::INIT_ALWAYS, 0);
  EXPECT_EQ(OxaPLWTraceFormatter::INIT_ATONCE, 1);
}

}  // namespace
