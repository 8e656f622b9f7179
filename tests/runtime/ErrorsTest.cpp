// Error codes, each from the call that causes it, and the thread's last error.
#include <functional>
#include <string>
#include <thread>

#include "RuntimeFixture.h"

namespace {

using runtimetest::lastError;
using runtimetest::record;
using runtimetest::RuntimeTest;

using ErrorsTest = RuntimeTest;

// Provokes failures in the PLWR_ calls and checks what each leaves behind: the return value, the
// code PLWR_GetLastError reports and, for a bad trace name, the line on stderr. The first test
// sets up a live handle, a deleted handle and a path that cannot be a folder, then runs a table of
// lambdas against them. The later tests show that a failed call leaves a live trace usable and
// that the code belongs to the calling thread. The "before init" cases need a test in which no
// PLWR_Initialize has succeeded.
TEST_F(ErrorsTest, EachFailureSetsItsCode) {
  const PlwrInitRecord good = record("err");
  const PlwrInitRecord noName = record(nullptr);
  const PlwrInitRecord badName = record("a/b");
  const PlwrInitRecord ringed = record("ringed", 0, 4);
  const std::string notAFolder = folder() + "/plain";
  std::ofstream(notAFolder) << "x";
  // The parent of this path is a plain file, so no folder can be created here, which gives the I/O
  // case a failure that does not depend on permissions.
  const std::string underFile = notAFolder + "/sub";
  PlwrHandle h = 0;
  PlwrHandle first = 0;
  // This trace stays open through the table: it gives the null text case a valid handle, so that
  // only the text is wrong, and it holds the ring name that the last case asks for again.
  ASSERT_EQ(1, PLWR_CreateInstance(&first, &ringed, folder().c_str()));
  PlwrHandle deleted = 0;
  ASSERT_EQ(1, PLWR_CreateInstance(&deleted, &good, folder().c_str()));
  // The value is kept after the delete, so the table can show that a stale handle is refused like
  // an unknown one.
  ASSERT_EQ(1, PLWR_DeleteInstance(deleted));
  const std::string f = folder();

  struct Case {
    const char* what;
    // The calls run in the loop below, not while the table is built, and capture the locals by
    // reference, so those must outlive the loop.
    std::function<int()> call;
    int error;
  } cases[] = {
      {"null record", [&] { return PLWR_Initialize(nullptr, f.c_str()); }, PLWR_E_NULL_ARGUMENT},
      {"null name", [&] { return PLWR_Initialize(&noName, f.c_str()); }, PLWR_E_NULL_ARGUMENT},
      {"null folder", [&] { return PLWR_Initialize(&good, nullptr); }, PLWR_E_NULL_ARGUMENT},
      {"null handle pointer", [&] { return PLWR_CreateInstance(nullptr, &good, f.c_str()); },
       PLWR_E_NULL_ARGUMENT},
      {"null instance record", [&] { return PLWR_CreateInstance(&h, nullptr, f.c_str()); },
       PLWR_E_NULL_ARGUMENT},
      {"null text", [&] { return PLWR_PutInstanceWithId(first, 0, 0, nullptr); },
       PLWR_E_NULL_ARGUMENT},
      {"null clear text", [&] { return PLWR_LogFileClear(nullptr, 1, 1); }, PLWR_E_NULL_ARGUMENT},
      {"unknown handle", [&] { return PLWR_PutInstanceWithId(0xBADu, 0, 0, "x"); },
       PLWR_E_UNKNOWN_HANDLE},
      {"deleted handle put", [&] { return PLWR_PutInstanceWithId(deleted, 0, 0, "x"); },
       PLWR_E_UNKNOWN_HANDLE},
      {"deleted handle flush", [&] { return PLWR_InstanceFileBufferFlush(deleted); },
       PLWR_E_UNKNOWN_HANDLE},
      {"deleted handle level", [&] { return PLWR_SetInstanceLogLevel(deleted, 0); },
       PLWR_E_UNKNOWN_HANDLE},
      {"deleted handle file", [&] { return PLWR_SetInstanceFileThreshold(deleted, 0); },
       PLWR_E_UNKNOWN_HANDLE},
      {"deleted handle shm", [&] { return PLWR_SetInstanceShmThreshold(deleted, 0); },
       PLWR_E_UNKNOWN_HANDLE},
      {"second delete", [&] { return PLWR_DeleteInstance(deleted); }, PLWR_E_UNKNOWN_HANDLE},
      {"handle 0", [&] { return PLWR_DeleteInstance(0); }, PLWR_E_UNKNOWN_HANDLE},
      {"put before init", [&] { return PLWR_PutWithId(0, 0, "x"); }, PLWR_E_NOT_INITIALIZED},
      {"flush before init", [&] { return PLWR_FileBufferFlush(); }, PLWR_E_NOT_INITIALIZED},
      {"level before init", [&] { return PLWR_SetLogLevel(0); }, PLWR_E_NOT_INITIALIZED},
      {"file before init", [&] { return PLWR_SetFileThreshold(0); }, PLWR_E_NOT_INITIALIZED},
      {"shm before init", [&] { return PLWR_SetShmThreshold(0); }, PLWR_E_NOT_INITIALIZED},
      {"finalize before init", [&] { return PLWR_Finalize(); }, PLWR_E_NOT_INITIALIZED},
      {"bad name", [&] { return PLWR_Initialize(&badName, f.c_str()); }, PLWR_E_BAD_NAME},
      {"bad instance name", [&] { return PLWR_CreateInstance(&h, &badName, f.c_str()); },
       PLWR_E_BAD_NAME},
      {"bad mode", [&] { return PLWR_LogFileClear("err", 7, 1); }, PLWR_E_BAD_ARGUMENT},
      {"folder under a file", [&] { return PLWR_CreateInstance(&h, &good, underFile.c_str()); },
       PLWR_E_IO},
      {"ring name in use", [&] { return PLWR_CreateInstance(&h, &ringed, f.c_str()); },
       PLWR_E_RING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(0, c.call());
    // Preset so that a PLWR_GetLastError that writes nothing does not pass with the code of the
    // case before.
    int code = -1;
    EXPECT_NE(0, PLWR_GetLastError(&code));
    EXPECT_EQ(c.error, code);
  }
  ASSERT_EQ(1, PLWR_DeleteInstance(first));
}

// One bad record is tried through both ways of making a trace. Stderr is captured across the two
// calls and compared whole, so a second copy of the line, or other output, fails the test.
TEST_F(ErrorsTest, ABadTraceNameGivesOneLine) {
  // Names no other test uses: the same line is said once a minute.
  const struct {
    std::string name;
    // Control characters appear as ?, and a long name is cut: 63 b's and the slash make 64
    // characters, then ... stands for the other 101.
    std::string shown;  // as the line shows it
  } cases[] = {
      {"bad name once", "bad name once"},
      {"ctl\x1b]0;x\aname", "ctl?]0;x?name"},
      {std::string(63, 'b') + "/x" + std::string(100, 'y'), std::string(63, 'b') + "/..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    const PlwrInitRecord r = record(c.name.c_str());
    PlwrHandle h = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, PLWR_CreateInstance(&h, &r, folder().c_str()));
    EXPECT_EQ(0, PLWR_Initialize(&r, folder().c_str()));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ("plwrt: \"" + c.shown +
                  "\" is not a valid trace name (1 to 64 characters of A-Z a-z 0-9 . _ -, not . "
                  "or ..): no trace is made and its records are dropped\n",
              err);
  }
}

TEST_F(ErrorsTest, SecondInitializeFailsAndLeavesTheFirstLive) {
  const PlwrInitRecord r = record("twice");
  ASSERT_EQ(1, PLWR_Initialize(&r, folder().c_str()));
  EXPECT_EQ(0, PLWR_Initialize(&r, folder().c_str()));
  EXPECT_EQ(PLWR_E_ALREADY_INITIALIZED, lastError());
  EXPECT_EQ(1, PLWR_PutWithId(0, 0, "still live"));
  ASSERT_EQ(1, PLWR_Finalize());
  EXPECT_EQ(std::vector<std::string>{"still live"}, texts("twice"));
}

TEST_F(ErrorsTest, SuccessClearsTheCodeAndEachThreadHasItsOwn) {
  EXPECT_EQ(0, PLWR_PutWithId(0, 0, "x"));
  EXPECT_EQ(PLWR_E_NOT_INITIALIZED, lastError());
  int other = -1;
  // A new thread starts without an error although this one has failed. The join comes before the
  // check, so other is written by then.
  std::thread([&] { PLWR_GetLastError(&other); }).join();
  EXPECT_EQ(PLWR_E_NONE, other);
  EXPECT_EQ(PLWR_E_NOT_INITIALIZED, lastError());  // reading does not clear it
  PlwrHandle h = 0;
  const PlwrInitRecord r = record("ok");
  ASSERT_EQ(1, PLWR_CreateInstance(&h, &r, folder().c_str()));
  int code = -1;
  EXPECT_EQ(0, PLWR_GetLastError(&code));
  EXPECT_EQ(PLWR_E_NONE, code);
  ASSERT_EQ(1, PLWR_DeleteInstance(h));
  // The pointer may be null for a caller that wants the return value alone.
  EXPECT_EQ(0, PLWR_GetLastError(nullptr));
}

}  // namespace
