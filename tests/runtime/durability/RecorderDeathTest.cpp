// The flight recorder's lines outlive the process: a SIGKILL leaves them in
// the journal, whose recovery writes them after the recovered lines; a
// SIGSEGV's crash handler writes them before the crash line. Either way
// once, between the markers, each under its own stamp; an ending signal
// dumps nothing. POSIX only (fork, signals).
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "DurabilityFixture.h"
#include "plwrtValues.h"

namespace {

using namespace durabilitytest;

// In a child: 3 lines for the file, 60 below its level, 1 more for the
// file, then the death.
[[noreturn]] void recordAndDie(const std::string& folder, int signal) {
  const struct rlimit noCore = {0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  setenv("PLWRT_RECORDER", "kept=all:100", 1);
  PlwrHandle h = 0;
  const PlwrInitRecord r = record("kept");
  if (!PLWR_CreateInstance(&h, &r, folder.c_str())) _exit(3);
  if (!PLWR_SetInstanceLogLevel(h, PLWR_LEVEL_WARN)) _exit(3);
  // Settled: the writer thread's first pass is over.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (const std::string& text : numbered("written", 3))
    if (!PLWR_PutInstanceWithId(h, 20, 0, text.c_str())) _exit(4);
  for (const std::string& text : numbered("kept", 60))
    if (!PLWR_PutInstanceWithId(h, 1000, 0, text.c_str())) _exit(4);
  if (!PLWR_PutInstanceWithId(h, 20, 0, "written 3")) _exit(4);
  raise(signal);
  _exit(5);
}

TEST_F(DurabilityTest, RecordedLinesComeBackOnceAfterAKillOrACrash) {
  struct Case {
    const char* what;
    int signal;
    bool dumped;
  };
  const Case cases[] = {
      {"SIGKILL", SIGKILL, true}, {"SIGSEGV", SIGSEGV, true}, {"SIGTERM", SIGTERM, false}};
  int round = 0;
  for (const Case& c : cases) {
#if defined(__SANITIZE_ADDRESS__)
    if (c.signal == SIGSEGV) continue;
#endif
    SCOPED_TRACE(c.what);
    const std::string sub = folder() + "/" + std::to_string(++round);
    ASSERT_TRUE(std::filesystem::create_directory(sub));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) recordAndDie(sub, c.signal);
    const int status = waitFor(child, 60);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(c.signal, WTERMSIG(status));
    // Recovery: the next trace made in the folder.
    PlwrHandle h = 0;
    const PlwrInitRecord r = record("next");
    ASSERT_EQ(1, PLWR_CreateInstance(&h, &r, sub.c_str()));
    ASSERT_EQ(1, PLWR_DeleteInstance(h));
    EXPECT_FALSE(journalsLeft(sub));

    const std::vector<std::string> lines = linesOf(sub, "kept", child);
    std::vector<std::string> texts = textsOf(lines);
    // A crash ends with its line (after the block: the crash line triggers
    // the dump); an ending signal writes no line of its own.
    if (c.signal == SIGSEGV) {
      ASSERT_FALSE(texts.empty());
      EXPECT_EQ(0u, texts.back().compare(0, 24, "plwrt: process ended by ")) << texts.back();
      texts.pop_back();
    }
    std::vector<std::string> expected = numbered("written", 4);
    if (c.dumped) {
      expected.push_back("plwrt: recorder: 60 lines below the trace's level");
      for (const std::string& text : numbered("kept", 60)) expected.push_back(text);
      expected.push_back("plwrt: recorder: end");
    }
    EXPECT_EQ(expected, texts);
    if (!c.dumped) continue;
    // Each kept line under its own stamp, level and thread: before the
    // last written line, which was put after them.
    const std::string after = lines[3].substr(0, 26);
    for (std::size_t i = 5; i < 65 && i < lines.size(); ++i) {
      EXPECT_LE(lines[i].substr(0, 26), after) << lines[i];
      EXPECT_NE(std::string::npos, lines[i].find(" 1000 kept ")) << lines[i];
    }
  }
}

}  // namespace
