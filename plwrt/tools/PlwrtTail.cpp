// plwrt-tail - lists, prints and cleans the shared-memory rings of traces.
//
// It trusts no object by its name alone: a ring is read only when it is a
// regular object owned by the caller with mode 0600 whose header names the
// process in its name (on Windows, where mappings live in the caller's
// session, the header check alone). Rings are read with pread into a buffer
// of its own, checked against the object's size on every round, so a ring
// that shrinks or lies about its size gives an error, never a signal. On a
// terminal, control bytes in record texts are shown as \xHH.
//   plwrt-tail --recover FOLDER  writes the lines that dead processes left in
//   their journals in FOLDER into their trace files, once, and removes the
//   journals; it names each journal it leaves and why, and with
//   --take-unjudged also takes those whose owner cannot be judged.
//
// Exit status: 0 done, 1 the ring asked for is missing, refused or
// unreadable, 2 a usage error.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#define PLWRT_ISATTY(fd) _isatty(fd)
#else
#include <unistd.h>
#define PLWRT_ISATTY(fd) isatty(fd)
#endif

#include "env/Environment.h"
#include "store/Journal.h"
#include "format/Names.h"
#include "os/Os.h"
#include "ring/RingReader.h"

namespace {

const char kUsage[] =
    "usage: plwrt-tail [-f] [--raw] PID NAME   print the ring of trace NAME in process PID\n"
    "       plwrt-tail --list [--all]          list your rings: PID NAME\n"
    "       plwrt-tail --clean                 remove your rings of processes that ended\n"
    "       plwrt-tail --recover [--take-unjudged] FOLDER\n"
    "                                          write the lines that ended processes left in\n"
    "                                          their journals in FOLDER into their trace files\n"
    "\n"
    "  -f, --follow  print new records as they come, until the process ends or\n"
    "                closes the trace; records lost meanwhile are counted on stderr\n"
    "  --raw         print record texts unchanged (on a terminal, control bytes\n"
    "                are otherwise shown as \\xHH; a pipe always gets them unchanged)\n"
    "  --all         with --list: also the rings of processes that ended, marked dead\n"
    "  --take-unjudged  with --recover: also the journals whose owner cannot be judged\n"
    "                (of another pid namespace, a start that cannot be read): only\n"
    "                when their processes are known to be gone\n"
    "  -h, --help    print this text\n"
    "\n"
    "PLWRT_RING_SCOPE=WORD: the rings of that scope only, as the traces made them.\n"
    "Exit status: 0 done, 1 the ring is missing, refused or unreadable, 2 usage error.\n";

int usageError(const std::string& why) {
  std::fprintf(stderr, "plwrt-tail: %s\nplwrt-tail --help shows the usage\n", why.c_str());
  return 2;
}

bool parsePid(const std::string& text, std::uint64_t& pid) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  pid = std::strtoull(text.c_str(), nullptr, 10);
  return pid != 0 && pid <= 0xFFFFFFFFull;
}

// Reads a ring object through pread copies (RingReader.h's source).
class FileSource {
 public:
  explicit FileSource(plwrt::os::SharedFile& file) : file_(file) {}
  bool header(unsigned char (&out)[plwrt::ring::kHeaderBytes]) {
    return file_.read(0, out, sizeof out);
  }
  // One copy of the whole run is cheaper than a call per sequence word.
  bool sequences(std::uint64_t offset, std::size_t slots, std::uint32_t slotBytes,
                 std::uint64_t* out) {
    scratch_.resize(slots * slotBytes);
    if (!file_.read(offset, scratch_.data(), scratch_.size())) return false;
    for (std::size_t i = 0; i < slots; ++i)
      std::memcpy(&out[i], scratch_.data() + i * slotBytes + plwrt::ring::kSeqAt, sizeof out[i]);
    return true;
  }
  bool slots(std::uint64_t offset, std::size_t bytes, unsigned char* out) {
    return file_.read(offset, out, bytes);
  }

 private:
  plwrt::os::SharedFile& file_;
  std::vector<unsigned char> scratch_;
};

// Opens `object` as the ring of process `pid`: the os checks (owner, mode,
// kind, holes), then a header that describes a ring of the object's size
// and names that process. `why` says what failed.
bool openRing(const std::string& object, std::uint64_t pid, plwrt::os::SharedFile& file,
              std::string& why) {
  std::uint64_t size = 0;
  if (!file.open(object, why) || !file.size(size, why)) return false;
  unsigned char header[plwrt::ring::kHeaderBytes];
  if (size < sizeof header || !file.read(0, header, sizeof header)) {
    why = "it is smaller than a ring's header";
    return false;
  }
  const plwrt::ring::Geometry g = plwrt::ring::checkHeader(header, size);
  if (*g.error) {
    why = std::string("it has ") + g.error;
    return false;
  }
  std::uint64_t writer = 0;
  std::memcpy(&writer, header + plwrt::ring::kPidAt, sizeof writer);
  if (writer != pid) {
    why = "its header names process " + std::to_string(writer) + ", not " + std::to_string(pid);
    return false;
  }
  return true;
}

