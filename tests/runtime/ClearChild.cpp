// ClearChild.cpp - a second process for the clearing tests: clears the files
// of a trace again and again while the test process writes them.
//
//   oxaplw_clear_child <clear text> <mode> <value> <times>
//
// Exits with 0 when every clear returned 1, else 1 (2 for bad arguments).
#include <cstdio>
#include <cstdlib>

#include "plwrt.h"

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const int mode = std::atoi(argv[2]);
  const long value = std::atol(argv[3]);
  const int times = std::atoi(argv[4]);
  int failed = 0;
  for (int i = 0; i < times; ++i) {
    if (PLWR_LogFileClear(argv[1], mode, value) != 1) {
      int code = 0;
      PLWR_GetLastError(&code);
      if (failed++ == 0) std::fprintf(stderr, "clear failed with error %d\n", code);
    }
  }
  return failed == 0 ? 0 : 1;
}
