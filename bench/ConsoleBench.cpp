// ConsoleBench.cpp - the cost of a put with the console (PLWRT_CONSOLE) on,
// beside the same put with it off, on one thread and on four. The console
// goes to this program's stderr, which the program makes itself before any
// trace opens (the console is made once per process), by --console=:
//   null  /dev/null (the default): the cost of building and writing the line
//   pipe  a pipe that a thread of the program reads as it comes
//   full  a pipe that nobody reads, full before the first put: every console
//         line is dropped and counted, the put goes on
// Names:
//   console/put/off, console/put/on   puts of "enter Order::submit()" into a
//                                     trace file, in rounds of 1000 (time per
//                                     round, real time; each round written
//                                     out untimed)
// A trace of each name lives for the whole run; "on" is the name
// PLWRT_CONSOLE names.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <thread>

#include "plwrt.h"

namespace {

constexpr const char* kText = "enter Order::submit()";

std::filesystem::path g_folder;
PlwrHandle g_on = 0;
PlwrHandle g_off = 0;
int g_unread = -1;  // --console=full: the read end, read only at the end

// Reads `fd` until its write ends close, on a thread of its own.
void drain(int fd) {
  std::thread([fd] {
    char buffer[65536];
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
  }).detach();
}

// Makes stderr what `sink` names; false for an unknown one.
bool makeStderr(const std::string& sink) {
  if (sink == "null") {
    const int fd = open("/dev/null", O_WRONLY);
    return fd >= 0 && dup2(fd, 2) == 2 && close(fd) == 0;
  }
  int ends[2];
  if ((sink != "pipe" && sink != "full") || pipe(ends) != 0) return false;
  if (dup2(ends[1], 2) != 2) return false;
  close(ends[1]);
  if (sink == "pipe") {
    drain(ends[0]);
    return true;
  }
  g_unread = ends[0];
  // Full: filled up to where a write would wait (the read end stays open).
  const int flags = fcntl(2, F_GETFL);
  fcntl(2, F_SETFL, flags | O_NONBLOCK);
  char block[4096];
  std::memset(block, '.', sizeof block);
  while (write(2, block, sizeof block) > 0) {
  }
  fcntl(2, F_SETFL, flags);
  return true;
}

// Each round's lines are written out untimed, so that no put waits for room
// in the journal: the time is the put's own.
void put(benchmark::State& state, PlwrHandle& handle) {
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) PLWR_PutInstanceWithId(handle, 1000, 0, kText);
    state.PauseTiming();
    if (state.thread_index() == 0) PLWR_InstanceFileBufferFlush(handle);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}

void BM_Off(benchmark::State& state) { put(state, g_off); }
void BM_On(benchmark::State& state) { put(state, g_on); }

BENCHMARK(BM_Off)->Name("console/put/off")->UseRealTime()->Threads(1)->Threads(4);
BENCHMARK(BM_On)->Name("console/put/on")->UseRealTime()->Threads(1)->Threads(4);

}  // namespace

int main(int argc, char** argv) {
  std::string sink = "null";
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--console=", 10) == 0)
      sink = argv[i] + 10;
    else
      argv[kept++] = argv[i];
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  if (!makeStderr(sink)) {
    std::fprintf(stdout, "unknown --console=%s (null, pipe or full)\n", sink.c_str());
    return 2;
  }
  setenv("PLWRT_CONSOLE", "on=all", 1);
  g_folder = std::filesystem::temp_directory_path() /
             ("oxaplw-console-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(g_folder);
  PlwrInitRecord on{}, off{};
  on.text1 = "on";
  off.text1 = "off";
  if (!PLWR_CreateInstance(&g_on, &on, g_folder.string().c_str()) ||
      !PLWR_CreateInstance(&g_off, &off, g_folder.string().c_str()))
    return 1;
  // The library's own notes go to stdout: stderr is the console's.
  benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
  reporter.SetErrorStream(&std::cout);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The close tells the lines dropped on stderr, which waits for room.
  if (g_unread >= 0) drain(g_unread);
  PLWR_DeleteInstance(g_on);
  PLWR_DeleteInstance(g_off);
  std::error_code ignored;
  std::filesystem::remove_all(g_folder, ignored);
  benchmark::Shutdown();
  return 0;
}
