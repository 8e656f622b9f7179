// Forks from a process whose threads trace, and daemon(): no hang, nothing
// put before the fork lost. POSIX only.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "DurabilityFixture.h"
#include "os/Os.h"
#include "store/Journal.h"

namespace {

using namespace durabilitytest;

TEST_F(DurabilityTest, ForksWhileSevenThreadsTraceNeverHang) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's allocator keeps its own locks, which a parent thread
  // may hold at the fork: the child then hangs in the allocator itself.
  GTEST_SKIP() << "the sanitizer's allocator is not fork safe with threads";
#endif
  if (underValgrind()) GTEST_SKIP() << "valgrind fails forked children of threaded processes";
  const PlwrInitRecord p = record("parent");
  ASSERT_EQ(1, PLWR_Initialize(&p, folder().c_str()));
  PlwrHandle h = 0;
  const PlwrInitRecord r = record("shared");
  ASSERT_EQ(1, PLWR_CreateInstance(&h, &r, folder().c_str()));
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 7; ++t)
    threads.emplace_back([&, t] {
      // Bursts with pauses: puts are under way at every fork, yet the
      // volume stays small enough for 2,000 forks to take seconds.
      while (!stop.load()) {
        for (int i = 0; i < 10; ++i) {
          // The program's own use of the time zone: the C library's lock
          // may be held at the fork.
          const time_t now = time(nullptr);
          struct tm parts;
          localtime_r(&now, &parts);
          PLWR_PutWithId(1000, 0, "thread line");
          PLWR_PutInstanceWithId(h, 1000, 0, t % 2 ? "odd" : "even");
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
  int hung = 0;
  int failed = 0;
  int forks = 0;
  // A few hangs are enough to tell; the test stays short.
  for (; forks < tracefiles::scaled(2000) && hung < 3; ++forks) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const int ok = PLWR_PutWithId(1000, 0, "from a child") &&
                     PLWR_PutInstanceWithId(h, 1000, 0, "from a child");
      std::exit(ok ? 0 : 3);
    }
    // A child that has not ended within a few seconds hangs.
    const int status = waitFor(child, 5);
    if (status == -1)
      ++hung;
    else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      ++failed;
  }
  stop.store(true);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, hung) << "of " << forks << " forks";
  EXPECT_EQ(0, failed);
  ASSERT_EQ(1, PLWR_DeleteInstance(h));
  ASSERT_EQ(1, PLWR_Finalize());
}

TEST_F(DurabilityTest, ADaemonLosesNothingPutBeforeIt) {
#if defined(__SANITIZE_ADDRESS__)
  // The daemon, forked from a process with the writer thread, writes the
  // lines: AddressSanitizer's allocator may hang in it (see the fork test).
  GTEST_SKIP() << "the sanitizer's allocator is not fork safe with threads";
#endif
  if (underValgrind()) GTEST_SKIP() << "valgrind fails forked children of threaded processes";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const PlwrInitRecord r = record("daemon");
    if (!PLWR_Initialize(&r, folder().c_str())) _exit(3);
    for (const std::string& text : numbered("before", 100)) PLWR_PutWithId(1000, 0, text.c_str());
    if (daemon(1, 1) != 0) _exit(4);
    PLWR_PutWithId(1000, 0, "in the daemon");
    // A daemon lives on: its writer finds the parent ended meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::exit(0);
  }
  const int status = waitFor(child, 20);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(0, WEXITSTATUS(status));
  // The daemon's own line, in its own file. The fork wrote nothing: the
  // lines put before it are written by the daemon, which recovers the
  // journal its parent left once that parent has ended (within a pass of
  // its writer).
  bool found = false;
  std::vector<std::string> before;
  for (int i = 0; i < 5000 && (!found || before.size() < 100); ++i) {
    for (const std::string& entry : tracefiles::entries(folder()))
      if (entry.find("daemon_") == 0 &&
          entry.find("_" + std::to_string(child) + "_") == std::string::npos &&
          readFile(folder() + "/" + entry).find("in the daemon\n") != std::string::npos)
        found = true;
    before = textsOf(linesOf(folder(), "daemon", child));
    if (!found || before.size() < 100) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(numbered("before", 100), before);
}

}  // namespace