// How SharedFile::open begins its reason for an object of another owner.
const char kForeignOwner[] = "it is owned by uid ";

void skipping(const std::string& object, const std::string& why) {
  std::fprintf(stderr, "plwrt-tail: skipping %s: %s\n", object.c_str(), why.c_str());
}

// Appends `text` to `out` as a terminal shows it honestly: CR LF as a line
// break, TAB as it is, every other control byte (C0, DEL, a lone CR, the C1
// range and bytes that are not UTF-8) as \xHH.
void escapeInto(const std::string& text, std::string& out) {
  static const char hex[] = "0123456789abcdef";
  const auto escaped = [&](unsigned char c) {
    out += "\\x";
    out += hex[c >> 4];
    out += hex[c & 15];
  };
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r' && i + 1 < n && text[i + 1] == '\n') {
      out += '\n';
      ++i;
    } else if (c == '\t' || (c >= 0x20 && c < 0x7f)) {
      out += static_cast<char>(c);
    } else if (c < 0x80) {
      escaped(c);
    } else {
      // A whole UTF-8 sequence of a printable code point stays.
      const std::size_t length = c >= 0xc2 && c <= 0xdf   ? 2
                                 : c >= 0xe0 && c <= 0xef ? 3
                                 : c >= 0xf0 && c <= 0xf4 ? 4
                                                          : 0;
      std::uint32_t point = length == 2 ? c & 0x1f : length == 3 ? c & 0x0f : c & 0x07;
      bool whole = length != 0 && i + length <= n;
      for (std::size_t k = 1; whole && k < length; ++k) {
        const unsigned char more = static_cast<unsigned char>(text[i + k]);
        whole = (more & 0xc0) == 0x80;
        point = (point << 6) | (more & 0x3f);
      }
      const std::uint32_t least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
      whole = whole && point >= least && point <= 0x10ffff && !(point >= 0xd800 && point <= 0xdfff);
      if (whole && point >= 0xa0) {
        out.append(text, i, length);
        i += length - 1;
      } else {
        escaped(c);
      }
    }
  }
}

struct Options {
  bool follow = false;
  bool raw = false;
  bool list = false;
  bool all = false;
  bool clean = false;
  bool recover = false;
  bool takeUnjudged = false;
  bool help = false;
  std::vector<std::string> operands;
};

int list(bool all) {
  std::vector<plwrt::os::RingName> rings = plwrt::os::listShared();
  std::sort(rings.begin(), rings.end(),
            [](const plwrt::os::RingName& a, const plwrt::os::RingName& b) {
              return a.pid != b.pid ? a.pid < b.pid : a.traceName < b.traceName;
            });
  // Objects of other users under the caller's names (a shared /dev/shm may
  // hold hundreds) are summed up in one line; other refusals are named.
  std::size_t foreign = 0;
  for (const plwrt::os::RingName& ring : rings) {
    plwrt::os::SharedFile file;
    std::string why;
    if (!openRing(ring.object, ring.pid, file, why)) {
      if (why.compare(0, sizeof kForeignOwner - 1, kForeignOwner) == 0)
        ++foreign;
      else
        skipping(ring.object, why);
      continue;
    }
    const bool alive = plwrt::os::processAlive(ring.pid);
    if (alive || all)
      std::printf("%llu %s%s\n", static_cast<unsigned long long>(ring.pid), ring.traceName.c_str(),
                  alive ? "" : " dead");
  }
  if (foreign > 0)
    std::fprintf(stderr, "plwrt-tail: skipped %zu object%s owned by other users\n", foreign,
                 foreign == 1 ? "" : "s");
  return 0;
}

int clean() {
  std::vector<plwrt::os::RingName> removed;
  plwrt::os::removeDeadShared(&removed);
  for (const plwrt::os::RingName& ring : removed)
    std::printf("removed %llu %s\n", static_cast<unsigned long long>(ring.pid),
                ring.traceName.c_str());
  return 0;
}

