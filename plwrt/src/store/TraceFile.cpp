// TraceFile.cpp - a trace's files and their rotation.
#include "store/TraceFile.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include "format/Names.h"

namespace plwrt {

namespace {

// Where the last trace file of a name, folder, start second and process
// was made: a trace of that name made again within the second (a formatter
// built and destroyed in a loop) starts its search there, instead of trying
// every name taken before it. A hint only: exclusive creation decides, so a
// stale or shared slot costs tries, never a file.
constexpr unsigned kHintSlots = 64;
// Sequence numbers stay well within their 32 bits (and ten digits).
constexpr std::uint32_t kLastSequence = 4000000000u;
// Plain words in static storage (zero before any constructor runs: a trace
// made by a static constructor of the program finds them), read and stored
// atomically.
std::uint64_t g_hintKey[kHintSlots];
std::uint32_t g_hintSequence[kHintSlots];

std::uint64_t hintKey(const std::string& folder, const char* firstName) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : folder) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  for (const char* c = firstName; *c; ++c)
    h = (h ^ static_cast<unsigned char>(*c)) * 0x100000001b3ULL;
  return h | 1;  // never 0, the empty slot
}

}  // namespace

std::string TraceFile::pathOf(std::uint32_t seq) const {
  return folder + traceFileName(name, start, pid, seq);
}

int TraceFile::openNext() {
  // Named in a fixed buffer: a rotation in the crash handler allocates
  // nothing.
  char fileName[kTraceFileNameBytes];
  traceFileNameInto(fileName, name, start, pid, 1);
  const std::uint64_t key = hintKey(folder, fileName);
  sizeLimit = os::fileSizeLimit();
  std::uint64_t* const hintKeySlot = &g_hintKey[key % kHintSlots];
  std::uint32_t* const hintSequence = &g_hintSequence[key % kHintSlots];
  for (int round = 0; round < 2; ++round) {
    std::uint32_t seq = sequence;
    if (seq == 0 && __atomic_load_n(hintKeySlot, __ATOMIC_RELAXED) == key) {
      const std::uint32_t hint = __atomic_load_n(hintSequence, __ATOMIC_RELAXED);
      if (hint < kLastSequence) seq = hint;
    }
    for (int attempt = 0; attempt < 1000 && seq < kLastSequence; ++attempt) {
      ++seq;
      os::FileHandle made = os::kNoFile;
      traceFileNameInto(fileName, name, start, pid, seq);
      const os::CreateResult result =
          dir ? dir->create(fileName, made) : os::createFile(pathOf(seq), made);
      if (result == os::CreateResult::created) {
        handle = made;
        id = os::fileIdentity(made);
        sequence = seq;
        size = 0;
        lastError = 0;
        if (rotated && seq > 1) rotated->store(true, std::memory_order_release);
        __atomic_store_n(hintSequence, seq, __ATOMIC_RELAXED);
        __atomic_store_n(hintKeySlot, key, __ATOMIC_RELAXED);
        return 0;
      }
      if (result == os::CreateResult::failed) break;
    }
    lastError = os::lastErrorCode();
    if (lastError == 0) lastError = EEXIST;
    // The folder may be gone: make it again, once.
    const std::string bare = folder.empty() ? folder : folder.substr(0, folder.size() - 1);
    if (round == 0 && !os::makeFolders(bare)) break;
  }
  return lastError;
}

void TraceFile::close() {
  os::closeFile(handle);
  handle = os::kNoFile;
  id = os::FileId();
}

bool TraceFile::remove(std::uint32_t seq, const os::FileId& made) const {
  if (!made.valid) return false;
  os::FolderEntry entry;
  entry.name = traceFileName(name, start, pid, seq);
  entry.id = made;
  os::Folder at;
  if (at.open(folder.empty() ? folder : folder.substr(0, folder.size() - 1)))
    return at.remove(entry);
  // No descriptor to spare for the folder: by its path, if still that file.
  const std::string path = pathOf(seq);
  return !os::fileGoneFrom(path, made) && os::removeFile(path);
}

std::int64_t WriteWatch::now() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int TraceFile::append(const char* data, std::size_t bytes) {
  if (bytes == 0) return 0;
  if (watch) watch->writing();
  const int error = os::writeAllCode(handle, data, bytes);
  if (watch) watch->written();
  if (error != 0) {
    // Whole lines only: a short write is cut back.
    os::truncateFile(handle, size);
    lastError = error;
    // The file-size limit, lowered since the file opened: the lines go
    // into the next file, under the limit now in force.
    if (error == EFBIG) {
      close();
      sizeLimit = os::fileSizeLimit();
    }
    return error;
  }
  size += bytes;
  lastError = 0;
  return 0;
}

}  // namespace plwrt
