// TraceFile.cpp - a trace's files and their rotation.
#include "store/TraceFile.h"

#include <cerrno>

#include "format/Names.h"

namespace plwrt {

std::string TraceFile::pathOf(std::uint32_t seq) const {
  return folder + traceFileName(name, start, pid, seq);
}

int TraceFile::openNext() {
  for (int round = 0; round < 2; ++round) {
    std::uint32_t seq = sequence;
    for (int attempt = 0; attempt < 1000; ++attempt) {
      ++seq;
      os::FileHandle made = os::kNoFile;
      // Named in a fixed buffer: a rotation in the crash handler allocates
      // nothing.
      char fileName[kTraceFileNameBytes];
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

int TraceFile::append(const char* data, std::size_t bytes) {
  if (bytes == 0) return 0;
  const int error = os::writeAllCode(handle, data, bytes);
  if (error != 0) {
    // Whole lines only: a short write is cut back.
    os::truncateFile(handle, size);
    lastError = error;
    return error;
  }
  size += bytes;
  lastError = 0;
  return 0;
}

}  // namespace plwrt
