// HexDumpMemory.cpp - peak memory of one hex-dump record (a plain main, POSIX):
// a formatter writing into a real trace file dumps --mib MiB of data once;
// the program prints the input, the peak resident set of the process (input
// included, from getrusage) and their ratio.
//   oxaplw_bench_hex_memory [--mib=N]   (default 100; other arguments ignored)
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BenchFolder.h"
#include "oxaplw/OxaPLWTraceFormatter.h"

namespace {

double peakMiB() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
}

}  // namespace

int main(int argc, char** argv) {
  long mib = 100;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--mib=", 6) == 0) mib = std::atol(argv[i] + 6);
  if (mib < 1) mib = 1;
  benchfolder::makeFolder();
  const std::size_t size = static_cast<std::size_t>(mib) << 20;
  std::vector<unsigned char> data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<unsigned char>(i * 131 + 7);
  const double before = peakMiB();
  {
    OxaPLWTraceFormatter f(0, 0, "hexmem", benchfolder::folder().string());
    f.arg("buf", data.data(), static_cast<unsigned int>(size));
    f.flush();
  }
  const double peak = peakMiB();
  benchfolder::removeFolder();
  std::printf(
      "hex dump of %ld MiB: peak RSS %.0f MiB before the dump, %.0f MiB with it; %.2fx the input\n",
      mib, before, peak, peak / static_cast<double>(mib));
  return 0;
}
