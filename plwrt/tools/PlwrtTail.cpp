// plwrt-tail - lists and prints the shared-memory rings of live traces.
//
//   plwrt-tail --list          the live rings of the user's processes: PID NAME
//   plwrt-tail [-f] PID NAME   the ring's records, oldest first; with -f,
//                              follows new records until the process ends
//   plwrt-tail --recover FOLDER  writes the lines that dead processes left in
//                              their journals in FOLDER into their trace
//                              files, once, and removes the journals
//
// Exit status: 0 on success, 1 when the ring cannot be opened or read, 2 on
// a usage error.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Journal.h"
#include "Names.h"
#include "Os.h"
#include "RingReader.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: plwrt-tail --list\n       plwrt-tail [-f] PID NAME\n"
               "       plwrt-tail --recover FOLDER\n");
  return 2;
}

int list() {
  for (const plwrt::os::RingName& ring : plwrt::os::listShared()) {
    if (plwrt::os::processAlive(ring.pid))
      std::printf("%llu %s\n", static_cast<unsigned long long>(ring.pid), ring.traceName.c_str());
  }
  return 0;
}

bool parsePid(const char* text, std::uint64_t& pid) {
  if (!*text || std::strlen(text) > 10 || std::strspn(text, "0123456789") != std::strlen(text))
    return false;
  pid = std::strtoull(text, nullptr, 10);
  return pid != 0;
}

// Prints the records from `from` on; returns the next record number.
bool printFrom(const plwrt::os::SharedRegion& region, std::uint64_t& from) {
  std::vector<plwrt::ring::Record> records;
  const plwrt::ring::ReadResult read =
      plwrt::ring::readRing(region.base, region.size, from, records);
  if (!read.valid) return false;
  for (const plwrt::ring::Record& r : records) {
    std::fwrite(r.text.data(), 1, r.text.size(), stdout);
    std::fputc('\n', stdout);
  }
  std::fflush(stdout);
  from = read.next;
  return true;
}

int tail(std::uint64_t pid, const std::string& name, bool follow) {
  plwrt::os::SharedRegion region;
  if (!plwrt::os::openSharedReadOnly(pid, name, region)) {
    std::fprintf(stderr, "plwrt-tail: no ring of trace %s in process %llu\n", name.c_str(),
                 static_cast<unsigned long long>(pid));
    return 1;
  }
  std::uint64_t next = 0;
  bool ok = printFrom(region, next);
  // Follow until the process ends or its trace takes the ring away; a last
  // read after that prints what was written before the end.
  while (ok && follow) {
    const bool live = plwrt::os::processAlive(pid) && plwrt::os::sharedExists(pid, name);
    ok = printFrom(region, next);
    if (!live) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  plwrt::os::closeShared(region);
  if (!ok) {
    std::fprintf(stderr, "plwrt-tail: %s of process %llu is not a ring\n", name.c_str(),
                 static_cast<unsigned long long>(pid));
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--list") return list();
  if (args.size() == 2 && args[0] == "--recover") {
    int failed = 0;
    const int recovered = plwrt::Journal::recoverFolder(args[1], &failed);
    std::printf("%d recovered, %d failed\n", recovered, failed);
    return failed == 0 ? 0 : 1;
  }
  bool follow = false;
  if (!args.empty() && args[0] == "-f") {
    follow = true;
    args.erase(args.begin());
  }
  std::uint64_t pid = 0;
  if (args.size() != 2 || !parsePid(args[0].c_str(), pid) ||
      !plwrt::validTraceName(args[1].c_str()))
    return usage();
  return tail(pid, args[1], follow);
}
