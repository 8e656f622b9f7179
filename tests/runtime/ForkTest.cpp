// A process that forks while its traces hold pending lines: each line is
// written once, by the parent; the child's own lines carry its process id and
// go into a file of its own, and the child leaves the parent's ring alone. POSIX only.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "RuntimeFixture.h"

namespace {

using runtimetest::record;
using runtimetest::RingView;
using runtimetest::RuntimeTest;

using ForkTest = RuntimeTest;

TEST_F(ForkTest, BufferedLinesAreWrittenOnceAndTheChildKeepsOffTheRing) {
  PlwrHandle h = 0;
  const PlwrInitRecord r = record("forked", 0, 4);
  ASSERT_EQ(1, PLWR_CreateInstance(&h, &r, folder().c_str()));
  const PlwrInitRecord p = record("pforked");
  ASSERT_EQ(1, PLWR_Initialize(&p, folder().c_str()));
  ASSERT_EQ(1, PLWR_PutInstanceWithId(h, 1000, 0, "parent before fork"));
  ASSERT_EQ(1, PLWR_PutWithId(1000, 0, "parent before fork"));

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // exit() flushes the child's traces at the end.
    const int ok = PLWR_PutInstanceWithId(h, 1000, 0, "from the child") &&
                   PLWR_PutWithId(1000, 0, "from the child");
    std::exit(ok ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));

  {
    RingView view("forked");  // still published: the child did not take it away
    ASSERT_TRUE(view.open());
    std::vector<std::string> ringTexts;
    for (const plwrt::ring::Record& rec : view.records())
      ringTexts.push_back(tracefiles::lineText(rec.text));
    EXPECT_EQ(std::vector<std::string>{"parent before fork"}, ringTexts);
  }
  ASSERT_EQ(1, PLWR_PutInstanceWithId(h, 1000, 0, "parent after fork"));
  ASSERT_EQ(1, PLWR_DeleteInstance(h));
  ASSERT_EQ(1, PLWR_Finalize());

  for (const char* name : {"forked", "pforked"}) {
    SCOPED_TRACE(name);
    // The parent's files hold the parent's lines, each once.
    std::vector<std::string> texts = this->texts(name);
    std::sort(texts.begin(), texts.end());
    const std::vector<std::string> expected =
        std::string(name) == "forked"
            ? std::vector<std::string>{"parent after fork", "parent before fork"}
            : std::vector<std::string>{"parent before fork"};
    EXPECT_EQ(expected, texts);
    // The child wrote a file of its own, under its process id.
    const std::regex pattern = runtimetest::fileNamePattern(name, child);
    std::vector<std::string> childLines;
    for (const std::string& entry : tracefiles::entries(folder()))
      if (std::regex_match(entry, pattern)) {
        const std::vector<std::string> more =
            runtimetest::splitLines(runtimetest::readFile(path(entry)));
        childLines.insert(childLines.end(), more.begin(), more.end());
      }
    ASSERT_EQ(1u, childLines.size());
    EXPECT_EQ("from the child", tracefiles::lineText(childLines[0]));
    EXPECT_NE(std::string::npos,
              childLines[0].find(" " + std::to_string(child) + " " + std::to_string(child) + " "))
        << childLines[0];
  }
}

TEST_F(ForkTest, ADaemonsRingGetsEveryRecordPutInTheDaemon) {
  PlwrHandle h = 0;
  const PlwrInitRecord r = record("daemonring", 0, 64);  // 127 records
  ASSERT_EQ(1, PLWR_CreateInstance(&h, &r, folder().c_str()));
  ASSERT_EQ(1, PLWR_PutInstanceWithId(h, 0, 0, "parent"));
  int report[2];
  ASSERT_EQ(0, pipe(report));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The daemon reports what its own ring holds through the pipe.
    close(report[0]);
    if (daemon(1, 1) != 0) _exit(3);
    for (int i = 0; i < 100; ++i)
      PLWR_PutInstanceWithId(h, 0, 0, ("daemon " + std::to_string(i)).c_str());
    RingView view("daemonring", static_cast<long>(getpid()));
    int count = 0;
    if (view.open())
      for (const plwrt::ring::Record& rec : view.records())
        if (tracefiles::lineText(rec.text) == "daemon " + std::to_string(count)) ++count;
    const ssize_t sent = write(report[1], &count, sizeof count);
    _exit(sent == sizeof count ? 0 : 4);
  }
  close(report[1]);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  int count = -1;
  ASSERT_EQ(static_cast<ssize_t>(sizeof count), read(report[0], &count, sizeof count));
  close(report[0]);
  EXPECT_EQ(100, count);
  ASSERT_EQ(1, PLWR_DeleteInstance(h));
}

// Children that put and _exit leave their lines in their journals (their
// writer threads end with them): the parent writes them while it lives,
// within the flush bound, each line once, and no journal is left.
TEST_F(ForkTest, ChildrenThatUnderscoreExitHaveTheirLinesWrittenWhileTheParentLives) {
  // Under valgrind each child ends by _exit with its own journal in place.
  if (std::getenv("OXAPLW_UNDER_VALGRIND")) GTEST_SKIP() << "children end under valgrind";
  PlwrHandle h = 0;
  const PlwrInitRecord r = record("kids");
  ASSERT_EQ(1, PLWR_CreateInstance(&h, &r, folder().c_str()));
  ASSERT_EQ(1, PLWR_PutInstanceWithId(h, 1000, 0, "parent"));
  constexpr int kChildren = 20;
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int j = 0; j < 3; ++j)
        PLWR_PutInstanceWithId(h, 1000, 0, ("child " + std::to_string(j)).c_str());
      _exit(0);
    }
    children.push_back(child);
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The parent keeps tracing; the default flush bound is a second.
  const auto texts = [&] {
    std::multiset<std::string> got;
    for (const pid_t child : children) {
      const std::regex pattern = runtimetest::fileNamePattern("kids", child);
      for (const std::string& entry : tracefiles::entries(folder()))
        if (std::regex_match(entry, pattern))
          for (const std::string& line :
               runtimetest::splitLines(runtimetest::readFile(path(entry))))
            got.insert(tracefiles::lineText(line));
    }
    return got;
  };
  const auto journals = [&] {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder()))
      if (tracefiles::isJournal(entry.path().filename().string())) ++count;
    return count;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((texts().size() < 3 * kChildren || journals() > 1) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::multiset<std::string> got = texts();
  for (int j = 0; j < 3; ++j)
    EXPECT_EQ(static_cast<std::size_t>(kChildren), got.count("child " + std::to_string(j)));
  EXPECT_EQ(static_cast<std::size_t>(3 * kChildren), got.size());
  EXPECT_EQ(1, journals());  // the parent's own
  ASSERT_EQ(1, PLWR_DeleteInstance(h));
}

}  // namespace
