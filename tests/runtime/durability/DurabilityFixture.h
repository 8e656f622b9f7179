// DurabilityFixture.h - what the durability tests share: a temporary
// folder, the lines and texts of a trace's files (every file whole, every
// line well formed), numbered texts, journals left behind, and on POSIX the
// child processes that trace and die.
#ifndef OXAPLW_TESTS_DURABILITY_FIXTURE_H
#define OXAPLW_TESTS_DURABILITY_FIXTURE_H

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "RuntimeFixture.h"

namespace durabilitytest {

using runtimetest::lastError;
using runtimetest::readFile;
using runtimetest::record;
using runtimetest::splitLines;

inline const std::regex kLine(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} \d+ \d+ -?\d+ .*)");

// The lines of trace `name` of process `pid` in `folder`, file after file;
// every file must end in a whole line and hold no NUL byte.
inline std::vector<std::string> linesOf(const std::string& folder, const std::string& name,
                                        long pid) {
  const std::regex pattern = runtimetest::fileNamePattern(name, pid);
  std::vector<std::string> all;
  for (const std::string& entry : tracefiles::entries(folder)) {
    if (!std::regex_match(entry, pattern)) continue;
    const std::string content = readFile(folder + "/" + entry);
    EXPECT_EQ(std::string::npos, content.find('\0')) << entry;
    if (!content.empty()) {
      EXPECT_EQ('\n', content.back()) << entry << " ends in a torn line";
    }
    for (const std::string& line : splitLines(content)) {
      // The prefix decides (a regex over a 200 KiB text would overflow the stack).
      EXPECT_TRUE(std::regex_match(line.substr(0, 256), kLine))
          << "torn line: " << line.substr(0, 256);
      all.push_back(line);
    }
  }
  return all;
}

inline std::vector<std::string> textsOf(const std::vector<std::string>& lines) {
  std::vector<std::string> texts;
  for (const std::string& line : lines) texts.push_back(tracefiles::lineText(line));
  return texts;
}

inline std::vector<std::string> numbered(const std::string& stem, int count) {
  std::vector<std::string> texts;
  for (int i = 0; i < count; ++i) texts.push_back(stem + " " + std::to_string(i));
  return texts;
}

inline bool journalsLeft(const std::string& folder) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error))
    if (tracefiles::isJournal(it->path().filename().string())) return true;
  return false;
}

#if !defined(_WIN32)
// Waits for `child` at most `seconds`; kills it and returns -1 when it hangs.
inline int waitFor(pid_t child, int seconds) {
  int status = 0;
  for (int i = 0; i < seconds * 1000; ++i) {
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  return -1;
}

// True under valgrind (its preloaded library): a child forked from a threaded
// process there reports the other threads' memory as lost and exits with
// the tool's error status.
inline bool underValgrind() {
  const char* preload = std::getenv("LD_PRELOAD");
  return preload && std::strstr(preload, "vgpreload") != nullptr;
}

enum class Death { abort, segv, terminate, kill };

// In a child: a trace of `count` records, then the death.
// `settle`: waits before the puts until the writer thread, started with the
// trace, has made its first pass and sleeps, so that with a long flush bound
// the lines stay in the journal even on a loaded machine.
[[noreturn]] inline void traceAndDie(const std::string& folder, int count, Death how,
                                     bool settle = false) {
  const struct rlimit noCore = {0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  PlwrHandle h = 0;
  const PlwrInitRecord r = record("die");
  if (!PLWR_CreateInstance(&h, &r, folder.c_str())) _exit(3);
  if (settle) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (const std::string& text : numbered("record", count))
    if (!PLWR_PutInstanceWithId(h, 1000, 0, text.c_str())) _exit(4);
  switch (how) {
    case Death::abort:
      std::abort();
    case Death::segv:
      raise(SIGSEGV);
      break;
    case Death::terminate:
      std::terminate();
    case Death::kill:
      raise(SIGKILL);
      break;
  }
  _exit(5);
}
#endif

class DurabilityTest : public ::testing::Test {
 protected:
  const std::string& folder() const { return temp_.path(); }
  tracefiles::TempFolder temp_;
};

}  // namespace durabilitytest

#endif  // OXAPLW_TESTS_DURABILITY_FIXTURE_H
