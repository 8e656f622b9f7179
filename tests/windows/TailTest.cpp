// TailTest.cpp - plwrt-tail.exe reads the ring of a trace of this process,
// through the named file mapping, from a process of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Win32.h"
#include "plwrt.h"

namespace {

struct ToolRun {
  // Stays 255 when the path lookup, the pipe or the process start fails, so a tool that never ran
  // can't pass for one that exited with 0.
  DWORD status = 255;
  std::string out;
};

// Runs plwrt-tail.exe, found beside this program, with `arguments`; returns
// its exit status and what it wrote to its standard output.
ToolRun runTail(const std::string& arguments) {
  ToolRun run;
  char self[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, self, MAX_PATH);
  // A path too long for the buffer is cut off and the call returns the buffer size, so MAX_PATH
  // counts as failure too.
  if (length == 0 || length == MAX_PATH) return run;
  const std::string tool = (std::filesystem::path(self).parent_path() / "plwrt-tail.exe").string();

  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return run;
  // The pipe's handles are both created inheritable; the child needs just the write end.
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = writeEnd;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  // The quotes keep a tool path with blanks in it as one argument.
  std::string command = "\"" + tool + "\" " + arguments;
  PROCESS_INFORMATION process = {};
  const bool started = CreateProcessA(tool.c_str(), command.data(), nullptr, nullptr, TRUE, 0,
                                      nullptr, nullptr, &startup, &process);
  // The child holds its own copy. With this one left open, the pipe would never report its end and
  // the read loop below would hang.
  CloseHandle(writeEnd);
  if (started) {
    char buffer[4096];
    DWORD n = 0;
    // Read to the end before waiting: a child blocked on a full pipe would never exit.
    while (ReadFile(readEnd, buffer, sizeof buffer, &n, nullptr) && n > 0)
      run.out.append(buffer, n);
    WaitForSingleObject(process.hProcess, INFINITE);
    GetExitCodeProcess(process.hProcess, &run.status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  CloseHandle(readEnd);
  return run;
}

// The text of each line of `out` (after its fifth blank), CR LF or LF ended.
std::vector<std::string> texts(const std::string& out) {
  std::vector<std::string> all;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t at = 0;
    // Each pass moves `at` just past the next blank. For "a b c d e first one" it stops at 10,
    // giving "first one" with its inner blank kept. A line with fewer than five blanks yields an
    // empty string, so it still shows up in the comparison.
    for (int field = 0; field < 5 && at != std::string::npos; ++field) {
      at = line.find(' ', at);
      if (at != std::string::npos) ++at;
    }
    all.push_back(at == std::string::npos ? std::string() : line.substr(at));
    // For a last line without LF, `end` is the size, so this steps past it and ends the loop.
    start = end + 1;
  }
  return all;
}

TEST(Tail, ReadsTheRingOfAnotherProcessUntilTheTraceIsGone) {
  const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                       ("oxaplw-tail-" + std::to_string(GetCurrentProcessId()));
  std::filesystem::create_directories(folder);
  const std::string pid = std::to_string(GetCurrentProcessId());

  PlwrInitRecord record;
  record.number1 = 0;
  record.number2 = 4;  // a ring of 4 KiB
  record.text1 = "tailed";
  PlwrHandle handle = 0;
  ASSERT_EQ(1, PLWR_CreateInstance(&handle, &record, folder.string().c_str()));
  for (const char* text : {"first", "second", "third"})
    ASSERT_EQ(1, PLWR_PutInstanceWithId(handle, 1000, 0, text));

  // The trace must still be open here, as its ring is expected to go with PLWR_DeleteInstance.
  const ToolRun live = runTail(pid + " tailed");
  EXPECT_EQ(0u, live.status);
  EXPECT_EQ((std::vector<std::string>{"first", "second", "third"}), texts(live.out)) << live.out;

  ASSERT_EQ(1, PLWR_DeleteInstance(handle));
  EXPECT_NE(0u, runTail(pid + " tailed").status) << "a deleted trace's ring is still readable";
  EXPECT_NE(0u, runTail("").status) << "no arguments is a usage error";

  // With an error_code, a failed cleanup doesn't throw and fail the test.
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

}  // namespace
