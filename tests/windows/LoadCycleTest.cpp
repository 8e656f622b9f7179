// LoadCycleTest.cpp - oxaplw60.dll loaded, used and unloaded 100 times in one
// process. This program links plwrt.dll but not the library, so the runtime
// stays loaded and shows what each cycle's formatters did to it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Win32.h"
#include "plwrt.h"

namespace {

constexpr int kCycles = 100;

using OpenFunction = void* (*)(const char*);
using CloseFunction = void (*)(void*);

bool isLoaded(const char* module) { return GetModuleHandleA(module) != nullptr; }

template <typename Function>
Function probeFunction(HMODULE probe, const char* name) {
  // Through void (*)(): the one function pointer type that every other
  // converts from without a warning.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(probe, name)));
}

// While the process trace is live, a flush of it succeeds; before
// PLWR_Initialize and after PLWR_Finalize it fails.
bool processTraceIsLive() { return PLWR_FileBufferFlush() == 1; }

TEST(LoadCycles, EachCycleInitializesAfreshAndUnloadsTheLibrary) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() /
      ("oxaplw-load-cycles-" + std::to_string(GetCurrentProcessId()));
  std::filesystem::create_directories(folder);
  ASSERT_FALSE(isLoaded("oxaplw60.dll"));

  for (int cycle = 1; cycle <= kCycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    HMODULE library = LoadLibraryA("oxaplw60.dll");
    ASSERT_NE(library, nullptr) << "error " << GetLastError();
    HMODULE probe = LoadLibraryA("oxaplw_cycle_probe.dll");
    ASSERT_NE(probe, nullptr) << "error " << GetLastError();
    const auto open = probeFunction<OpenFunction>(probe, "oxaplwProbeOpen");
    const auto close = probeFunction<CloseFunction>(probe, "oxaplwProbeClose");
    ASSERT_NE(open, nullptr);
    ASSERT_NE(close, nullptr);

    ASSERT_FALSE(processTraceIsLive());
    void* formatters = open(folder.string().c_str());
    EXPECT_TRUE(processTraceIsLive())
        << "the cycle's first formatter did not initialize the runtime";
    close(formatters);
    EXPECT_FALSE(processTraceIsLive()) << "the cycle's last formatter did not finalize the runtime";

    EXPECT_TRUE(FreeLibrary(probe));
    EXPECT_TRUE(FreeLibrary(library));
    ASSERT_FALSE(isLoaded("oxaplw_cycle_probe.dll"));
    ASSERT_FALSE(isLoaded("oxaplw60.dll")) << "the library stayed loaded";
    ASSERT_FALSE(isLoaded("oxa60.dll")) << "the base library stayed loaded";
  }

  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

}  // namespace
