// OxaPLWArgValue.h - which values arg(name, value) writes exactly beyond the
// three arg operations of OxaCoTraceFormatter, and by which member.
//
// Both formatter classes have a member template arg(name, value) that takes
// part in overload resolution only for the types listed below; a call with a
// value of any other type picks the operation it picked before the template
// existed:
//
//   value type                                     member          text
//   float, double, long double                     argFloat ...    arg pi 3.14159
//   an integer type wider than long or unsigned    argInteger /    arg big 18446744073709551615
//     beyond LONG_MAX (long long on 32-bit          argUnsigned
//     Windows, unsigned long, unsigned long long,
//     size_t, uint64_t, ...)
//   an object pointer (not to char), nullptr       argPointer      arg p 0x7ffd5a3c, arg p 0x0
//   const char*, char*, std::string_view           argText         arg s "text"
//
// Every other type is left to the three operations as before: bool, char and
// every integer type that long holds (int, short, long, ...) and enumerations
// go to arg(name, long); std::string to arg(name, const std::string&); a
// string literal, whose pointer the template takes, keeps its text.
#ifndef OXA_PLW_ARG_VALUE_H
#define OXA_PLW_ARG_VALUE_H

#include <climits>
#include <cstddef>
#include <limits>
#include <string_view>
#include <type_traits>

namespace oxaplw {

// How arg(name, value) writes a value of type T; None: not by the template.
enum class ArgForm { None, Integer, Unsigned, Float, Double, LongDouble, Pointer, Text };

template <class T>
constexpr ArgForm argFormOf() noexcept {
  if constexpr (std::is_same_v<T, bool>) {
    return ArgForm::None;
  } else if constexpr (std::is_integral_v<T>) {
    // Only integers that long cannot hold, and none wider than 64 bits.
    if constexpr (sizeof(T) > sizeof(long long)) {
      return ArgForm::None;
    } else if constexpr (std::is_signed_v<T>) {
      return std::numeric_limits<T>::min() < LONG_MIN || std::numeric_limits<T>::max() > LONG_MAX
                 ? ArgForm::Integer
                 : ArgForm::None;
    } else {
      return static_cast<unsigned long long>(std::numeric_limits<T>::max()) >
                     static_cast<unsigned long long>(LONG_MAX)
                 ? ArgForm::Unsigned
                 : ArgForm::None;
    }
  } else if constexpr (std::is_same_v<T, float>) {
    return ArgForm::Float;
  } else if constexpr (std::is_same_v<T, double>) {
    return ArgForm::Double;
  } else if constexpr (std::is_same_v<T, long double>) {
    return ArgForm::LongDouble;
  } else if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::string_view>) {
    return std::is_same_v<T, std::nullptr_t> ? ArgForm::Pointer : ArgForm::Text;
  } else if constexpr (std::is_pointer_v<T>) {
    using Pointee = std::remove_pointer_t<T>;
    if constexpr (std::is_function_v<Pointee>) {
      return ArgForm::None;
    } else if constexpr (std::is_same_v<std::remove_const_t<Pointee>, char>) {
      return ArgForm::Text;
    } else {
      return ArgForm::Pointer;
    }
  } else {
    return ArgForm::None;
  }
}

// Enables the member template arg(name, value) for the types above.
template <class T>
using EnableArgValue = std::enable_if_t<argFormOf<T>() != ArgForm::None, int>;

// The body of the member template: the typed member that writes `value`.
template <class Formatter, class T>
void argValue(Formatter& formatter, const char* name, T value) {
  constexpr ArgForm form = argFormOf<T>();
  if constexpr (form == ArgForm::Integer) {
    formatter.argInteger(name, static_cast<long long>(value));
  } else if constexpr (form == ArgForm::Unsigned) {
    formatter.argUnsigned(name, static_cast<unsigned long long>(value));
  } else if constexpr (form == ArgForm::Float) {
    formatter.argFloat(name, value);
  } else if constexpr (form == ArgForm::Double) {
    formatter.argDouble(name, value);
  } else if constexpr (form == ArgForm::LongDouble) {
    formatter.argLongDouble(name, value);
  } else if constexpr (form == ArgForm::Pointer) {
    // A pointer to volatile data is written as any other address.
    formatter.argPointer(name, const_cast<const void*>(static_cast<const volatile void*>(value)));
  } else {
    formatter.argText(name, value);
  }
}

}  // namespace oxaplw

#endif  // OXA_PLW_ARG_VALUE_H
