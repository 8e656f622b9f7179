// plwrt-export - trace files to Trace Event Format JSON, for Perfetto,
// Chrome's trace viewer and speedscope, or to JSON lines.
//
//   plwrt-export [--stats] FILE... > trace.json
//   plwrt-export --format ndjson [--stats] FILE... > trace.ndjson
//
// The files of one trace name, in any order: they are read in sequence order
// (start time, pid, sequence number). With --stats the counts of records,
// slices, unfinished slices and skipped records go to stderr, one per line.
// --format ndjson writes one JSON object per record (NdjsonExporter in
// TraceExport.h), the files of any trace names, each in sequence order; its
// --stats counts records and unparsed lines.
//
// Inputs of more than kProgressBytes in all show their progress on stderr
// when it is a terminal: one line, rewritten every kProgressStep bytes.
//
// Exit status: 0 on success, 1 when a file cannot be read or the output not
// written, 2 on a usage error.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>
#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include "TraceExport.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: plwrt-export [--format trace|ndjson] [--stats] FILE... > trace.json\n");
  return 2;
}

constexpr std::uint64_t kProgressBytes = std::uint64_t{256} << 20;
constexpr std::uint64_t kProgressStep = std::uint64_t{64} << 20;

bool stderrIsTerminal() {
#if defined(_WIN32)
  return _isatty(_fileno(stderr)) != 0;
#else
  return isatty(STDERR_FILENO) != 0;
#endif
}

// The progress line of a large input on a terminal: MiB read of MiB in all.
class Progress {
 public:
  explicit Progress(const std::vector<std::string>& files) {
    for (const std::string& file : files) {
      std::error_code error;
      const std::uintmax_t size = std::filesystem::file_size(file, error);
      if (!error) total_ += size;
    }
    shown_ = total_ > kProgressBytes && stderrIsTerminal();
  }
  void read(std::size_t bytes) {
    done_ += bytes;
    if (!shown_ || done_ < next_) return;
    next_ = done_ + kProgressStep;
    std::fprintf(stderr, "\rplwrt-export: %llu of %llu MiB read",
                 static_cast<unsigned long long>(done_ >> 20),
                 static_cast<unsigned long long>(total_ >> 20));
  }
  ~Progress() {
    if (shown_) std::fprintf(stderr, "\n");
  }

 private:
  std::uint64_t total_ = 0;
  std::uint64_t done_ = 0;
  std::uint64_t next_ = 0;
  bool shown_ = false;
};

// Reads each file into `feed` between `begin` and `end`; 0, or 1 when one
// could not be read (the others are still read).
template <typename Begin, typename Feed, typename End>
int readFiles(const std::vector<std::string>& files, Begin begin, Feed feed, End end) {
  std::vector<char> buffer(1 << 20);
  Progress progress(files);
  int status = 0;
  for (const std::string& file : files) {
    std::FILE* in = std::fopen(file.c_str(), "rb");
    if (!in) {
      std::fprintf(stderr, "plwrt-export: cannot read %s\n", file.c_str());
      status = 1;
      continue;
    }
    begin(file);
    std::size_t got = 0;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), in)) > 0) {
      feed(buffer.data(), got);
      progress.read(got);
    }
    if (std::ferror(in)) {
      std::fprintf(stderr, "plwrt-export: error reading %s\n", file.c_str());
      status = 1;
    }
    std::fclose(in);
    end();
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  bool stats = false;
  bool ndjson = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--stats") == 0) {
      stats = true;
    } else if (std::strcmp(argv[i], "--format") == 0 && i + 1 < argc &&
               (std::strcmp(argv[i + 1], "ndjson") == 0 ||
                std::strcmp(argv[i + 1], "trace") == 0)) {
      ndjson = std::strcmp(argv[++i], "ndjson") == 0;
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
  bool written = true;
  const auto sink = [&](const char* data, std::size_t size) {
    if (std::fwrite(data, 1, size, stdout) != size) written = false;
  };
  if (ndjson) {
    plwrt::exporter::NdjsonExporter exporter(sink);
    int status = readFiles(
        files,
        [&](const std::string& file) { exporter.beginFile(plwrt::exporter::traceNameOf(file)); },
        [&](const char* data, std::size_t size) { exporter.feed(data, size); },
        [&] { exporter.endFile(); });
    exporter.finish();
    if (std::fflush(stdout) != 0 || !written) {
      std::fprintf(stderr, "plwrt-export: cannot write the output\n");
      status = 1;
    }
    if (stats)
      std::fprintf(stderr, "records %llu\nunparsed %llu\n",
                   static_cast<unsigned long long>(exporter.records()),
                   static_cast<unsigned long long>(exporter.unparsed()));
    return status;
  }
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

  plwrt::exporter::Exporter exporter(sink);
  int status = readFiles(
      files, [&](const std::string&) { exporter.beginFile(name); },
      [&](const char* data, std::size_t size) { exporter.feed(data, size); },
      [&] { exporter.endFile(); });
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
