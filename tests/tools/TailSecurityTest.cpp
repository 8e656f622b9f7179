// plwrt-tail on a machine shared with other users: it refuses forged rings,
// survives shrinking ones, escapes control bytes on a terminal, counts what
// it skipped, cleans up after crashed processes, keeps to its ring scope and
// says what is wrong with its arguments. POSIX only. Cases that need a
// second user run when the test runs as root (a child switches to uid
// 65534); elsewhere they are skipped.
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "RuntimeFixture.h"
#include "TailTool.h"
#include "ring/RingLayout.h"

namespace {

using runtimetest::lastError;
using runtimetest::record;
using runtimetest::RuntimeTest;
using runtimetest::splitLines;
using tailtool::allocated;
using tailtool::becomeUser;
using tailtool::kOtherUid;
using tailtool::makeFifo;
using tailtool::makeFolder;
using tailtool::objectName;
using tailtool::Outcome;
using tailtool::Planted;
using tailtool::ringImage;
using tailtool::root;
using tailtool::runTool;
using tailtool::secondUser;
using tailtool::Tool;

using SecurityTest = RuntimeTest;

// Each damaged image is planted as an object under this process's own pid and read by the tool
// twice, as a snapshot and with -f. A refusal means exit code 1, nothing on stdout and the
// expected reason on stderr; death by a signal fails the test.
TEST_F(SecurityTest, TheReaderRefusesHostileObjectsWithoutASignal) {
  const long self = getpid();
  const std::vector<unsigned char> good = ringImage(3, self, {"one", "two"});
  // The next three broken images are copies of the good one with one field changed, so that each
  // refusal has one cause. The good image is read successfully at the end of the test, which shows
  // that the tool objects to the damage and not to the way the images are built.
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
  // Cutting the image to its header leaves the slots to the hole that the case's size of 1 GiB
  // opens. The claimed slots take about as much, so the object is long enough and the hole itself
  // has to be the reason for the refusal.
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
      // Zero means that the tool ended by itself; a read outside the object would typically show
      // here as SIGBUS or SIGSEGV.
      EXPECT_EQ(0, o.signal);
      EXPECT_EQ(1, o.code);
      EXPECT_EQ("", o.out);
      EXPECT_NE(std::string::npos, o.err.find(c.why)) << o.err;
    }
    // 64u << 20 is 64 MiB, far under the 1 GiB length of the sparse case, so this fails if reading
    // made the system allocate pages for the hole.
    EXPECT_LT(allocated(planted.fd()), 64u << 20);  // no hole was filled
  }
  const std::string folderName = "hostile" + std::to_string(round++);
  Planted folderObject(objectName(self, folderName), makeFolder);
  // Opening a FIFO for reading blocks until a writer comes, unless it is opened non-blocking, so
  // this part also shows that the tool does not hang on one.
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
  // The content is the good image, so the name alone must keep the object out of the list. ESC ] 0
  // ; text BEL is the sequence that sets a terminal's title.
  ASSERT_TRUE(escapes.ok());
  const Outcome listed = runTool({"--list", "--all"});
  EXPECT_EQ(std::string::npos, (listed.out + listed.err).find('\x1b'));
  // The good image under a valid name reads.
  Planted valid(objectName(self, "hostile_ok"), good);
  const Outcome o = runTool({std::to_string(self), "hostile_ok"});
  EXPECT_EQ(0, o.code) << o.err;
  EXPECT_EQ("one\ntwo\n", o.out);
}

