// plwrt-export - trace files to Trace Event Format JSON, for Perfetto,
// Chrome's trace viewer and speedscope.
//
//   plwrt-export [--stats] FILE... > trace.json
//
// The files of one trace name, in any order: they are read in sequence order
// (start time, pid, sequence number). With --stats the counts of records,
// slices, unfinished slices and skipped records go to stderr, one per line.
//
// Exit status: 0 on success, 1 when a file cannot be read or the output not
// written, 2 on a usage error.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "TraceExport.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: plwrt-export [--stats] FILE... > trace.json\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool stats = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--stats") == 0) {
      stats = true;
    } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      usage();
      return 0;
    } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
      return usage();
    } else {
      files.push_back(argv[i]);
    }
  }
  if (files.empty()) return usage();
  files = plwrt::exporter::sequenceOrder(std::move(files));
  // The tracks are pid and thread; two trace names would share them, so one
  // export holds one trace name.
  const std::string name = plwrt::exporter::traceNameOf(files.front());
  for (const std::string& file : files) {
    if (plwrt::exporter::traceNameOf(file) != name) {
      std::fprintf(stderr,
                   "plwrt-export: %s and %s are files of two traces; export one at a time\n",
                   files.front().c_str(), file.c_str());
      return 2;
    }
  }

  bool written = true;
  plwrt::exporter::Exporter exporter([&](const char* data, std::size_t size) {
    if (std::fwrite(data, 1, size, stdout) != size) written = false;
  });
  std::vector<char> buffer(1 << 20);
  int status = 0;
  for (const std::string& file : files) {
    std::FILE* in = std::fopen(file.c_str(), "rb");
    if (!in) {
      std::fprintf(stderr, "plwrt-export: cannot read %s\n", file.c_str());
      status = 1;
      continue;
    }
    exporter.beginFile(name);
    std::size_t got = 0;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), in)) > 0)
      exporter.feed(buffer.data(), got);
    if (std::ferror(in)) {
      std::fprintf(stderr, "plwrt-export: error reading %s\n", file.c_str());
      status = 1;
    }
    std::fclose(in);
    exporter.endFile();
  }
  exporter.finish();
  if (std::fflush(stdout) != 0 || !written) {
    std::fprintf(stderr, "plwrt-export: cannot write the output\n");
    status = 1;
  }
  if (stats) {
    const plwrt::exporter::Stats& s = exporter.stats();
    std::fprintf(
        stderr, "records %llu\nslices %llu\nunfinished %llu\nskipped %llu\n",
        static_cast<unsigned long long>(s.records), static_cast<unsigned long long>(s.slices),
        static_cast<unsigned long long>(s.unfinished), static_cast<unsigned long long>(s.skipped));
  }
  return status;
}
