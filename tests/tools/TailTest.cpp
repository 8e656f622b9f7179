// plwrt-tail on the live ring of a child process: --list, a snapshot, and -f
// until the child ends.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "RuntimeFixture.h"

namespace {

using runtimetest::record;
using runtimetest::RuntimeTest;
using runtimetest::splitLines;

// Gives back what the command writes to stdout. Its exit status is dropped, and a failed popen
// gives an empty string, the same as a command without output.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

using TailTest = RuntimeTest;

// Two pipes keep parent and child in step: the child reports over fromChild once its three records
// are put, then blocks on toChild until the parent has listed the rings, taken its snapshot and
// started the follower. Exit codes 3, 4 and 5 tell which step failed in the child.
TEST_F(TailTest, ReadsTheLiveRingOfAChildProcess) {
  int toChild[2], fromChild[2];
  ASSERT_EQ(0, pipe(toChild));
  ASSERT_EQ(0, pipe(fromChild));
  const std::string where = folder();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child: three records, then wait for the word, two more, and end.
    PlwrHandle h = 0;
    const PlwrInitRecord r = record("tailed", 0, 4);
    if (!PLWR_CreateInstance(&h, &r, where.c_str())) _exit(3);
    for (int i = 1; i <= 3; ++i)
      PLWR_PutInstanceWithId(h, 1000, 0, ("before " + std::to_string(i)).c_str());
    char c = 'r';
    if (write(fromChild[1], &c, 1) != 1) _exit(4);
    if (read(toChild[0], &c, 1) != 1) _exit(5);
    usleep(300000);  // let the follower catch up first
    for (int i = 1; i <= 2; ++i)
      PLWR_PutInstanceWithId(h, 1000, 0, ("after " + std::to_string(i)).c_str());
    // The ring is deleted next, so the follower gets time to print the last two records.
    usleep(300000);
    PLWR_DeleteInstance(h);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(1, read(fromChild[0], &c, 1));
  const std::string tool = PLWRT_TAIL_PATH;
  const std::string pid = std::to_string(child);

  const std::vector<std::string> listed = splitLines(run(tool + " --list"));
  EXPECT_NE(listed.end(), std::find(listed.begin(), listed.end(), pid + " tailed"));

  // The child is still blocked here, so the snapshot must hold exactly three records.
  const std::vector<std::string> snapshot = splitLines(run(tool + " " + pid + " tailed"));
  ASSERT_EQ(3u, snapshot.size());
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ("before " + std::to_string(i + 1), tracefiles::lineText(snapshot[i]));

  FILE* follower = popen((tool + " -f " + pid + " tailed").c_str(), "r");
  ASSERT_NE(nullptr, follower);
  // The byte's value does not matter; its arrival lets the child go on.
  ASSERT_EQ(1, write(toChild[1], &c, 1));
  std::string out;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, follower)) > 0)
    out.append(buffer, n);  // ends with the child
  // pclose gives the wait status, so the 0 expected below means that the follower exited by itself
  // with code 0.
  const int followStatus = pclose(follower);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(0, followStatus);
  std::vector<std::string> texts;
  for (const std::string& line : splitLines(out)) texts.push_back(tracefiles::lineText(line));
  // The follower first prints what the ring already held, then the records put while it was
  // running.
  EXPECT_EQ((std::vector<std::string>{"before 1", "before 2", "before 3", "after 1", "after 2"}),
            texts);

  // Gone with its process: no longer listed, nothing to read.
  const std::string after = run(tool + " --list");
  EXPECT_EQ(std::string::npos, after.find(pid + " tailed"));
  EXPECT_NE(0, system((tool + " " + pid + " tailed 2>/dev/null").c_str()));
  EXPECT_NE(0, system((tool + " 2>/dev/null").c_str()));
  for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) close(fd);
}

}  // namespace