// The error for a ring that was not found: no process, or the rings the
// process has.
int notFound(std::uint64_t pid, const std::string& name) {
  const unsigned long long id = static_cast<unsigned long long>(pid);
  if (!plwrt::os::processAlive(pid)) {
    std::fprintf(stderr, "plwrt-tail: no such process %llu\n", id);
    return 1;
  }
  std::vector<std::string> names;
  for (const plwrt::os::RingName& ring : plwrt::os::listShared()) {
    plwrt::os::SharedFile file;
    std::string why;
    if (ring.pid == pid && openRing(ring.object, pid, file, why)) names.push_back(ring.traceName);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::string known;
#if !defined(_WIN32)  // Windows cannot list a process's rings
  for (const std::string& n : names) known += (known.empty() ? "" : ", ") + n;
  known = known.empty() ? "; it has no rings" : "; its rings are: " + known;
#endif
  std::fprintf(stderr, "plwrt-tail: process %llu has no ring named %s%s\n", id, name.c_str(),
               known.c_str());
  return 1;
}

int tail(std::uint64_t pid, const std::string& name, const Options& options) {
  plwrt::os::SharedFile file;
  bool found = false;
  bool refused = false;
  std::string object;
  for (const std::string& candidate : plwrt::os::findShared(pid, name)) {
    std::string why;
    if (openRing(candidate, pid, file, why)) {
      found = true;
      object = candidate;
      break;
    }
    // On Windows the one candidate is only a guess at a name.
    if (why == "it is gone") continue;
    skipping(candidate, why);
    refused = true;
  }
  if (!found && !refused) return notFound(pid, name);
  if (!found) {
    std::fprintf(stderr, "plwrt-tail: refused every ring named %s of process %llu\n", name.c_str(),
                 static_cast<unsigned long long>(pid));
    return 1;
  }

  const bool escape = !options.raw && PLWRT_ISATTY(1);
  FileSource source(file);
  std::uint64_t next = 0;
  std::string out;
  for (;;) {
    // Follow until the process ends or its trace takes the ring away; the
    // read after that prints what was written before the end.
    const bool live = options.follow && plwrt::os::processAlive(pid) && file.published();
    std::uint64_t size = 0;
    std::string why;
    plwrt::ring::ReadResult read;
    if (file.size(size, why)) {
      read = plwrt::ring::readRingFrom(source, size, next, [&](plwrt::ring::Record&& r) {
        out.clear();
        if (escape)
          escapeInto(r.text, out);
        else
          out = r.text;
        out += '\n';
        std::fwrite(out.data(), 1, out.size(), stdout);
      });
      if (!read.valid) why = read.error;
      if (read.valid && read.pid != pid) {
        read.valid = false;
        why = "its header now names another process";
      }
    }
    std::fflush(stdout);
    if (!read.valid) {
      std::fprintf(stderr, "plwrt-tail: cannot read %s: %s\n", object.c_str(), why.c_str());
      return 1;
    }
    if (options.follow && read.skipped > 0)
      std::fprintf(stderr, "plwrt-tail: %llu records skipped\n",
                   static_cast<unsigned long long>(read.skipped));
    next = read.next > next ? read.next : next;
    if (!live) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The rings of the scope the traces were made in, and those alone.
  plwrt::os::setRingScope(plwrt::ringScopeSetting());
  Options options;
  bool operandsOnly = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (operandsOnly || arg.empty() || arg[0] != '-' || arg == "-") {
      options.operands.push_back(arg);
    } else if (arg == "--") {
      operandsOnly = true;
    } else if (arg == "-f" || arg == "--follow") {
      options.follow = true;
    } else if (arg == "--raw") {
      options.raw = true;
    } else if (arg == "--list") {
      options.list = true;
    } else if (arg == "--all") {
      options.all = true;
    } else if (arg == "--clean") {
      options.clean = true;
    } else if (arg == "--recover") {
      options.recover = true;
    } else if (arg == "--take-unjudged") {
      options.takeUnjudged = true;
    } else if (arg == "-h" || arg == "--help") {
      options.help = true;
    } else {
      return usageError("unknown option " + arg);
    }
  }
  if (options.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (options.takeUnjudged && !options.recover)
    return usageError("--take-unjudged goes with --recover only");
  if (options.recover) {
    if (options.list || options.clean || options.follow || options.raw || options.all)
      return usageError("--recover goes alone");
    if (options.operands.size() != 1) return usageError("--recover takes one FOLDER");
    // A folder that cannot be read is an error, not "nothing to recover".
    plwrt::os::Folder folder;
    if (!folder.open(options.operands[0])) {
      std::fprintf(stderr, "plwrt-tail: cannot read folder %s: %s\n", options.operands[0].c_str(),
                   plwrt::os::errorText(plwrt::os::lastErrorCode()).c_str());
      return 1;
    }
    int failed = 0;
    // The recovered lines' local time comes from the zone table.
    plwrt::os::refreshLocalTime(plwrt::os::now().seconds);
    plwrt::journal::RecoverOptions how;
    how.takeUnjudged = options.takeUnjudged;
    how.sayLive = true;  // every journal left is named
    const int recovered = plwrt::Journal::recoverFolder(options.operands[0], &failed, how);
    std::printf("%d recovered, %d failed\n", recovered, failed);
    return failed == 0 ? 0 : 1;
  }
  if (options.list && options.clean) return usageError("--list and --clean exclude each other");
  if (options.list || options.clean) {
    if (!options.operands.empty())
      return usageError(std::string(options.list ? "--list" : "--clean") + " takes no operands");
    if (options.follow || options.raw) return usageError("-f and --raw go with PID NAME only");
    if (options.all && !options.list) return usageError("--all goes with --list only");
    return options.list ? list(options.all) : clean();
  }
  if (options.all) return usageError("--all goes with --list only");
  if (options.operands.size() != 2) return usageError("expected PID NAME");
  std::uint64_t pid = 0;
  if (!parsePid(options.operands[0], pid))
    return usageError(options.operands[0] + " is not a valid process id");
  const std::string& name = options.operands[1];
  if (!plwrt::validTraceName(name.c_str()))
    return usageError(name +
                      " is not a valid trace name (1 to 64 characters of A-Z a-z 0-9 . _ -, "
                      "not . or ..)");
  return tail(pid, name, options);
}
