// Allocation-failure sweep over the runtime's C functions.
//
// One session calls every function once (process-wide trace and one instance,
// texts of 10 to 65,536 characters). Allocation N of the session fails, for
// N = 1, 2, ... until a session in which nothing failed: once with only N
// failing, once with N and every later one failing. Each call must return 0 or
// 1 and set a non-zero last error when it returns 0; no exception may leave
// the C interface; nothing may leak once the traces are closed; and a session
// afterwards, with nothing failing, must succeed whole and write its lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "FailingAllocator.h"
#include "TraceFiles.h"
#include "plwrt.h"

namespace {

using allocfail::Mode;

struct Outcome {
  const char* call;
  int result;
  int lastError;
  bool threw;
};

const std::size_t kLengths[] = {10, 1023, 1024, 1025, 65536};

// The texts of one session, built before any failure is injected.
struct SessionNames {
  SessionNames(const std::string& folderPath, const std::string& traceName)
      : folder(folderPath),
        name(traceName),
        instance(traceName + "-instance"),
        clearText(folderPath + "/" + traceName) {}
  std::string folder, name, instance, clearText;
};

// Runs every runtime function once and notes what each call did into
// `outcomes`, whose capacity the caller reserved, so that the harness
// allocates nothing while a failure window is open.
void runSession(const SessionNames& names, std::vector<Outcome>& outcomes) {
  const std::string& folder = names.folder;
  outcomes.clear();
  auto note = [&](const char* call, auto body) {
    Outcome outcome{call, -1, 0, false};
    try {
      outcome.result = body();
    } catch (...) {
      outcome.threw = true;
    }
    int code = 0;
    PLWR_GetLastError(&code);
    outcome.lastError = code;
    outcomes.push_back(outcome);
  };
  static std::string texts[sizeof kLengths / sizeof kLengths[0]];
  for (std::size_t i = 0; i < sizeof kLengths / sizeof kLengths[0]; ++i)
    if (texts[i].empty()) texts[i] = std::string(kLengths[i], static_cast<char>('a' + i));

  const PlwrInitRecord record = {0, 0, names.name.c_str()};
  note("PLWR_Initialize", [&] { return PLWR_Initialize(&record, folder.c_str()); });
  note("PLWR_SetLogLevel", [] { return PLWR_SetLogLevel(1000); });
  note("PLWR_SetFileThreshold", [] { return PLWR_SetFileThreshold(0); });
  note("PLWR_SetShmThreshold", [] { return PLWR_SetShmThreshold(1000); });
  for (const std::string& text : texts)
    note("PLWR_PutWithId", [&] { return PLWR_PutWithId(1000, 0, text.c_str()); });
  note("PLWR_FileBufferFlush", [] { return PLWR_FileBufferFlush(); });

  PlwrHandle handle = 0;
  const PlwrInitRecord instanceRecord = {0, 0, names.instance.c_str()};
  note("PLWR_CreateInstance",
       [&] { return PLWR_CreateInstance(&handle, &instanceRecord, folder.c_str()); });
  note("PLWR_SetInstanceLogLevel", [&] { return PLWR_SetInstanceLogLevel(handle, 1000); });
  note("PLWR_SetInstanceFileThreshold", [&] { return PLWR_SetInstanceFileThreshold(handle, 0); });
  note("PLWR_SetInstanceShmThreshold", [&] { return PLWR_SetInstanceShmThreshold(handle, 1000); });
  for (const std::string& text : texts)
    note("PLWR_PutInstanceWithId",
         [&] { return PLWR_PutInstanceWithId(handle, 1000, 0, text.c_str()); });
  note("PLWR_InstanceFileBufferFlush", [&] { return PLWR_InstanceFileBufferFlush(handle); });
  note("PLWR_DeleteInstance", [&] { return PLWR_DeleteInstance(handle); });

  note("PLWR_LogFileClear", [&] { return PLWR_LogFileClear(names.clearText.c_str(), 2, 1000); });
  note("PLWR_Finalize", [] { return PLWR_Finalize(); });
}

// The same, into a new vector.
std::vector<Outcome> runSession(const SessionNames& names) {
  std::vector<Outcome> outcomes;
  outcomes.reserve(64);
  runSession(names, outcomes);
  return outcomes;
}

class RuntimeAllocFailure : public ::testing::TestWithParam<Mode> {};

TEST_P(RuntimeAllocFailure, CallsFailWithACodeAndTheRuntimeRecovers) {
  const Mode mode = GetParam();
  tracefiles::TempFolder folder;
  ASSERT_FALSE(folder.path().empty());

  // A first session settles whatever the runtime keeps for good.
  for (const Outcome& o : runSession(SessionNames(folder.path(), "warmup")))
    ASSERT_EQ(o.result, 1) << o.call;

  long failurePoints = 0;
  for (long n = 1;; ++n) {
    SCOPED_TRACE("failing allocation " + std::to_string(n));
    const SessionNames names(folder.path(), "sweep" + std::to_string(n));
    const long liveBefore = allocfail::liveWindowBlocks();
    std::vector<Outcome> outcomes;
    long failures = 0;
    outcomes.reserve(64);
    {
      allocfail::FailureWindow window(n, mode);
      runSession(names, outcomes);
      failures = window.failures();
    }
    for (const Outcome& o : outcomes) {
      SCOPED_TRACE(o.call);
      EXPECT_FALSE(o.threw) << "an exception crossed the C interface";
      EXPECT_TRUE(o.result == 0 || o.result == 1) << "result " << o.result;
      if (o.result == 0) {
        EXPECT_NE(o.lastError, 0) << "failed without an error code";
      }
      if (failures == 0) {
        EXPECT_EQ(o.result, 1);
      }
    }
    // Close whatever a failure left open, then nothing may remain.
    PLWR_Finalize();
    EXPECT_EQ(allocfail::liveWindowBlocks(), liveBefore) << "leaked a block";

    const SessionNames again(folder.path(), "again" + std::to_string(n));
    for (const Outcome& o : runSession(again))
      EXPECT_EQ(o.result, 1) << o.call << " failed after recovery, error " << o.lastError;
    EXPECT_EQ(tracefiles::traceLines(folder.path(), again.name).size(),
              sizeof kLengths / sizeof kLengths[0]);
    tracefiles::TempFolder::removeTree(folder.path());
    std::filesystem::create_directory(folder.path());
    if (failures == 0) break;
    ++failurePoints;
    if (::testing::Test::HasFailure()) break;
  }
  std::cout << "runtime allocation failure points reached: " << failurePoints << "\n";
  RecordProperty("failurePoints", static_cast<int>(failurePoints));
  EXPECT_GT(failurePoints, 0) << "the injection no longer reaches the runtime";
}

INSTANTIATE_TEST_SUITE_P(Modes, RuntimeAllocFailure,
                         ::testing::Values(Mode::OnlyNth, Mode::NthAndLater),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                           return info.param == Mode::OnlyNth ? "OnlyNth" : "NthAndLater";
                         });

}  // namespace
