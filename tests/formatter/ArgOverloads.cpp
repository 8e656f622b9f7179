// Compiled, never run: which arg operation each call of both formatter
// classes picks. The calls that compiled before the member template existed
// compile still, unambiguously, and leave it out (so they reach the same
// virtual operation as before); the new value types reach it by the member
// the table names; calls that did not compile and have no exact text still
// do not compile. Adding the template changed neither class's layout.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "OxaPLWTraceFormatter.h"
#include "OxaPLWTraceFormatter2.h"

namespace {

using oxaplw::ArgForm;

// Whether f.arg("n", value) compiles: neither ambiguous nor without a match.
template <class F, class T, class = void>
struct Compiles : std::false_type {};
template <class F, class T>
struct Compiles<F, T, std::void_t<decltype(std::declval<F&>().arg("n", std::declval<T>()))>>
    : std::true_type {};

// The template deduces the decayed type of the argument.
template <class T>
constexpr ArgForm formOf() {
  return oxaplw::argFormOf<std::decay_t<T>>();
}

template <class F, class T>
constexpr bool picks(ArgForm form) {
  return Compiles<F, T>::value && formOf<T>() == form;
}

enum Colour { Red };
enum class Shade { Dark };
struct Member {
  int field;
};

template <class F>
constexpr bool table() {
  // Calls of before: the three operations, as before.
  static_assert(picks<F, int>(ArgForm::None));            // arg("n", 5)
  static_assert(picks<F, long>(ArgForm::None));           // arg("n", 5L)
  static_assert(picks<F, char>(ArgForm::None));           // arg("n", 'x')
  static_assert(picks<F, bool>(ArgForm::None));           // arg("n", true)
  static_assert(picks<F, short>(ArgForm::None));          // arg("n", short)
  static_assert(picks<F, unsigned char>(ArgForm::None));  // arg("n", byte)
  static_assert(picks<F, signed char>(ArgForm::None));    // arg("n", signed char)
  static_assert(picks<F, Colour>(ArgForm::None));         // arg("n", Red)
  static_assert(picks<F, std::string>(ArgForm::None));    // arg("s", std::string())
  static_assert(picks<F, const std::string&>(ArgForm::None));
  static_assert(picks<F, decltype(NULL)>(ArgForm::None));    // arg("n", NULL)
  static_assert(picks<F, const char(&)[5]>(ArgForm::Text));  // arg("s", "text"), same text
  // Integers: by long where it holds every value, else exactly.
  constexpr bool longHoldsUnsigned = sizeof(long) > sizeof(unsigned int);
  static_assert(picks<F, unsigned int>(longHoldsUnsigned ? ArgForm::None : ArgForm::Unsigned));
  static_assert(
      picks<F, long long>(sizeof(long) == sizeof(long long) ? ArgForm::None : ArgForm::Integer));
  static_assert(picks<F, std::int64_t>(sizeof(long) == 8 ? ArgForm::None : ArgForm::Integer));
  static_assert(picks<F, unsigned long>(ArgForm::Unsigned));
  static_assert(picks<F, unsigned long long>(ArgForm::Unsigned));
  static_assert(picks<F, std::size_t>(ArgForm::Unsigned));
  static_assert(picks<F, std::uint64_t>(ArgForm::Unsigned));
  // Floating point.
  static_assert(picks<F, float>(ArgForm::Float));
  static_assert(picks<F, double>(ArgForm::Double));
  static_assert(picks<F, long double>(ArgForm::LongDouble));
  // Pointers and texts.
  static_assert(picks<F, void*>(ArgForm::Pointer));
  static_assert(picks<F, const int*>(ArgForm::Pointer));
  static_assert(picks<F, const volatile int*>(ArgForm::Pointer));
  static_assert(picks<F, unsigned char*>(ArgForm::Pointer));
  static_assert(picks<F, std::nullptr_t>(ArgForm::Pointer));
  static_assert(picks<F, int(&)[3]>(ArgForm::Pointer));
  static_assert(picks<F, const char*>(ArgForm::Text));
  static_assert(picks<F, char*>(ArgForm::Text));
  static_assert(picks<F, std::string_view>(ArgForm::Text));
  static_assert(picks<F, const std::string_view&>(ArgForm::Text));
  // No exact text: still no call.
  static_assert(!Compiles<F, void (*)()>::value);
  static_assert(!Compiles<F, int Member::*>::value);
  static_assert(!Compiles<F, Shade>::value);
  // The hex dump keeps its three arguments.
  static_assert(std::is_same_v<decltype(std::declval<F&>().arg("b", "x", 1u)), void>);
  return true;
}

static_assert(table<OxaPLWTraceFormatter>());
static_assert(table<OxaPLWTraceFormatter2>());

// Nothing but the virtual table pointer and the level table (and, for the
// per-instance class, the handle) in either class.
static_assert(sizeof(OxaPLWTraceFormatter) == sizeof(void*) + sizeof(OxaPLWThreshold));
static_assert(sizeof(OxaPLWTraceFormatter2) ==
              (sizeof(void*) + sizeof(OxaPLWThreshold2) + sizeof(PlwrHandle) + sizeof(void*) - 1) /
                  sizeof(void*) * sizeof(void*));

}  // namespace
