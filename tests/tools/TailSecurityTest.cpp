// A trace on a machine shared with other users: private file and folder
// modes, ring names that others cannot squat, and a plwrt-tail that refuses
// forged rings, survives shrinking ones, escapes control bytes on a
// terminal, counts what it skipped and cleans up after crashed processes.
// POSIX only. Cases that need a second user run when the test runs as root
// (a child switches to uid 65534); elsewhere they are skipped.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "ring/RingLayout.h"
#include "RuntimeFixture.h"

namespace {

using runtimetest::lastError;
using runtimetest::record;
using runtimetest::RuntimeTest;
using runtimetest::splitLines;

constexpr uid_t kOtherUid = 65534;  // "nobody"

bool root() { return geteuid() == 0; }

// True when the test can act as a second user; says so when it cannot.
bool secondUser(const char* what) {
  if (!root()) std::printf("skipped: %s needs a second user (run as root)\n", what);
  return root();
}

// In a forked child: becomes user `uid` (the caller is root).
void becomeUser(uid_t uid) {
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

Outcome runTool(const std::vector<std::string>& args, int uid = -1) {
  Tool tool(args, uid);
  return tool.finish();
}

std::string objectName(long pid, const std::string& name, uid_t uid = getuid()) {
  return "/" + ringscope::stem() + "." + std::to_string(static_cast<unsigned long>(uid)) + "." +
         std::to_string(pid) + "." + name;
}

// The bytes of a ring of `slotCount` slots written by `pid` holding `texts`
// as records 0, 1, ...
std::vector<unsigned char> ringImage(std::uint32_t slotCount, std::uint64_t pid,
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

int makeFolder(const char* path) { return mkdir(path, 0700); }
int makeFifo(const char* path) { return mkfifo(path, 0600); }

// Allocated bytes of the object open as `fd`.
unsigned long long allocated(int fd) {
  struct stat info;
  return fstat(fd, &info) == 0 ? static_cast<unsigned long long>(info.st_blocks) * 512 : 0;
}

using SecurityTest = RuntimeTest;

TEST_F(SecurityTest, FilesAndFoldersArePrivateUnderEveryUmask) {
  struct Mode {
    const char* env;  // PLWRT_FILE_MODE, null: unset
    mode_t file;      // before the umask
    mode_t folder;
  };
  const Mode modes[] = {
      {nullptr, 0640, 0750}, {"0600", 0600, 0700}, {"664", 0664, 0775}, {"0999", 0640, 0750}};
  const std::string existing = folder() + "/existing";
  ASSERT_EQ(0, mkdir(existing.c_str(), 0755));
  ASSERT_EQ(0, chmod(existing.c_str(), 0755));
  int round = 0;
  for (const mode_t mask : {mode_t(0), mode_t(022), mode_t(077)}) {
    for (const Mode& m : modes) {
      SCOPED_TRACE(std::string("umask ") + std::to_string(mask) + ", PLWRT_FILE_MODE " +
                   (m.env ? m.env : "unset"));
      if (m.env)
        setenv("PLWRT_FILE_MODE", m.env, 1);
      else
        unsetenv("PLWRT_FILE_MODE");
      const mode_t before = umask(mask);
      const std::string name = "private" + std::to_string(round++);
      const std::string made = folder() + "/" + name + "/deeper";
      PlwrHandle h = 0, h2 = 0;
      const PlwrInitRecord r = record(name.c_str(), 0, 4);
      const PlwrInitRecord noRing = record(name.c_str());
      const bool created = PLWR_CreateInstance(&h, &r, made.c_str()) == 1 &&
                           PLWR_CreateInstance(&h2, &noRing, existing.c_str()) == 1;
      umask(before);
      ASSERT_TRUE(created);
      struct stat info;
      ASSERT_EQ(1u, files(name, made).size());
      ASSERT_EQ(0, stat((made + "/" + files(name, made)[0]).c_str(), &info));
      EXPECT_EQ(m.file & ~mask, info.st_mode & 0777);
      for (const std::string& f : {made, folder() + "/" + name}) {
        ASSERT_EQ(0, stat(f.c_str(), &info));
        EXPECT_EQ(m.folder & ~mask, info.st_mode & 0777) << f;
      }
      ASSERT_EQ(0, stat(existing.c_str(), &info));
      EXPECT_EQ(0755u, info.st_mode & 0777);  // used as it is
      ASSERT_EQ(0, stat(objectName(getpid(), name).insert(0, "/dev/shm").c_str(), &info));
      EXPECT_EQ(0600u, info.st_mode & 0777);  // the ring, whatever the umask
      ASSERT_EQ(1, PLWR_DeleteInstance(h));
      ASSERT_EQ(1, PLWR_DeleteInstance(h2));
    }
  }
  unsetenv("PLWRT_FILE_MODE");
}

TEST_F(SecurityTest, ASquattedRingNameCostsTheTraceNothing) {
  struct Case {
    const char* what;
    bool foreign;  // needs root
    bool reused;   // the plain name is ours again
  };
  const Case cases[] = {
      {"our own leftover", false, true},
      {"a folder", false, false},
      {"a FIFO", false, false},
      {"a link to our own object", false, false},
      {"an object of another user", true, false},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.foreign && !secondUser(c.what)) continue;
    const std::string name = "squat" + std::to_string(round++);
    const std::string plain = objectName(getpid(), name);
    std::unique_ptr<Planted> squatter;
    std::unique_ptr<Planted> target;
    const std::string what = c.what;
    if (what == "our own leftover") {
      squatter.reset(new Planted(plain, ringImage(2, getpid(), {"old"})));
    } else if (what == "a folder") {
      squatter.reset(new Planted(plain, makeFolder));
    } else if (what == "a FIFO") {
      squatter.reset(new Planted(plain, makeFifo));
    } else if (what == "a link to our own object") {
      target.reset(new Planted(plain + "-target", ringImage(2, getpid(), {"forged"})));
      const std::string to = target->path();
      squatter.reset(new Planted(plain, nullptr));
      ASSERT_EQ(0, symlink(to.c_str(), squatter->path().c_str()));
    } else {
      squatter.reset(new Planted(plain, ringImage(2, getpid(), {"forged"})));
      ASSERT_EQ(0, fchown(squatter->fd(), kOtherUid, kOtherUid));
    }
    ASSERT_TRUE(squatter->ok() || what == "a link to our own object");

    PlwrHandle h = 0;
    const PlwrInitRecord r = record(name.c_str(), 0, 4);
    ASSERT_EQ(1, PLWR_CreateInstance(&h, &r, folder().c_str()));
    ASSERT_EQ(1, PLWR_PutInstanceWithId(h, 1000, 0, "the real record"));
    const Outcome o = runTool({std::to_string(getpid()), name});
    EXPECT_EQ(0, o.code) << o.err;
    const std::vector<std::string> lines = splitLines(o.out);
    ASSERT_EQ(1u, lines.size()) << o.out;
    EXPECT_EQ("the real record", tracefiles::lineText(lines[0]));
    const std::vector<std::string> listed = splitLines(runTool({"--list"}).out);
    EXPECT_EQ(1, std::count(listed.begin(), listed.end(), std::to_string(getpid()) + " " + name));
    struct stat info;
    const bool plainIsRing = lstat(("/dev/shm" + plain).c_str(), &info) == 0 &&
                             S_ISREG(info.st_mode) && info.st_uid == getuid();
    EXPECT_EQ(c.reused, plainIsRing);
    if (!c.reused) {
      EXPECT_NE(std::string::npos, o.err.find("skipping " + plain)) << o.err;
    }
    ASSERT_EQ(1, PLWR_DeleteInstance(h));
    // The fallback ring goes with its trace.
    EXPECT_EQ(1, runTool({std::to_string(getpid()), name}).code);
    const std::string ring = std::to_string(getpid()) + " " + name;
    const std::vector<std::string> after = splitLines(runTool({"--list", "--all"}).out);
    EXPECT_EQ(after.end(), std::find(after.begin(), after.end(), ring));
    EXPECT_EQ(after.end(), std::find(after.begin(), after.end(), ring + " dead"));
  }
}

TEST_F(SecurityTest, TheReaderRefusesHostileObjectsWithoutASignal) {
  const long self = getpid();
  const std::vector<unsigned char> good = ringImage(3, self, {"one", "two"});
  std::vector<unsigned char> badMagic = good;
  badMagic[0] = 'X';
  std::vector<unsigned char> tooManySlots = good;
  const std::uint32_t claimed = 100;
  std::memcpy(tooManySlots.data() + plwrt::ring::kSlotCountAt, &claimed, sizeof claimed);
  std::vector<unsigned char> hugeSlots = good;
  const std::uint32_t huge = 1u << 30;
  std::memcpy(hugeSlots.data() + plwrt::ring::kSlotBytesAt, &huge, sizeof huge);
  // A header claiming 2,000,000 slots (about 1 GiB).
  std::vector<unsigned char> sparseHeader = ringImage(1, self, {});
  sparseHeader.resize(plwrt::ring::kHeaderBytes);
  const std::uint32_t many = 2000000;
  std::memcpy(sparseHeader.data() + plwrt::ring::kSlotCountAt, &many, sizeof many);
  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;
    mode_t mode;
    off_t size;  // -1: the bytes' size
    bool foreign;
    const char* why;  // in the message
  };
  const Case cases[] = {
      {"mode 0644", good, 0644, -1, false, "its mode is 0644, not 0600"},
      {"another user's", good, 0600, -1, true, "owned by uid 65534"},
      {"the header names another process", ringImage(3, self + 1, {"x"}), 0600, -1, false,
       "names process"},
      {"no magic", badMagic, 0600, -1, false, "no ring header"},
      {"more slots than bytes", tooManySlots, 0600, -1, false, "claims more slots"},
      {"a slot of 1 GiB", hugeSlots, 0600, -1, false, "impossible slot size"},
      {"smaller than a header", {1, 2, 3}, 0600, -1, false, "smaller than a ring's header"},
      {"a 1 GiB hole behind a header", sparseHeader, 0600, 1024 * 1024 * 1024, false, "sparse"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.foreign && !secondUser(c.what)) continue;
    const std::string name = "hostile" + std::to_string(round++);
    Planted planted(objectName(self, name), c.bytes, c.mode, c.size);
    ASSERT_TRUE(planted.ok());
    if (c.foreign) {
      ASSERT_EQ(0, fchown(planted.fd(), kOtherUid, kOtherUid));
    }
    for (const bool follow : {false, true}) {
      std::vector<std::string> args = {std::to_string(self), name};
      if (follow) args.insert(args.begin(), "-f");
      const Outcome o = runTool(args);
      EXPECT_EQ(0, o.signal);
      EXPECT_EQ(1, o.code);
      EXPECT_EQ("", o.out);
      EXPECT_NE(std::string::npos, o.err.find(c.why)) << o.err;
    }
    EXPECT_LT(allocated(planted.fd()), 64u << 20);  // no hole was filled
  }
  const std::string folderName = "hostile" + std::to_string(round++);
  Planted folderObject(objectName(self, folderName), makeFolder);
  const std::string fifoName = "hostile" + std::to_string(round++);
  Planted fifo(objectName(self, fifoName), makeFifo);
  for (const std::string& name : {folderName, fifoName}) {
    SCOPED_TRACE(name);
    const Outcome o = runTool({std::to_string(self), name});
    EXPECT_EQ(1, o.code);
    EXPECT_NE(std::string::npos, o.err.find("it is not a regular object")) << o.err;
  }
  // A name with terminal escapes is no ring's: neither listed nor echoed.
  Planted escapes(objectName(self, "evil\x1b]0;owned\x07"), good);
  ASSERT_TRUE(escapes.ok());
  const Outcome listed = runTool({"--list", "--all"});
  EXPECT_EQ(std::string::npos, (listed.out + listed.err).find('\x1b'));
  // The good image under a valid name reads.
  Planted valid(objectName(self, "hostile_ok"), good);
  const Outcome o = runTool({std::to_string(self), "hostile_ok"});
  EXPECT_EQ(0, o.code) << o.err;
  EXPECT_EQ("one\ntwo\n", o.out);
}

TEST_F(SecurityTest, ARingThatShrinksUnderFollowEndsWithAnError) {
  for (const off_t size : {off_t(0), off_t(40), off_t(64 + 512)}) {
    SCOPED_TRACE("shrinks to " + std::to_string(size));
    const std::string name = "shrinks" + std::to_string(size);
    Planted planted(objectName(getpid(), name), ringImage(6, getpid(), {"first"}));
    ASSERT_TRUE(planted.ok());
    Tool follower({"-f", std::to_string(getpid()), name});
    ASSERT_TRUE(follower.waitFor("first\n"));
    ASSERT_EQ(0, ftruncate(planted.fd(), size));
    const Outcome& o = follower.finish();
    EXPECT_EQ(0, o.signal);
    EXPECT_EQ(1, o.code);
    EXPECT_NE(std::string::npos, o.err.find("cannot read")) << o.err;
  }
}

TEST_F(SecurityTest, ATerminalSeesControlBytesEscapedAndAPipeSeesThemRaw) {
  const std::vector<std::string> texts = {
      "title \x1b]0;owned\x07 clear \x1b[2J",
      "hex dump line\r\nsecond line",
      "tab\tstays, lone\rcr",
      "utf-8 \xc3\xa4\xe2\x82\xac stays, C1 \xc2\x9b and \xff do not, DEL \x7f, LF \n end",
  };
  const std::vector<std::string> shown = {
      "title \\x1b]0;owned\\x07 clear \\x1b[2J",
      "hex dump line\nsecond line",
      "tab\tstays, lone\\x0dcr",
      "utf-8 \xc3\xa4\xe2\x82\xac stays, C1 \\xc2\\x9b and \\xff do not, DEL \\x7f, LF \\x0a end",
  };
  Planted planted(objectName(getpid(), "payroll"), ringImage(8, getpid(), texts));
  ASSERT_TRUE(planted.ok());
  std::string raw;
  for (const std::string& t : texts) raw += t + "\n";
  for (const bool rawOption : {false, true}) {
    SCOPED_TRACE(rawOption ? "--raw" : "escaped");
    int master = -1;
    const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0);
    if (child == 0) {
      struct termios mode;
      tcgetattr(0, &mode);
      mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // bytes as written
      tcsetattr(0, TCSANOW, &mode);
      const std::string pid = std::to_string(getppid());
      if (rawOption)
        execl(PLWRT_TAIL_PATH, PLWRT_TAIL_PATH, "--raw", pid.c_str(), "payroll", nullptr);
      else
        execl(PLWRT_TAIL_PATH, PLWRT_TAIL_PATH, pid.c_str(), "payroll", nullptr);
      _exit(127);
    }
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = read(master, buffer, sizeof buffer)) > 0) out.append(buffer, n);  // EIO at the end
    close(master);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string expected;
    for (const std::string& t : shown) expected += t + "\n";
    EXPECT_EQ(rawOption ? raw : expected, out);
  }
  const Outcome piped = runTool({std::to_string(getpid()), "payroll"});
  EXPECT_EQ(0, piped.code);
  EXPECT_EQ(raw, piped.out);
}

