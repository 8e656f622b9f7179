// RingScope.h - every test program traces in a ring scope of its own
// (PLWRT_RING_SCOPE, set by RingScope.cpp before anything in the program
// runs, and passed on to every child it starts): its rings, the ones it
// plants and the ones its crashed children leave are seen, listed and
// removed by it and its children alone, never by a test beside it or by
// another program of the user, and it sees none of theirs.
#ifndef OXAPLW_TESTS_RING_SCOPE_H
#define OXAPLW_TESTS_RING_SCOPE_H

#include <cstdlib>
#include <string>

namespace ringscope {

// How the names of this process's rings begin: "plwrt-<scope>", or "plwrt"
// in a program without a scope.
inline std::string stem() {
  const char* scope = std::getenv("PLWRT_RING_SCOPE");
  return scope && *scope ? std::string("plwrt-") + scope : std::string("plwrt");
}

}  // namespace ringscope

#endif  // OXAPLW_TESTS_RING_SCOPE_H
