// Resources that fail under a trace: a disk that fails every write (lines
// stay whole, what is dropped is counted, also at the delete), a file-size
// limit (POSIX only), a ring that cannot be made. The program holds the
// runtime's objects for the platform seam's fault injection.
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

// A full disk's error, as the platform seam gives it.
#if defined(_WIN32)
const int kDiskFull = ERROR_DISK_FULL;
#else
const int kDiskFull = ENOSPC;
#endif

#if !defined(_WIN32)
// POSIX only: a file-size limit is setrlimit and SIGXFSZ.
TEST_F(DurabilityTest, AFileSizeLimitAboveTheTraceFileLimitNeverEndsTheProcess) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // 2 MiB, below the default journal: the journal keeps under it.
    const struct rlimit limit = {2 << 20, 2 << 20};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
    PlwrHandle h = 0;
    const PlwrInitRecord r = record("limited", 1024);
    if (!PLWR_CreateInstance(&h, &r, folder().c_str())) _exit(3);
    for (const std::string& text : numbered("line", 5000))
      if (!PLWR_PutInstanceWithId(h, 1000, 0, text.c_str())) _exit(4);
    if (!PLWR_DeleteInstance(h)) _exit(5);
    _exit(0);
  }
  const int status = waitFor(child, 60);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_EQ(numbered("line", 5000), textsOf(linesOf(folder(), "limited", child)));
}
#endif

TEST_F(DurabilityTest, AFailingDiskKeepsLinesWholeAndCountsWhatItDrops) {
  PlwrHandle h = 0;
  const PlwrInitRecord r = record("full");
  tracefiles::setVariable("PLWRT_JOURNAL_KIB", "256");  // the flood below is larger
  ASSERT_EQ(1, PLWR_CreateInstance(&h, &r, folder().c_str()));
  tracefiles::setVariable("PLWRT_JOURNAL_KIB", nullptr);
  for (const std::string& text : numbered("first", 100))
    ASSERT_EQ(1, PLWR_PutInstanceWithId(h, 1000, 0, text.c_str()));
  ASSERT_EQ(1, PLWR_InstanceFileBufferFlush(h));
  // Every write fails after 10 bytes, as on a full disk.
  plwrt::os::injectWriteFailures(1 << 30, kDiskFull, 10);
  for (const std::string& text : numbered("kept", 100))
    ASSERT_EQ(1, PLWR_PutInstanceWithId(h, 1000, 0, text.c_str()));
  EXPECT_EQ(0, PLWR_InstanceFileBufferFlush(h));
  EXPECT_EQ(PLWR_E_IO, lastError());
  {
    // The writer thread keeps trying meanwhile: a failing write's first
    // bytes stand at the file's end until it cuts them back, so a tail
    // without its line feed is left out here; every line before it must be
    // whole.
    const std::regex pattern = runtimetest::fileNamePattern("full", runtimetest::processId());
    std::vector<std::string> texts;
    for (const std::string& entry : tracefiles::entries(folder())) {
      if (!std::regex_match(entry, pattern)) continue;
      std::string content = readFile(folder() + "/" + entry);
      content.erase(content.find_last_of('\n') + 1);
      for (const std::string& line : splitLines(content)) {
        EXPECT_TRUE(std::regex_match(line.substr(0, 256), kLine)) << "torn line: " << line;
        texts.push_back(tracefiles::lineText(line));
      }
    }
    EXPECT_EQ(numbered("first", 100), texts);
  }
  plwrt::os::injectWriteFailures(0, 0, 0);
  ASSERT_EQ(1, PLWR_InstanceFileBufferFlush(h));
  std::vector<std::string> expected = numbered("first", 100);
  for (const std::string& text : numbered("kept", 100)) expected.push_back(text);
  EXPECT_EQ(expected, textsOf(linesOf(folder(), "full", runtimetest::processId())));

  // Beyond the journal's bound lines are dropped and counted in one line.
  plwrt::os::injectWriteFailures(1 << 30, kDiskFull, 10);
  int accepted = 0;
  const std::vector<std::string> flood = numbered("flood", 20000);
  for (const std::string& text : flood)
    accepted += PLWR_PutInstanceWithId(h, 1000, 0, text.c_str());
  EXPECT_LT(accepted, 20000);
  // Writing works again: what the journal kept goes out, then the gap's
  // count with the next line.
  plwrt::os::injectWriteFailures(0, 0, 0);
  ASSERT_EQ(1, PLWR_InstanceFileBufferFlush(h));
  ASSERT_EQ(1, PLWR_PutInstanceWithId(h, 1000, 0, "after"));
  ASSERT_EQ(1, PLWR_DeleteInstance(h));
  const std::vector<std::string> texts =
      textsOf(linesOf(folder(), "full", runtimetest::processId()));
  const std::string lost = " lines lost (" + plwrt::os::errorText(kDiskFull) + ")";
  int losses = 0;
  long lostCount = 0;
  std::size_t floods = 0;
  for (const std::string& text : texts) {
    const std::size_t digits = text.find_first_not_of("0123456789", 7);
    if (text.compare(0, 7, "plwrt: ") == 0 && digits > 7 && digits != std::string::npos &&
        text.substr(digits) == lost) {
      ++losses;
      lostCount += std::stol(text.substr(7, digits - 7));
    } else if (text.compare(0, 6, "flood ") == 0) {
      ++floods;
    }
  }
  EXPECT_EQ(1, losses);
  EXPECT_EQ(20000 - accepted, lostCount);
  EXPECT_EQ(static_cast<std::size_t>(accepted), floods);
  EXPECT_EQ("after", texts.back());
}