TEST_F(SecurityTest, FollowPrintsOrCountsEveryRecord) {
  constexpr int kRecords = 20000;
  PlwrHandle h = 0;
  const PlwrInitRecord r = record("skips", 0, 4);  // 7 slots
  ASSERT_EQ(1, PLWR_CreateInstance(&h, &r, folder().c_str()));
  ASSERT_EQ(1, PLWR_SetInstanceFileThreshold(h, 1000));
  ASSERT_EQ(1, PLWR_PutInstanceWithId(h, 1000, 0, "record 0"));
  Tool follower({"-f", std::to_string(getpid()), "skips"});
  ASSERT_TRUE(follower.waitFor("record 0\n"));
  for (int i = 1; i < kRecords; ++i) {
    ASSERT_EQ(1, PLWR_PutInstanceWithId(h, 1000, 0, ("record " + std::to_string(i)).c_str()));
    if (i % 4000 == 0) usleep(120000);  // some rounds read while records come
  }
  usleep(120000);
  ASSERT_EQ(1, PLWR_DeleteInstance(h));
  const Outcome& o = follower.finish();
  EXPECT_EQ(0, o.code) << o.err;
  const std::vector<std::string> printed = splitLines(o.out);
  long skipped = 0;
  for (const std::string& line : splitLines(o.err)) {
    unsigned long n = 0;
    char tail[32] = {0};
    ASSERT_EQ(2, std::sscanf(line.c_str(), "plwrt-tail: %lu records %31s", &n, tail)) << line;
    EXPECT_STREQ("skipped", tail);
    skipped += static_cast<long>(n);
  }
  EXPECT_GT(skipped, 0);
  EXPECT_EQ(kRecords, static_cast<long>(printed.size()) + skipped);
  EXPECT_EQ("record " + std::to_string(kRecords - 1), tracefiles::lineText(printed.back()));
}

