// When lines reach the file without a flush of the program: within the
// flush bound of an idle trace, and at once for a line of the flush level,
// after the lines before it.
#if !defined(_WIN32)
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
#endif

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "DurabilityFixture.h"
#include "os/Os.h"
#include "store/Journal.h"

namespace {

using namespace durabilitytest;

TEST_F(DurabilityTest, AnIdleTracesLinesAreInItsFileWithinTheBound) {
  tracefiles::setVariable("PLWRT_FLUSH_MS", "200");
  PlwrHandle h = 0;
  const PlwrInitRecord r = record("idle");
  ASSERT_EQ(1, PLWR_CreateInstance(&h, &r, folder().c_str()));
  tracefiles::setVariable("PLWRT_FLUSH_MS", nullptr);
  for (const std::string& text : numbered("idle", 1000))
    ASSERT_EQ(1, PLWR_PutInstanceWithId(h, 1000, 0, text.c_str()));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // Read from outside, no flush.
  EXPECT_EQ(numbered("idle", 1000), textsOf(linesOf(folder(), "idle", runtimetest::processId())));
  ASSERT_EQ(1, PLWR_DeleteInstance(h));
}

TEST_F(DurabilityTest, AFlushLevelWritesItsLinesAtOnceAfterTheLinesBefore) {
  tracefiles::setVariable("PLWRT_FLUSH_MS", "60000");
  tracefiles::setVariable("PLWRT_FLUSH_LEVEL", "10");
  PlwrHandle h = 0;
  const PlwrInitRecord r = record("urgent");
  ASSERT_EQ(1, PLWR_CreateInstance(&h, &r, folder().c_str()));
  tracefiles::setVariable("PLWRT_FLUSH_MS", nullptr);
  tracefiles::setVariable("PLWRT_FLUSH_LEVEL", nullptr);
  ASSERT_EQ(1, PLWR_PutInstanceWithId(h, 1000, 0, "routine"));
  ASSERT_EQ(1, PLWR_PutInstanceWithId(h, 10, 0, "error"));
  // The put writes them when the trace's write lock is free; when the writer
  // thread holds it (its first pass, as the trace starts), that thread writes
  // them before it lets go: within moments, never at the bound a minute on.
  const std::vector<std::string> expected = {"routine", "error"};
  std::vector<std::string> texts;
  for (int i = 0; i < 500 && texts != expected; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    texts = textsOf(linesOf(folder(), "urgent", runtimetest::processId()));
  }
  EXPECT_EQ(expected, texts);
  ASSERT_EQ(1, PLWR_DeleteInstance(h));
}

}  // namespace
