// Resources that fail under a trace: a disk that fails every write (lines
// stay whole, what is dropped is counted, also at the delete), a file-size
// limit (POSIX only), a ring that cannot be made. The program holds the
// runtime's objects for the platform seam's fault injection.
#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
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
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "DurabilityFixture.h"
#include "os/Os.h"
#include "store/Journal.h"
#include "plwrtStats.h"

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

#if !defined(_WIN32)
// A file-size limit below the trace's file limit: files rotate under it, a
// line no file can hold is counted (one too long for the journal, and one in
// the journal under a limit lowered since), and a limit lowered while a file
// is open moves the lines into the next file. The process is never ended by
// SIGXFSZ and every file holds whole lines (linesOf checks).
TEST_F(DurabilityTest, AFileSizeLimitBelowTheTraceFileLimitRotatesTheFiles) {
  struct Case {
    const char* name;
    rlim_t atOpen;         // the limit as the trace opens
    rlim_t later;          // and after half the lines
    std::size_t longLine;  // a line of this many bytes after half the lines (0: none)
  };
  const Case cases[] = {
      {"below", 256 << 10, 256 << 10, 0},
      {"toolong", 256 << 10, 256 << 10, 256 << 10},
      // The journal (a 512 KiB ring under 1 MiB) takes lines up to 128 KiB.
      {"lowered", 1 << 20, 64 << 10, 100 << 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const struct rlimit open = {c.atOpen, RLIM_INFINITY};
      if (setrlimit(RLIMIT_FSIZE, &open) != 0) _exit(2);
      PlwrHandle h = 0;
      const PlwrInitRecord r = record(c.name, 4096);
      if (!PLWR_CreateInstance(&h, &r, folder().c_str())) _exit(3);
      const std::vector<std::string> texts = numbered("line of some length", 10000);
      for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i == texts.size() / 2) {
          PLWR_InstanceFileBufferFlush(h);
          const struct rlimit later = {c.later, RLIM_INFINITY};
          if (setrlimit(RLIMIT_FSIZE, &later) != 0) _exit(4);
          if (c.longLine > 0)
            PLWR_PutInstanceWithId(h, 1000, 0, std::string(c.longLine, 'x').c_str());
        }
        if (!PLWR_PutInstanceWithId(h, 1000, 0, texts[i].c_str())) _exit(6);
        if (i % 1000 == 0) PLWR_InstanceFileBufferFlush(h);
      }
      if (!PLWR_DeleteInstance(h)) _exit(7);
      _exit(0);
    }
    const int status = waitFor(child, 60);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(0, WEXITSTATUS(status));
    std::vector<std::string> expected = numbered("line of some length", 10000);
    if (c.longLine > 0)
      expected.insert(expected.begin() + 5000, "plwrt: 1 lines lost (File too large)");
    EXPECT_EQ(expected, textsOf(linesOf(folder(), c.name, child)));
    const std::regex pattern = runtimetest::fileNamePattern(c.name, child);
    int files = 0;
    for (const std::string& entry : tracefiles::entries(folder())) {
      if (!std::regex_match(entry, pattern)) continue;
      const std::uint64_t size = readFile(folder() + "/" + entry).size();
      EXPECT_LE(size, files++ == 0 ? c.atOpen : c.later) << entry;
    }
    EXPECT_GE(files, 3);
  }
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