TEST_F(SecurityTest, TheRingOfACrashedProcessIsReadListedDeadAndCleaned) {
  // As another user where possible: that user's plwrt-tail reads, lists and
  // cleans that user's rings. The children share this program's ring scope,
  // so no test beside it sees or cleans the dead rings first.
  const int uid = root() ? static_cast<int>(kOtherUid) : -1;
  const std::string where = folder() + "/crash";
  ASSERT_EQ(0, mkdir(where.c_str(), 0777));
  ASSERT_EQ(0, chmod(where.c_str(), 0777));
  ASSERT_EQ(0, chmod(folder().c_str(), 0711));
  // A child that makes a ring, puts three records and dies without closing.
  const auto crash = [&](const char* name) {
    const pid_t child = fork();
    if (child == 0) {
      if (uid >= 0) becomeUser(static_cast<uid_t>(uid));
      PlwrHandle h = 0;
      const PlwrInitRecord r = record(name, 0, 4);
      if (!PLWR_CreateInstance(&h, &r, where.c_str())) _exit(3);
      for (int i = 1; i <= 3; ++i)
        PLWR_PutInstanceWithId(h, 1000, 0, ("last words " + std::to_string(i)).c_str());
      raise(SIGKILL);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    return std::to_string(child);
  };
  const std::string pid = crash("crashed");
  const Outcome read = runTool({pid, "crashed"}, uid);
  EXPECT_EQ(0, read.code) << read.err;
  const std::vector<std::string> lines = splitLines(read.out);
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ("last words 3", tracefiles::lineText(lines[2]));
  const std::vector<std::string> live = splitLines(runTool({"--list"}, uid).out);
  EXPECT_EQ(live.end(), std::find(live.begin(), live.end(), pid + " crashed"));
  const std::vector<std::string> all = splitLines(runTool({"--all", "--list"}, uid).out);
  EXPECT_NE(all.end(), std::find(all.begin(), all.end(), pid + " crashed dead"));

  const Outcome cleaned = runTool({"--clean"}, uid);
  EXPECT_EQ(0, cleaned.code);
  const std::vector<std::string> removed = splitLines(cleaned.out);
  EXPECT_NE(removed.end(),
            std::find(removed.begin(), removed.end(), "removed " + pid + " crashed"));
  const Outcome gone = runTool({pid, "crashed"}, uid);
  EXPECT_EQ(1, gone.code);
  EXPECT_EQ("plwrt-tail: no such process " + pid + "\n", gone.err);

  // Opening any trace removes the user's rings of dead processes too.
  const std::string second = crash("crashed2");
  EXPECT_EQ(0, runTool({second, "crashed2"}, uid).code);
  const pid_t opener = fork();
  if (opener == 0) {
    if (uid >= 0) becomeUser(static_cast<uid_t>(uid));
    PlwrHandle h = 0;
    const PlwrInitRecord r = record("opener");
    _exit(PLWR_CreateInstance(&h, &r, where.c_str()) && PLWR_DeleteInstance(h) ? 0 : 1);
  }
  int status = 0;
  waitpid(opener, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(1, runTool({second, "crashed2"}, uid).code);
}

TEST_F(SecurityTest, OtherUsersObjectsAreSummedUpInOneLine) {
  if (!secondUser("objects of another user")) return;
  // Objects under our names that another user made: one line for all.
  std::vector<std::unique_ptr<Planted>> planted;
  for (int i = 0; i < 5; ++i) {
    planted.emplace_back(new Planted(objectName(getpid(), "foreign" + std::to_string(i)),
                                     ringImage(2, getpid(), {"forged"})));
    ASSERT_TRUE(planted.back()->ok());
    ASSERT_EQ(0, fchown(planted.back()->fd(), kOtherUid, kOtherUid));
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--list"}, std::vector<std::string>{"--list", "--all"}}) {
    const Outcome o = runTool(args);
    EXPECT_EQ(0, o.code);
    // Exactly ours: the program's ring scope holds no other test's objects.
    EXPECT_EQ("plwrt-tail: skipped 5 objects owned by other users\n", o.err);
    EXPECT_EQ(std::string::npos, o.out.find("foreign"));
  }
}

// Rings of two scopes: each scope's plwrt-tail reads, lists and cleans its
// own alone, and a trace opened in one scope leaves the other's dead rings.
// A bad scope is said in one line.
TEST_F(SecurityTest, ARingScopeSeesAndCleansItsOwnRingsAlone) {
  const std::string ours = std::getenv("PLWRT_RING_SCOPE");
  const std::string other = ours + "-other";
  PlwrHandle h = 0;
  const PlwrInitRecord r = record("scoped", 0, 4);
  ASSERT_EQ(1, PLWR_CreateInstance(&h, &r, folder().c_str()));
  ASSERT_EQ(1, PLWR_PutInstanceWithId(h, 1000, 0, "in our scope"));
  // A program of the other scope dies with its ring.
  ASSERT_EQ(128 + 9,
            childprocess::run(OXAPLW_RUNTIME_CHILD, {"die-with-ring", folder(), "elsewhere"},
                              {"PLWRT_RING_SCOPE=" + other}));
  const std::string self = std::to_string(getpid()) + " scoped";

  // Ours: our ring alone; the other scope's dead ring stays through a clean
  // and through a trace opened here.
  std::vector<std::string> listed = splitLines(runTool({"--list", "--all"}).out);
  EXPECT_EQ(std::vector<std::string>{self}, listed);
  EXPECT_EQ("", runTool({"--clean"}).out);
  PlwrHandle opener = 0;
  const PlwrInitRecord o = record("opener");
  ASSERT_EQ(1, PLWR_CreateInstance(&opener, &o, folder().c_str()));
  ASSERT_EQ(1, PLWR_DeleteInstance(opener));

  // The other scope: its dead ring alone, read, then cleaned.
  setenv("PLWRT_RING_SCOPE", other.c_str(), 1);
  listed = splitLines(runTool({"--list", "--all"}).out);
  std::string dead = listed.empty() ? std::string() : listed[0];
  dead = dead.substr(0, dead.find(' '));
  const Outcome read = runTool({dead, "elsewhere"});
  const Outcome cleaned = runTool({"--clean"});
  const Outcome gone = runTool({dead, "elsewhere"});
  const Outcome mine = runTool({std::to_string(getpid()), "scoped"});
  setenv("PLWRT_RING_SCOPE", "a.b", 1);
  const Outcome bad = runTool({"--help"});
  setenv("PLWRT_RING_SCOPE", ours.c_str(), 1);
  EXPECT_EQ(std::vector<std::string>{dead + " elsewhere dead"}, listed);
  EXPECT_EQ(0, read.code) << read.err;
  EXPECT_EQ("last words", tracefiles::lineText(splitLines(read.out).at(0)));
  EXPECT_EQ("removed " + dead + " elsewhere\n", cleaned.out);
  EXPECT_EQ(1, gone.code);
  EXPECT_EQ(1, mine.code);
  EXPECT_EQ(0, bad.code);
  EXPECT_EQ(0u, bad.err.find("plwrt: PLWRT_RING_SCOPE=a.b ")) << bad.err;
  EXPECT_EQ(1u, splitLines(bad.err).size()) << bad.err;

  // Ours again: the ring is still read.
  const Outcome again = runTool({std::to_string(getpid()), "scoped"});
  EXPECT_EQ(0, again.code) << again.err;
  EXPECT_EQ("in our scope", tracefiles::lineText(splitLines(again.out).at(0)));
  ASSERT_EQ(1, PLWR_DeleteInstance(h));
}

TEST_F(SecurityTest, RecoveringAFolderThatCannotBeReadIsAnError) {
  std::ofstream(folder() + "/plain") << "x";
  const struct {
    std::string folder;
    const char* reason;
  } cases[] = {{folder() + "/missing", "No such file or directory"},
               {folder() + "/plain", "Not a directory"}};
  for (const auto& c : cases) {
    const Outcome o = runTool({"--recover", c.folder});
    EXPECT_EQ(1, o.code);
    EXPECT_EQ("", o.out);
    EXPECT_EQ("plwrt-tail: cannot read folder " + c.folder + ": " + c.reason + "\n", o.err);
  }
  const Outcome empty = runTool({"--recover", folder()});
  EXPECT_EQ(0, empty.code);
  EXPECT_EQ("0 recovered, 0 failed\n", empty.out);
}

TEST_F(SecurityTest, UsageAndErrorsSayWhatIsWrong) {
  const Outcome help = runTool({"--help"});
  EXPECT_EQ(0, help.code);
  EXPECT_NE(std::string::npos, help.out.find("usage: plwrt-tail"));
  EXPECT_EQ("", help.err);

  PlwrHandle a = 0, b = 0;
  const PlwrInitRecord ra = record("alpha", 0, 4), rb = record("beta", 0, 4);
  ASSERT_EQ(1, PLWR_CreateInstance(&a, &ra, folder().c_str()));
  ASSERT_EQ(1, PLWR_CreateInstance(&b, &rb, folder().c_str()));
  ASSERT_EQ(1, PLWR_PutInstanceWithId(a, 1000, 0, "alpha record"));
  const std::string self = std::to_string(getpid());
  // Options stand anywhere.
  for (const std::vector<std::string>& args : {std::vector<std::string>{self, "alpha", "--raw"},
                                               std::vector<std::string>{self, "--raw", "alpha"}}) {
    const Outcome o = runTool(args);
    EXPECT_EQ(0, o.code) << o.err;
    EXPECT_EQ("alpha record", tracefiles::lineText(splitLines(o.out).at(0)));
  }
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // the first line of stderr
  };
  const Case cases[] = {
      {{self, "gamma"},
       1,
       "plwrt-tail: process " + self + " has no ring named gamma; its rings are: alpha, beta"},
      {{"999999999", "alpha"}, 1, "plwrt-tail: no such process 999999999"},
      {{self, "a/b"},
       2,
       "plwrt-tail: a/b is not a valid trace name (1 to 64 characters of A-Z a-z 0-9 . _ -, not "
       ". or ..)"},
      {{"12x", "alpha"}, 2, "plwrt-tail: 12x is not a valid process id"},
      {{self}, 2, "plwrt-tail: expected PID NAME"},
      {{"--bogus"}, 2, "plwrt-tail: unknown option --bogus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const Outcome o = runTool(c.args);
    EXPECT_EQ(c.code, o.code);
    EXPECT_EQ(c.err, splitLines(o.err).at(0));
  }
  ASSERT_EQ(1, PLWR_DeleteInstance(a));
  ASSERT_EQ(1, PLWR_DeleteInstance(b));
  const Outcome none = runTool({self, "alpha"});
  EXPECT_EQ("plwrt-tail: process " + self + " has no ring named alpha; it has no rings\n",
            none.err);
}

}  // namespace
