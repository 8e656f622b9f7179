// TailTool.h - plwrt-tail run from a test, and the shared-memory objects a
// test plants for it: forged ring images under the program's own ring names
// (RingScope.h), other kinds of object in their place, and a second user
// for the cases that need one (they run as root, where a child switches to
// uid 65534). POSIX only.
#ifndef OXAPLW_TESTS_TAIL_TOOL_H
#define OXAPLW_TESTS_TAIL_TOOL_H

#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "RingScope.h"
#include "ring/RingLayout.h"

namespace tailtool {

constexpr uid_t kOtherUid = 65534;  // "nobody"

inline bool root() { return geteuid() == 0; }

// True when the test can act as a second user; says so when it cannot.
inline bool secondUser(const char* what) {
  if (!root()) std::printf("skipped: %s needs a second user (run as root)\n", what);
  return root();
}

// In a forked child: becomes user `uid` (the caller is root).
inline void becomeUser(uid_t uid) {
  if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(120);
}

// The outcome of a plwrt-tail run.
struct Outcome {
  int code = -1;   // exit status, -1 when it did not exit
  int signal = 0;  // the signal that ended it, 0 when none
  std::string out, err;
};

// plwrt-tail started with `args`, as user `uid` when given, its stdout and
// stderr read through pipes.
class Tool {
 public:
  explicit Tool(const std::vector<std::string>& args, int uid = -1) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      if (uid >= 0) becomeUser(static_cast<uid_t>(uid));
      dup2(out[1], 1);
      dup2(err[1], 2);
      for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
      std::vector<char*> argv;
      std::string tool = PLWRT_TAIL_PATH;
      argv.push_back(&tool[0]);
      std::vector<std::string> copy = args;
      for (std::string& a : copy) argv.push_back(&a[0]);
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Tool() {
    if (pid_ > 0 && !done_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {out_, err_})
      if (fd >= 0) close(fd);
  }

  // Reads until stdout holds `needle` (true) or both streams end or time
  // runs out (false).
  bool waitFor(const std::string& needle, int millis = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
    while (outcome_.out.find(needle) == std::string::npos) {
      if (!pump(end)) return outcome_.out.find(needle) != std::string::npos;
    }
    return true;
  }
  // Reads both streams to their end and waits for the tool; kills it after
  // `millis`.
  const Outcome& finish(int millis = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
    while (pump(end)) {
    }
    if (out_ >= 0 || err_ >= 0) kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    done_ = true;
    if (WIFEXITED(status)) outcome_.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) outcome_.signal = WTERMSIG(status);
    return outcome_;
  }
  const Outcome& outcome() const { return outcome_; }

 private:
  // One round of reading; false once both streams ended or time is up.
  bool pump(std::chrono::steady_clock::time_point end) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (out_ < 0 && err_ < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0) return false;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[65536];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        close(fds[i].fd);
        (i == 0 ? out_ : err_) = -1;
      } else {
        (i == 0 ? outcome_.out : outcome_.err).append(buffer, static_cast<std::size_t>(n));
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  bool done_ = false;
  Outcome outcome_;
};

inline Outcome runTool(const std::vector<std::string>& args, int uid = -1) {
  Tool tool(args, uid);
  return tool.finish();
}

inline std::string objectName(long pid, const std::string& name, uid_t uid = getuid()) {
  return "/" + ringscope::stem() + "." + std::to_string(static_cast<unsigned long>(uid)) + "." +
         std::to_string(pid) + "." + name;
}

// The bytes of a ring of `slotCount` slots written by `pid` holding `texts`
// as records 0, 1, ...
inline std::vector<unsigned char> ringImage(std::uint32_t slotCount, std::uint64_t pid,
                                            const std::vector<std::string>& texts) {
  namespace r = plwrt::ring;
  std::vector<unsigned char> bytes(r::kHeaderBytes + slotCount * r::kSlotBytes, 0);
  std::memcpy(bytes.data(), r::kMagic, sizeof r::kMagic);
  const std::uint32_t fields[3] = {r::kVersion, static_cast<std::uint32_t>(r::kSlotBytes),
                                   slotCount};
  std::memcpy(bytes.data() + r::kVersionAt, fields, sizeof fields);
  std::memcpy(bytes.data() + r::kPidAt, &pid, sizeof pid);
  const std::uint64_t next = texts.size();
  std::memcpy(bytes.data() + r::kNextAt, &next, sizeof next);
  for (std::uint64_t n = 0; n < texts.size(); ++n) {
    unsigned char* slot = bytes.data() + r::kHeaderBytes + (n % slotCount) * r::kSlotBytes;
    const std::uint64_t seq = 2 * n + 2;
    const std::uint32_t length = static_cast<std::uint32_t>(texts[n].size());
    std::memcpy(slot + r::kSeqAt, &seq, sizeof seq);
    std::memcpy(slot + r::kLengthAt, &length, sizeof length);
    std::memcpy(slot + r::kTextAt, texts[n].data(), length);
  }
  return bytes;
}

// A shared-memory object made by the test, removed with it.
class Planted {
 public:
  // A regular object `name` holding `bytes`, then `size` bytes long (a
  // larger size leaves a hole), with mode `mode`.
  Planted(const std::string& name, const std::vector<unsigned char>& bytes, mode_t mode = 0600,
          off_t size = -1)
      : name_(name) {
    const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return;
    fchmod(fd, mode);
    ok_ = bytes.empty() ||
          write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    if (size >= 0) ok_ = ok_ && ftruncate(fd, size) == 0;
    fd_ = fd;
  }
  // Something else in /dev/shm under `name`: made by `make` on the path.
  Planted(const std::string& name, int (*make)(const char* path)) : name_(name), other_(true) {
    ok_ = make && make(path().c_str()) == 0;
  }
  ~Planted() {
    if (fd_ >= 0) close(fd_);
    if (other_) {
      rmdir(path().c_str());
      unlink(path().c_str());
    } else {
      shm_unlink(name_.c_str());
    }
  }
  bool ok() const { return ok_; }
  int fd() const { return fd_; }
  std::string path() const { return "/dev/shm" + name_; }

 private:
  std::string name_;
  bool other_ = false;
  bool ok_ = false;
  int fd_ = -1;
};

inline int makeFolder(const char* path) { return mkdir(path, 0700); }
inline int makeFifo(const char* path) { return mkfifo(path, 0600); }

// Allocated bytes of the object open as `fd`.
inline unsigned long long allocated(int fd) {
  struct stat info;
  return fstat(fd, &info) == 0 ? static_cast<unsigned long long>(info.st_blocks) * 512 : 0;
}

}  // namespace tailtool

#endif  // OXAPLW_TESTS_TAIL_TOOL_H