// Dropped lines are told on stderr too: the first drop at once, with its
// count, and then no more than one line a minute; PLWR_GetStats returns the
// counts by cause.
TEST_F(DurabilityTest, DropsAreToldOnStderrAndCountedByCause) {
  PlwrHandle h = 0;
  const PlwrInitRecord r = record("told");
  tracefiles::setVariable("PLWRT_JOURNAL_KIB", "64");
  ASSERT_EQ(1, PLWR_CreateInstance(&h, &r, folder().c_str()));
  tracefiles::setVariable("PLWRT_JOURNAL_KIB", nullptr);
  ASSERT_EQ(1, PLWR_PutInstanceWithId(h, 1000, 0, "before"));
  ASSERT_EQ(1, PLWR_InstanceFileBufferFlush(h));
  testing::internal::CaptureStderr();
  plwrt::os::injectWriteFailures(1 << 30, ENOSPC, 10);
  int accepted = 0;
  for (int round = 0; round < 2; ++round) {
    for (const std::string& text : numbered("flood", 10000))
      accepted += PLWR_PutInstanceWithId(h, 1000, 0, text.c_str());
    PLWR_InstanceFileBufferFlush(h);  // tells, the second time within the minute not
  }
  plwrt::os::injectWriteFailures(0, 0, 0);
  ASSERT_EQ(1, PLWR_InstanceFileBufferFlush(h));
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_LT(accepted, 20000);
  const std::regex told(R"(plwrt: trace told: (\d+) lines dropped so far \((\d+) journal full, )"
                        R"((\d+) file not writable, 0 in a signal handler\); .*)");
  int lines = 0;
  for (const std::string& line : splitLines(err)) {
    std::smatch match;
    if (!std::regex_match(line, match, told)) continue;
    ++lines;
    EXPECT_GE(std::stol(match[1]), 1);
    EXPECT_LE(std::stol(match[1]), 20000 - accepted);
  }
  EXPECT_EQ(1, lines) << err;
  PlwrStats stats;
  stats.size = sizeof stats;
  ASSERT_EQ(1, PLWR_GetStats(h, &stats));
  EXPECT_EQ(static_cast<std::uint64_t>(accepted) + 1, stats.written);
  EXPECT_EQ(static_cast<std::uint64_t>(20000 - accepted),
            stats.droppedWriteFailing + stats.droppedJournalFull);
  EXPECT_GT(stats.droppedWriteFailing, 0u);
  EXPECT_EQ(0u, stats.droppedInHandler);
  EXPECT_EQ(0u, stats.cutOff);
  // A struct of an older, shorter layout gets the fields it has room for.
  PlwrStats shorter;
  std::memset(&shorter, 0xff, sizeof shorter);
  shorter.size = offsetof(PlwrStats, droppedJournalFull);
  ASSERT_EQ(1, PLWR_GetStats(h, &shorter));
  EXPECT_EQ(stats.written, shorter.written);
  EXPECT_EQ(~std::uint64_t{0}, shorter.droppedJournalFull);
  ASSERT_EQ(1, PLWR_DeleteInstance(h));
  // Refused: no struct, one too small to hold a count, a trace that is gone.
  EXPECT_EQ(0, PLWR_GetStats(h, nullptr));
  EXPECT_EQ(PLWR_E_NULL_ARGUMENT, lastError());
  shorter.size = 8;
  EXPECT_EQ(0, PLWR_GetStats(h, &shorter));
  EXPECT_EQ(PLWR_E_BAD_ARGUMENT, lastError());
  EXPECT_EQ(0, PLWR_GetStats(h, &stats));
  EXPECT_EQ(PLWR_E_UNKNOWN_HANDLE, lastError());
  EXPECT_EQ(0, PLWR_GetStats(0, &stats));
  EXPECT_EQ(PLWR_E_NOT_INITIALIZED, lastError());
}

#if defined(__linux__)
// A nearly full disk under puts of eight threads: no claim goes past the
// disk blocks reserved while another put still reserves them, so no store
// into the journal faults (SIGBUS); what the disk cannot take is dropped
// and counted. Root only: a small tmpfs in a mount namespace of its own.
TEST_F(DurabilityTest, ANearlyFullDiskUnderEightThreadsNeverFaultsAPut) {
  if (std::getenv("OXAPLW_UNDER_VALGRIND")) GTEST_SKIP() << "children end under valgrind";
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a small tmpfs";
  const std::string mounted = folder() + "/small";
  ASSERT_TRUE(std::filesystem::create_directory(mounted));
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE(run);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr))
        _exit(90);
      if (mount("tmpfs", mounted.c_str(), "tmpfs", 0, "size=1m") != 0) _exit(90);
      // All but 64 KiB taken.
      const int fill = open((mounted + "/fill").c_str(), O_WRONLY | O_CREAT, 0600);
      const std::vector<char> block(4096, 'f');
      while (fill >= 0 && write(fill, block.data(), block.size()) == 4096) {
      }
      if (fill < 0 || ftruncate(fill, lseek(fill, 0, SEEK_CUR) - 64 * 1024) != 0) _exit(91);
      close(fill);
      const int null = open("/dev/null", O_WRONLY);
      if (null < 0 || dup2(null, 2) < 0) _exit(92);
      PlwrHandle h = 0;
      const PlwrInitRecord r = record("full");
      if (!PLWR_CreateInstance(&h, &r, mounted.c_str())) _exit(93);
      std::vector<std::thread> threads;
      for (int t = 0; t < 8; ++t)
        threads.emplace_back([h] {
          const std::string text(100, 'x');
          for (int i = 0; i < 4000; ++i) PLWR_PutInstanceWithId(h, 1000, 0, text.c_str());
        });
      for (std::thread& thread : threads) thread.join();
      PLWR_DeleteInstance(h);
      _exit(0);
    }
    const int status = waitFor(child, 120);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 90) GTEST_SKIP() << "no tmpfs can be mounted";
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(0, WEXITSTATUS(status));
  }
}
#endif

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
