// When lines reach the file without a flush of the program: within the
// flush bound of an idle trace, and at once for a line of the flush level,
// after the lines before it.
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

TEST_F(DurabilityTest, AnIdleTracesLinesAreInItsFileWithinTheBound) {
  setenv("PLWRT_FLUSH_MS", "200", 1);
  PlwrHandle h = 0;
  const PlwrInitRecord r = record("idle");
  ASSERT_EQ(1, PLWR_CreateInstance(&h, &r, folder().c_str()));
  unsetenv("PLWRT_FLUSH_MS");
  for (const std::string& text : numbered("idle", 1000))
    ASSERT_EQ(1, PLWR_PutInstanceWithId(h, 1000, 0, text.c_str()));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // Read from outside, no flush.
  EXPECT_EQ(numbered("idle", 1000), textsOf(linesOf(folder(), "idle", getpid())));
  ASSERT_EQ(1, PLWR_DeleteInstance(h));
}

TEST_F(DurabilityTest, AFlushLevelWritesItsLinesAtOnceAfterTheLinesBefore) {
  setenv("PLWRT_FLUSH_MS", "60000", 1);
  setenv("PLWRT_FLUSH_LEVEL", "10", 1);
  PlwrHandle h = 0;
  const PlwrInitRecord r = record("urgent");
  ASSERT_EQ(1, PLWR_CreateInstance(&h, &r, folder().c_str()));
  unsetenv("PLWRT_FLUSH_MS");
  unsetenv("PLWRT_FLUSH_LEVEL");
  ASSERT_EQ(1, PLWR_PutInstanceWithId(h, 1000, 0, "routine"));
  ASSERT_EQ(1, PLWR_PutInstanceWithId(h, 10, 0, "error"));
  EXPECT_EQ((std::vector<std::string>{"routine", "error"}),
            textsOf(linesOf(folder(), "urgent", getpid())));
  ASSERT_EQ(1, PLWR_DeleteInstance(h));
}

}  // namespace