TEST_F(DurabilityTest, LinesDroppedAndStillPendingAtDeleteAreCounted) {
  PlwrHandle h = 0;
  const PlwrInitRecord r = record("fulldel");
  // A small journal, so that the flood fills it while the disk is full.
  tracefiles::setVariable("PLWRT_JOURNAL_KIB", "64");
  ASSERT_EQ(1, PLWR_CreateInstance(&h, &r, folder().c_str()));
  tracefiles::setVariable("PLWRT_JOURNAL_KIB", nullptr);
  plwrt::os::injectWriteFailures(1 << 30, kDiskFull, 10);
  int accepted = 0;
  for (const std::string& text : numbered("flood", 20000))
    accepted += PLWR_PutInstanceWithId(h, 1000, 0, text.c_str());
  ASSERT_LT(accepted, 20000);
  // The disk is still full at the delete: the count goes to stderr.
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, PLWR_DeleteInstance(h));
  const std::string err = testing::internal::GetCapturedStderr();
  plwrt::os::injectWriteFailures(0, 0, 0);
  EXPECT_NE(std::string::npos,
            err.find("plwrt: trace fulldel: " + std::to_string(20000 - accepted) + " lines lost (" +
                     plwrt::os::errorText(kDiskFull) +
                     ") as it closed; the lines not yet "
                     "written stay in its journal for recovery\n"))
      << err;
  // The lines accepted are recovered, and the count of the lost ones at
  // their place.
  EXPECT_EQ(1, plwrt::Journal::recoverFolder(folder()));
  std::size_t flood = 0;
  std::size_t lossLines = 0;
  for (const std::string& text : textsOf(linesOf(folder(), "fulldel", runtimetest::processId()))) {
    if (text.compare(0, 5, "flood") == 0) ++flood;
    if (text.find(" lines lost (") != std::string::npos) ++lossLines;
  }
  EXPECT_EQ(static_cast<std::size_t>(accepted), flood);
  EXPECT_EQ(1u, lossLines);
}

TEST_F(DurabilityTest, ARingThatCannotBeMadeLeavesTheTraceWorking) {
  plwrt::os::injectSharedFailures(1);
  PlwrHandle h = 0;
  const PlwrInitRecord r = record("noring", 0, 4);
  ASSERT_EQ(1, PLWR_CreateInstance(&h, &r, folder().c_str()));
  EXPECT_EQ(PLWR_E_NO_SPACE, lastError());
  ASSERT_NE(0u, h);
  ASSERT_EQ(1, PLWR_PutInstanceWithId(h, 1000, 0, "without a ring"));
  EXPECT_EQ(PLWR_E_NONE, lastError());
  ASSERT_EQ(1, PLWR_DeleteInstance(h));
  EXPECT_EQ(std::vector<std::string>{"without a ring"},
            textsOf(linesOf(folder(), "noring", runtimetest::processId())));
}

}  // namespace