// The ring names this test process, which stays alive, so the follower's end has to come from
// noticing the shrunken object. A mapped page past the end of an object raises SIGBUS when
// touched, hence the check that no signal ended the tool.
TEST_F(SecurityTest, ARingThatShrinksUnderFollowEndsWithAnError) {
  for (const off_t size : {off_t(0), off_t(40), off_t(64 + 512)}) {
    SCOPED_TRACE("shrinks to " + std::to_string(size));
    const std::string name = "shrinks" + std::to_string(size);
    Planted planted(objectName(getpid(), name), ringImage(6, getpid(), {"first"}));
    ASSERT_TRUE(planted.ok());
    Tool follower({"-f", std::to_string(getpid()), name});
    // Seeing the first record proves that the follower has accepted the ring, so the cut hits a
    // reader at work and not the checks at opening.
    ASSERT_TRUE(follower.waitFor("first\n"));
    ASSERT_EQ(0, ftruncate(planted.fd(), size));
    const Outcome& o = follower.finish();
    EXPECT_EQ(0, o.signal);
    EXPECT_EQ(1, o.code);
    EXPECT_NE(std::string::npos, o.err.find("cannot read")) << o.err;
  }
}

// One ring is read three ways: on a pseudo-terminal, on a pseudo-terminal with --raw, and through
// a pipe. The first must give the escaped texts, the other two the bytes as stored.
TEST_F(SecurityTest, ATerminalSeesControlBytesEscapedAndAPipeSeesThemRaw) {
  const std::vector<std::string> texts = {
      "title \x1b]0;owned\x07 clear \x1b[2J",
      "hex dump line\r\nsecond line",
      "tab\tstays, lone\rcr",
      "utf-8 \xc3\xa4\xe2\x82\xac stays, C1 \xc2\x9b and \xff do not, DEL \x7f, LF \n end",
  };
  // Entry i is what a terminal must show for texts[i]. CR LF becomes a plain line break, while a
  // lone CR turns into \x0d and a lone LF into \x0a. The bytes c2 9b are well-formed UTF-8 for the
  // control U+009B and are still escaped, one by one.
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
    // forkpty makes the pseudo-terminal the child's stdin, stdout and stderr, so the tool finds a
    // terminal on its output.
    const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0);
    if (child == 0) {
      struct termios mode;
      tcgetattr(0, &mode);
      // With OPOST on, the terminal would by default send each LF as CR LF, and the comparison
      // with the expected bytes would fail.
      mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // bytes as written
      tcsetattr(0, TCSANOW, &mode);
      const std::string pid = std::to_string(getppid());
      if (rawOption)
        execl(PLWRT_TAIL_PATH, PLWRT_TAIL_PATH, "--raw", pid.c_str(), "payroll", nullptr);
      else
        execl(PLWRT_TAIL_PATH, PLWRT_TAIL_PATH, pid.c_str(), "payroll", nullptr);
      _exit(127);
    }
    // The output is drained before waitpid, because a child that blocks on a full terminal buffer
    // would never exit.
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

