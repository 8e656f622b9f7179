// PLWRT_CONSOLE: accepted lines also on stderr, each whole, coloured on a
// terminal only, dropped and counted (never waited for) when stderr has no
// room. The console is made once per process, so each case runs in a child
// whose stderr is the pipe or pseudo-terminal under test; the test reads it.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "RuntimeFixture.h"
#include "format/LinePrefix.h"

namespace {

using runtimetest::record;
using runtimetest::splitLines;

// Reads `fd` until end of file or `seconds` pass.
std::string readAll(int fd, int seconds = 60) {
  std::string out;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  char buffer[65536];
  while (std::chrono::steady_clock::now() < until) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO: a pseudo-terminal's last slave closed
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// Waits for `child` at most a minute; kills it when it hangs.
int waitFor(pid_t child) {
  int status = 0;
  for (int i = 0; i < 60000; ++i) {
    if (waitpid(child, &status, WNOHANG) == child) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  return -1;
}

// The text of thread `t`'s line `i`: its numbers, then filler of a length
// that varies with them, up to `longest`, so that a cut or a mix shows.
std::string textOf(int t, int i, int longest = 1200) {
  std::string text = "msg t" + std::to_string(t) + " n" + std::to_string(i) + " ";
  text.append(static_cast<std::size_t>((i * 37 + t * 101) % longest), static_cast<char>('a' + t));
  return text;
}

class ConsoleTest : public runtimetest::RuntimeTest {
 protected:
  void SetUp() override {
    // Under valgrind each case's child, which ends by _exit with the
    // runtime's threads and heap in place, ends with valgrind's own status.
    if (std::getenv("OXAPLW_UNDER_VALGRIND")) GTEST_SKIP() << "children end under valgrind";
  }
  // The lines of trace `name`, which a child wrote.
  std::vector<std::string> childLines(const std::string& name) const {
    return tracefiles::traceLines(folder(), name);
  }
  // Its lines without their time (the writer lifts a stamp that would go
  // backwards in the file; the console shows the put's own): the ids, the
  // level and the text.
  std::set<std::string> fileLines(const std::string& name) const {
    std::set<std::string> all;
    for (const std::string& line : childLines(name)) all.insert(untimed(line));
    return all;
  }
  static std::string untimed(const std::string& line) {
    plwrt::lineprefix::SecondCache cache;
    plwrt::lineprefix::Prefix p;
    if (!plwrt::lineprefix::parse(line.data(), line.data() + line.size(), p, cache)) return line;
    return std::to_string(p.pid) + " " + std::to_string(p.tid) + " " + std::to_string(p.level) +
           " " + line.substr(p.textAt);
  }
};

// Eight threads put into one trace whose stderr is a pipe read as it comes:
// every console line is a whole line of the file (its ids, level and text),
// each thread's in its order, without colour; the lines the console
// dropped are told at close, and with them every line is accounted for.
TEST_F(ConsoleTest, EightThreadsIntoAPipeGiveWholeLines) {
  constexpr int kThreads = 8;
  const int perThread = tracefiles::scaled(1500);
  int err[2];
  ASSERT_EQ(0, pipe(err));
  const std::string where = folder();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(err[0]);
    dup2(err[1], 2);
    close(err[1]);
    tracefiles::setVariable("PLWRT_CONSOLE", "other=0,*=all");
    tracefiles::setVariable("PLWRT_JOURNAL_KIB", "65536");  // the whole burst
    const PlwrInitRecord r = record("piped");
    PlwrHandle h = 0;
    if (!PLWR_CreateInstance(&h, &r, where.c_str())) _exit(3);
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < perThread; ++i)
          if (PLWR_PutInstanceWithId(h, 1000, 0, textOf(t, i).c_str()) != 1) ++failed;
      });
    for (std::thread& thread : threads) thread.join();
    PLWR_DeleteInstance(h);
    _exit(failed == 0 ? 0 : 4);
  }
  close(err[1]);
  const std::string out = readAll(err[0]);
  close(err[0]);
  ASSERT_EQ(0, waitFor(child));
  const std::set<std::string> file = fileLines("piped");
  ASSERT_EQ(static_cast<std::size_t>(kThreads * perThread), file.size());
  EXPECT_EQ(std::string::npos, out.find('\x1b')) << "no colour into a pipe";
  std::map<std::uint64_t, int> next;  // by thread id: the next line number it may show
  std::size_t shown = 0;
  long long dropped = 0;
  for (const std::string& line : splitLines(out)) {
    if (line.compare(0, 7, "plwrt: ") == 0) {
      // "plwrt: trace piped: N lines not shown on stderr, ..."
      const std::size_t at = line.find(": ", 7);
      ASSERT_NE(std::string::npos, at) << line;
      dropped = std::atoll(line.c_str() + at + 2);
      continue;
    }
    ASSERT_EQ(1u, file.count(untimed(line)))
        << "not a whole line of the file: " << line.substr(0, 80);
    plwrt::lineprefix::SecondCache cache;
    plwrt::lineprefix::Prefix p;
    ASSERT_TRUE(plwrt::lineprefix::parse(line.data(), line.data() + line.size(), p, cache));
    const int number = std::atoi(line.c_str() + line.find(" n", p.textAt) + 2);
    EXPECT_LE(next[p.tid], number) << "thread " << p.tid << " out of order";
    next[p.tid] = number + 1;
    ++shown;
  }
  EXPECT_GT(shown, 0u);
  EXPECT_EQ(static_cast<std::size_t>(kThreads * perThread), shown + dropped);
}

