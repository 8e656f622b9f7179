// StaticOrder.h - static objects of the static-order test, in two source files.
#ifndef OXAPLW_TESTS_STATIC_ORDER_H
#define OXAPLW_TESTS_STATIC_ORDER_H

#include <string>

constexpr const char kEarlyTrace[] = "early";
constexpr const char kLateTrace[] = "late";

// Created on first use, during the static initialization of another file.
// Its destructor runs after every formatter of the program has gone: it checks
// that a put is refused then, traces through a new formatter of its own,
// checks that line, and removes the folder. A failed check ends the process
// with status 3, which fails whichever test the process ran.
struct LateTracer {
  LateTracer();
  ~LateTracer();
  std::string folder;
};
LateTracer& lateTracer();

#endif  // OXAPLW_TESTS_STATIC_ORDER_H
