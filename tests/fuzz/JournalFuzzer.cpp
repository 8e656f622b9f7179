// Fuzz target: recovery of a journal of arbitrary bytes.
//
// The input is a journal file; shorter than the smallest journal (4 KiB of
// header and a 64 KiB ring) it is padded with zeros, as a sparse journal
// reads. The seeds are journals of traces killed with SIGKILL (lines still
// in the ring, some written, the ring wrapped, lines dropped; killed0-3 of
// the format whose owner held a lock, killed-owner-named of the one whose
// header names its owner), their zero tails cut off. It goes as ".f_1.plwrt-journal" into a folder
// of its own inside a scratch folder, and that folder is recovered. Findings: a recovery that does
// not end (libFuzzer's timeout), that writes anything outside its folder, a file there that is
// neither the journal nor a trace file of the name in the journal, or more bytes than the journal's
// ring can hold as lines (each record of 32 bytes or more gives a line at most 40 bytes longer than
// it, and two loss lines come on top).
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "format/Names.h"
#include "store/Journal.h"

namespace {

[[noreturn]] void finding(const char* what, const std::string& detail) {
  std::fprintf(stderr, "finding: %s %s\n", what, detail.c_str());
  std::abort();
}

std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* e = readdir(dir))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        names.emplace_back(e->d_name);
    closedir(dir);
  }
  return names;
}

void removeTree(const std::string& path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return;
  if (S_ISDIR(info.st_mode)) {
    for (const std::string& name : entries(path)) removeTree(path + "/" + name);
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

const std::string& scratch() {
  static const std::string path = [] {
    char name[] = "/tmp/oxaplw-fuzz-journal-XXXXXX";
    if (!mkdtemp(name)) std::abort();
    return std::string(name);
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kSmallest = plwrt::journal::kHeaderBytes + plwrt::journal::kSmallestRing;
  if (size > 2 * kSmallest) return 0;  // larger rings add nothing but time
  const std::string folder = scratch() + "/f";
  removeTree(folder);
  if (mkdir(folder.c_str(), 0700) != 0) std::abort();
  const std::string journal = folder + "/.f_1.plwrt-journal";
  std::FILE* out = std::fopen(journal.c_str(), "wb");
  if (!out) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, out) != size) std::abort();
  std::fclose(out);
  // A journal is the owner's alone: a wider mode would be passed by unread.
  if (chmod(journal.c_str(), 0600) != 0) std::abort();
  if (size < kSmallest && truncate(journal.c_str(), static_cast<off_t>(kSmallest)) != 0)
    std::abort();
  const std::size_t fileBytes = size < kSmallest ? kSmallest : size;

  plwrt::Journal::recoverFolder(folder);

  for (const std::string& name : entries(scratch()))
    if (name != "f") finding("a file outside the journal's folder:", name);
  // The trace name as the header holds it (checked by recovery before use).
  std::string traceName;
  if (size >= 136) {
    std::uint32_t length = 0;  // at offset 64, the name at 68
    std::memcpy(&length, data + 64, sizeof length);
    if (length >= 1 && length <= 64)
      traceName.assign(reinterpret_cast<const char*>(data) + 68, length);
  }
  std::uint64_t written = 0;
  for (const std::string& name : entries(folder)) {
    if (name == ".f_1.plwrt-journal") continue;
    if (traceName.empty() || !plwrt::isTraceFile(traceName, name))
      finding("a file that is no trace file of the journal's:", name);
    struct stat info;
    if (stat((folder + "/" + name).c_str(), &info) == 0)
      written += static_cast<std::uint64_t>(info.st_size);
  }
  const std::uint64_t bound = 3 * static_cast<std::uint64_t>(fileBytes) + 1024;
  if (written > bound)
    finding("more bytes written than the journal holds:", std::to_string(written));
  return 0;
}