// On a terminal each line has its level's colour (error red, warning yellow,
// debug dim, info none) and the colour's end before its line feed, and a
// text's control bytes (but TAB, CR, LF) are shown as \xHH; with
// NO_COLOR set, or with the console's level below a line's, it is plain or
// not shown.
TEST_F(ConsoleTest, ColoursOnATerminalOnly) {
  int master = -1, slave = -1;
  ASSERT_EQ(0, openpty(&master, &slave, nullptr, nullptr, nullptr));
  struct termios raw;
  ASSERT_EQ(0, tcgetattr(slave, &raw));
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // line feeds as they are
  ASSERT_EQ(0, tcsetattr(slave, TCSANOW, &raw));
  const std::string where = folder();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(master);
    dup2(slave, 2);
    close(slave);
    tracefiles::setVariable("PLWRT_CONSOLE", "all");
    tracefiles::setVariable("NO_COLOR", nullptr);
    const PlwrInitRecord coloured = record("coloured");
    PlwrHandle h = 0;
    if (!PLWR_CreateInstance(&h, &coloured, where.c_str())) _exit(3);
    for (int level : {10, 20, 0, 1000, 500}) PLWR_PutInstanceWithId(h, level, 0, "msg x");
    // A text's control bytes do not reach the terminal as they are.
    PLWR_PutInstanceWithId(h, 500, 0, "msg \x1b]0;title\x07 a\tb\x7f");
    PLWR_DeleteInstance(h);
    tracefiles::setVariable("NO_COLOR", "1");
    tracefiles::setVariable("PLWRT_CONSOLE", "20");
    const PlwrInitRecord plain = record("plain");
    if (!PLWR_CreateInstance(&h, &plain, where.c_str())) _exit(4);
    for (int level : {10, 1000}) PLWR_PutInstanceWithId(h, level, 0, "msg y");
    PLWR_DeleteInstance(h);
    _exit(0);
  }
  close(slave);
  const std::string out = readAll(master, 10);
  close(master);
  ASSERT_EQ(0, waitFor(child));
  std::vector<std::string> shown;
  for (const std::string& line : splitLines(out)) {
    // The prefix's time and ids vary: the colour, the level and the text.
    const std::size_t esc = line.find('\x1b');
    const std::string colour = esc == 0 ? line.substr(0, line.find('m') + 1) : "";
    std::string rest = line.substr(colour.size());
    plwrt::lineprefix::SecondCache cache;
    plwrt::lineprefix::Prefix p;
    ASSERT_TRUE(plwrt::lineprefix::parse(rest.data(), rest.data() + rest.size(), p, cache)) << line;
    shown.push_back(colour + std::to_string(p.level) + " " + rest.substr(p.textAt));
  }
  EXPECT_EQ((std::vector<std::string>{"\x1b[31m10 msg x\x1b[0m", "\x1b[33m20 msg x\x1b[0m",
                                      "0 msg x", "\x1b[2m1000 msg x\x1b[0m", "500 msg x",
                                      "500 msg \\x1b]0;title\\x07 a\tb\\x7f", "10 msg y"}),
            shown);
}

// A stderr pipe that nobody reads: the puts go on at once, the file gets
// every line, the console keeps what fit (whole lines) and counts the rest.
TEST_F(ConsoleTest, AFullPipeDropsAndCountsItsOwnLinesOnly) {
  const int count = tracefiles::scaled(20000);
  int err[2], done[2];
  ASSERT_EQ(0, pipe(err));
  ASSERT_EQ(0, pipe(done));
  const std::string where = folder();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(err[0]);
    close(done[0]);
    dup2(err[1], 2);
    close(err[1]);
    tracefiles::setVariable("PLWRT_CONSOLE", "all");
    tracefiles::setVariable("PLWRT_JOURNAL_KIB", "65536");  // the whole burst
    const PlwrInitRecord r = record("full");
    PlwrHandle h = 0;
    if (!PLWR_CreateInstance(&h, &r, where.c_str())) _exit(3);
    for (int i = 0; i < count; ++i)
      if (PLWR_PutInstanceWithId(h, 1000, 0, textOf(0, i, 100).c_str()) != 1) _exit(4);
    // Every put returned with stderr full: now the test reads it, and the
    // count at close finds room.
    char c = 'd';
    if (write(done[1], &c, 1) != 1) _exit(5);
    PLWR_DeleteInstance(h);
    _exit(0);
  }
  close(err[1]);
  close(done[1]);
  char c = 0;
  struct pollfd p = {done[0], POLLIN, 0};
  ASSERT_EQ(1, poll(&p, 1, 60000)) << "a put waited for the full pipe";
  ASSERT_EQ(1, read(done[0], &c, 1));
  close(done[0]);
  const std::string out = readAll(err[0]);
  close(err[0]);
  ASSERT_EQ(0, waitFor(child));
  const std::set<std::string> file = fileLines("full");
  EXPECT_EQ(static_cast<std::size_t>(count), childLines("full").size());
  std::size_t shown = 0;
  long long dropped = -1;
  for (const std::string& line : splitLines(out)) {
    if (line.compare(0, 7, "plwrt: ") == 0) {
      dropped = std::atoll(line.c_str() + line.find(": ", 7) + 2);
      EXPECT_NE(std::string::npos, line.find("not shown on stderr")) << line;
      continue;
    }
    ASSERT_EQ(1u, file.count(untimed(line))) << line.substr(0, 80);
    ++shown;
  }
  EXPECT_GT(dropped, 0);
  EXPECT_LT(shown, static_cast<std::size_t>(count));
  EXPECT_EQ(static_cast<std::size_t>(count), shown + static_cast<std::size_t>(dropped));
}

}  // namespace