// The writer overruns a ring of 7 slots on purpose. The follower may miss records, but what it
// printed plus what it reported as skipped must come to exactly 20000.
TEST_F(SecurityTest, FollowPrintsOrCountsEveryRecord) {
  constexpr int kRecords = 20000;
  PlwrHandle h = 0;
  const PlwrInitRecord r = record("skips", 0, 4);  // 7 slots
  ASSERT_EQ(1, PLWR_CreateInstance(&h, &r, folder().c_str()));
  ASSERT_EQ(1, PLWR_SetInstanceFileThreshold(h, 1000));
  ASSERT_EQ(1, PLWR_PutInstanceWithId(h, 1000, 0, "record 0"));
  Tool follower({"-f", std::to_string(getpid()), "skips"});
  // Waiting for record 0 puts the follower at the start of the sequence before the burst, so that
  // each later record has to be either printed or counted.
  ASSERT_TRUE(follower.waitFor("record 0\n"));
  for (int i = 1; i < kRecords; ++i) {
    ASSERT_EQ(1, PLWR_PutInstanceWithId(h, 1000, 0, ("record " + std::to_string(i)).c_str()));
    if (i % 4000 == 0) usleep(120000);  // some rounds read while records come
  }
  // Leaves the follower time to read the last records before the ring goes; record 19999 is
  // expected in its output.
  usleep(120000);
  ASSERT_EQ(1, PLWR_DeleteInstance(h));
  const Outcome& o = follower.finish();
  EXPECT_EQ(0, o.code) << o.err;
  const std::vector<std::string> printed = splitLines(o.out);
  long skipped = 0;
  for (const std::string& line : splitLines(o.err)) {
    unsigned long n = 0;
    char tail[32] = {0};
    // Each line on stderr must have this form, for instance "plwrt-tail: 412 records skipped",
    // which adds 412. The limit of 31 characters leaves room for the terminating null in tail.
    ASSERT_EQ(2, std::sscanf(line.c_str(), "plwrt-tail: %lu records %31s", &n, tail)) << line;
    EXPECT_STREQ("skipped", tail);
    skipped += static_cast<long>(n);
  }
  // Without a loss, the sum below would hold without testing the counts.
  EXPECT_GT(skipped, 0);
  // If 1500 records were printed, the reported skips must add up to 18500; a record both printed
  // and counted, or neither, breaks the sum.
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
  // mkdir's mode is reduced by the umask, so chmod sets it in full; the other user must be able to
  // create files here.
  ASSERT_EQ(0, chmod(where.c_str(), 0777));
  ASSERT_EQ(0, chmod(folder().c_str(), 0711));
  // A child that makes a ring, puts three records and dies without closing.
  const auto crash = [&](const char* name) {
    const pid_t child = fork();
    if (child == 0) {
      // Switching before the trace is created makes the ring belong to that user. With uid -1 the
      // child keeps its user.
      if (uid >= 0) becomeUser(static_cast<uid_t>(uid));
      PlwrHandle h = 0;
      const PlwrInitRecord r = record(name, 0, 4);
      if (!PLWR_CreateInstance(&h, &r, where.c_str())) _exit(3);
      for (int i = 1; i <= 3; ++i)
        PLWR_PutInstanceWithId(h, 1000, 0, ("last words " + std::to_string(i)).c_str());
      // SIGKILL cannot be caught, so no exit handler or destructor gets to close the ring. A
      // failed creation exits with 3 instead, which the WIFSIGNALED check below reports.
      raise(SIGKILL);
    }
    int status = 0;
    // Reaping the child matters: a zombie still holds its pid and could pass for a living process.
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
  // The process was just as dead when the first read succeeded; what has changed is that its ring
  // is removed, and now the tool reports the process as missing.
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

// The images are well formed and carry names of this process; the owner alone is wrong. Five such
// objects give one line on stderr with their number, and the exit code stays 0.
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
  // PLWRT_RING_SCOPE must be set when this runs, since a std::string cannot be made from the null
  // that getenv otherwise returns. The value is kept so that it can be put back.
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
  // childprocess::run gave back an exit status and not a pid, so the pid comes from the listing:
  // "4711 elsewhere dead" becomes "4711". An empty listing leaves it empty.
  dead = dead.substr(0, dead.find(' '));
  const Outcome read = runTool({dead, "elsewhere"});
  const Outcome cleaned = runTool({"--clean"});
  const Outcome gone = runTool({dead, "elsewhere"});
  const Outcome mine = runTool({std::to_string(getpid()), "scoped"});
  // This value is not accepted as a scope. --help still succeeds, and the complaint must be the
  // single line on stderr.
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
  // The folder now holds the file plain, which counts neither as recovered nor as failed.
  const Outcome empty = runTool({"--recover", folder()});
  EXPECT_EQ(0, empty.code);
  EXPECT_EQ("0 recovered, 0 failed\n", empty.out);
}

TEST_F(SecurityTest, UsageAndErrorsSayWhatIsWrong) {
  const Outcome help = runTool({"--help"});
  EXPECT_EQ(0, help.code);
  EXPECT_NE(std::string::npos, help.out.find("usage: plwrt-tail"));
  EXPECT_EQ("", help.err);

  // Two rings, so that the message for an unknown name has a list to show, with alpha before beta.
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
  // Exit code 2 marks malformed arguments, code 1 a well-formed request that cannot be met:
  // 999999999 is a valid number without a process, while 12x is no number.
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
      {{"--take-unjudged"}, 2, "plwrt-tail: --take-unjudged goes with --recover only"},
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
