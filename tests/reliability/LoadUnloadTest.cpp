// Loads and unloads the library 500 times. Each cycle opens a probe module
// that links liboxaplw60, traces through new formatters and closes it again.
// After each close the library, its base library and the runtime must be gone
// from the process; each cycle's first formatter must initialize the runtime
// afresh (its trace file exists and holds the cycle's line); a put after the
// last formatter must be refused; and the process's descriptors and threads
// must be what they were before.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "TraceFiles.h"

namespace {

constexpr int kCycles = 500;
using ProbeCycle = int (*)(const char*, const char*);

bool loaded(const char* soname) {
  void* handle = dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
  if (!handle) return false;
  dlclose(handle);
  return true;
}

TEST(LoadUnload, EveryCycleLoadsAFreshLibraryAndLeavesNothingBehind) {
  tracefiles::TempFolder folder;
  ASSERT_FALSE(folder.path().empty());
  const char* const modules[] = {OXAPLW_SONAME, OXA60_SONAME, PLWRT_SONAME};
  for (const char* module : modules)
    ASSERT_FALSE(loaded(module)) << module << " loaded before the test";

  int descriptors = -1;
  int threads = -1;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    void* probe = dlopen(OXAPLW_PROBE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(probe, nullptr) << dlerror();
    auto run = reinterpret_cast<ProbeCycle>(dlsym(probe, "oxaplw_probe_cycle"));
    ASSERT_NE(run, nullptr) << dlerror();
    const std::string name = "cycle" + std::to_string(cycle);
    EXPECT_EQ(run(folder.path().c_str(), name.c_str()), 0) << "a put after finalize was accepted";
    ASSERT_EQ(dlclose(probe), 0) << dlerror();

    for (const char* module : modules) ASSERT_FALSE(loaded(module)) << module << " stayed loaded";
    const std::vector<std::string> lines = tracefiles::traceLines(folder.path(), name);
    ASSERT_EQ(lines.size(), 2u) << "the runtime was not initialized afresh";
    EXPECT_EQ(tracefiles::lineText(lines[0]), "enter Cycle::run()");
    EXPECT_EQ(tracefiles::traceLines(folder.path(), name + "-instance").size(), 1u);
    for (const std::string& file : tracefiles::traceFiles(folder.path(), name))
      unlink((folder.path() + "/" + file).c_str());
    for (const std::string& file : tracefiles::traceFiles(folder.path(), name + "-instance"))
      unlink((folder.path() + "/" + file).c_str());

    // The first cycle may leave what the loader keeps for good; from then on
    // nothing may grow.
    const int nowDescriptors = tracefiles::countEntries("/proc/self/fd");
    const int nowThreads = tracefiles::countEntries("/proc/self/task");
    if (cycle == 0) {
      descriptors = nowDescriptors;
      threads = nowThreads;
    }
    ASSERT_EQ(nowDescriptors, descriptors) << "descriptors leaked";
    ASSERT_EQ(nowThreads, threads) << "threads left running";
  }
  std::cout << "load/unload cycles: " << kCycles << "\n";
}

}  // namespace
