// RuntimeFixture.h - a temporary folder, the trace files in it, and the ring
// of a live trace, for tests of the real runtime.
#ifndef OXAPLW_TESTS_RUNTIME_FIXTURE_H
#define OXAPLW_TESTS_RUNTIME_FIXTURE_H

#include <gtest/gtest.h>

#if defined(_WIN32)
#include "Win32.h"
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "ring/RingReader.h"
#include "RingScope.h"
#include "TraceFiles.h"
#include "plwrt.h"

namespace runtimetest {

inline long processId() {
#if defined(_WIN32)
  return static_cast<long>(GetCurrentProcessId());
#else
  return static_cast<long>(getpid());
#endif
}

// The documented file-name pattern for trace `name` of process `pid`.
inline std::regex fileNamePattern(const std::string& name, long pid) {
  return std::regex(std::regex_replace(name, std::regex(R"([.\-])"), R"(\$&)") + "_\\d{8}-\\d{6}_" +
                    std::to_string(pid) + "_\\d{6,}\\.log");
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::vector<std::string> splitLines(const std::string& content) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    lines.push_back(content.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

inline PlwrInitRecord record(const char* name, uint32_t limitKiB = 0, uint32_t ringKiB = 0) {
  PlwrInitRecord r;
  r.text1 = name;
  r.number1 = limitKiB;
  r.number2 = ringKiB;
  return r;
}

inline int lastError() {
  int code = -1;
  PLWR_GetLastError(&code);
  return code;
}

// A mapped, read-only view of the ring of trace `name` of this process: the
// POSIX shared-memory object "/<stem>.<uid>.<pid>.<name>", or on Windows the
// named file mapping "Local\\<stem>.<pid>.<name>", with the stem of the
// program's ring scope (RingScope.h).
class RingView {
 public:
#if defined(_WIN32)
  explicit RingView(const std::string& name, long pid = processId()) {
    const std::string object =
        "Local\\" + ringscope::stem() + "." + std::to_string(pid) + "." + name;
    mapping_ = OpenFileMappingA(FILE_MAP_READ, FALSE, object.c_str());
    if (!mapping_) return;
    void* base = MapViewOfFile(mapping_, FILE_MAP_READ, 0, 0, 0);
    MEMORY_BASIC_INFORMATION info;
    if (!base || VirtualQuery(base, &info, sizeof info) == 0) return;
    base_ = base;
    size_ = info.RegionSize;
  }
  ~RingView() {
    if (base_) UnmapViewOfFile(base_);
    if (mapping_) CloseHandle(mapping_);
  }
#else
  explicit RingView(const std::string& name, long pid = processId()) {
    const std::string object = "/" + ringscope::stem() + "." +
                               std::to_string(static_cast<unsigned long>(getuid())) + "." +
                               std::to_string(pid) + "." + name;
    fd_ = shm_open(object.c_str(), O_RDONLY, 0);
    if (fd_ < 0) return;
    struct stat info;
    if (fstat(fd_, &info) != 0) return;
    mode_ = info.st_mode & 0777;
    size_ = static_cast<std::size_t>(info.st_size);
    void* base = mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd_, 0);
    if (base != MAP_FAILED) base_ = base;
  }
  ~RingView() {
    if (base_) munmap(base_, size_);
    if (fd_ >= 0) close(fd_);
  }
#endif
  RingView(const RingView&) = delete;
  RingView& operator=(const RingView&) = delete;

  bool open() const { return base_ != nullptr; }
  // The size that a view of a ring of `bytes` shows: exact on POSIX; on
  // Windows a view's size is known only in whole pages of 4 KiB.
  static std::size_t viewedSize(std::size_t bytes) {
#if defined(_WIN32)
    return (bytes + 4095) / 4096 * 4096;
#else
    return bytes;
#endif
  }
  // Permission bits of the POSIX object; 0 on Windows, where a mapping has an
  // access list instead.
  unsigned mode() const { return mode_; }
  std::size_t size() const { return size_; }
  std::vector<plwrt::ring::Record> records(std::uint64_t from = 0,
                                           plwrt::ring::ReadResult* result = nullptr) const {
    std::vector<plwrt::ring::Record> out;
    const plwrt::ring::ReadResult r = plwrt::ring::readRing(base_, size_, from, out);
    if (result) *result = r;
    return out;
  }

 private:
#if defined(_WIN32)
  HANDLE mapping_ = nullptr;
#else
  int fd_ = -1;
#endif
  void* base_ = nullptr;
  std::size_t size_ = 0;
  unsigned mode_ = 0;
};

// A temporary folder and the files of traces in it.
class RuntimeTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // A test that failed half-way must not leave the process-wide trace live.
    PLWR_Finalize();
  }

  const std::string& folder() const { return temp_.path(); }
  std::string path(const std::string& name) const { return temp_.path() + "/" + name; }

  // Names of the files of trace `name` written by this process, in name
  // (that is sequence) order.
  std::vector<std::string> files(const std::string& name,
                                 const std::string& in = std::string()) const {
    const std::regex pattern = fileNamePattern(name, processId());
    std::vector<std::string> found;
    for (const std::string& entry : tracefiles::entries(in.empty() ? folder() : in))
      if (std::regex_match(entry, pattern)) found.push_back(entry);
    return found;
  }

  // Every line of trace `name`, file after file.
  std::vector<std::string> lines(const std::string& name) const {
    std::vector<std::string> all;
    for (const std::string& file : files(name)) {
      const std::vector<std::string> more = splitLines(readFile(path(file)));
      all.insert(all.end(), more.begin(), more.end());
    }
    return all;
  }

  // The texts of the lines (after the fifth blank).
  std::vector<std::string> texts(const std::string& name) const { return textsOf(lines(name)); }

  static std::vector<std::string> fileTexts(const std::string& filePath) {
    return textsOf(splitLines(readFile(filePath)));
  }

  static std::vector<std::string> textsOf(const std::vector<std::string>& lines) {
    std::vector<std::string> all;
    for (const std::string& line : lines) all.push_back(tracefiles::lineText(line));
    return all;
  }

  tracefiles::TempFolder temp_;
};

}  // namespace runtimetest

#endif  // OXAPLW_TESTS_RUNTIME_FIXTURE_H
