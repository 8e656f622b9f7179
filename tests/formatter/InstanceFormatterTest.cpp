// OxaPLWTraceFormatter2 against its own runtime instance.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <type_traits>

#include "CallSummary.h"
#include "FormatterTraits.h"
#include "ProcessState.h"

namespace {

using F2 = OxaPLWTraceFormatter2;

// Checks that creation, settings, records and deletion of a per-instance formatter all go through
// the handle its CreateInstance call wrote. The fixture resets the recorder and sets the next
// handle to 100, so the expected strings can name handles literally. Tests act on formatters, then
// compare the summarized calls in order, including the path where creation fails. The class must
// not be copyable because its destructor deletes the handle, and a second owner would delete it
// again.
static_assert(!std::is_copy_constructible<F2>::value && !std::is_copy_assignable<F2>::value,
              "a per-instance formatter owns its instance and cannot be copied");

// The levels run from 101 to 110, so a record sent with another field's level shows: enter is 101,
// time 107, error 108.
const OxaPLWThreshold2 kLevels = distinctLevels<OxaPLWThreshold2>();
// Fits only a formatter that got handle 100 and was built with the settings 1, 2, 3.
const Calls kSettings = {"SetInstanceLogLevel 100 1", "SetInstanceFileThreshold 100 2",
                         "SetInstanceShmThreshold 100 3"};

class InstanceFormatterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rec::reset();
    rec::setNextHandle(100);
  }
};

TEST_F(InstanceFormatterTest, EachConstructorsRuntimeCalls) {
  const struct {
    const char* name;
    std::function<std::unique_ptr<F2>()> make;
    bool settings;
    bool levels;
  } cases[] = {
      {"1", [] { return std::make_unique<F2>(7, 9, "alpha", "beta"); }, false, false},
      {"2", [] { return std::make_unique<F2>(7, 9, "alpha", "beta", 1, 2, 3); }, true, false},
      {"3", [] { return std::make_unique<F2>(7, 9, "alpha", "beta", kLevels); }, false, true},
      {"4", [] { return std::make_unique<F2>(7, 9, "alpha", "beta", 1, 2, 3, kLevels); }, true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec::reset();
    // Handles move on with each creation, so every case sets the number back to the 100 its
    // expected strings name.
    rec::setNextHandle(100);
    auto f = c.make();
    Calls expected = {"CreateInstance 9 7 'alpha' 'beta' -> 100"};
    if (c.settings) expected.insert(expected.end(), kSettings.begin(), kSettings.end());
    EXPECT_EQ(callsSince(0), expected);
    const rec::Call create = rec::calls(rec::Fn::CreateInstance).at(0);
    EXPECT_NE(create.pointer, nullptr);

    // The level table: defaults, or the caller's table.
    f->error("e");
    // The error record must carry 108 with the caller's table and 10 with the default one.
    const OxaPLWThreshold2 table = c.levels ? kLevels : OxaPLWThreshold2();
    EXPECT_EQ(rec::calls(rec::Fn::PutInstanceWithId).back().level, table.errorLevel);

    const std::size_t mark = rec::callCount();
    f.reset();
    EXPECT_EQ(callsSince(mark), Calls{"DeleteInstance 100"});
  }
}

TEST_F(InstanceFormatterTest, EveryCallCarriesTheHandleItsCreationWrote) {
  F2 a(7, 9, "alpha", "beta");
  F2 b(7, 9, "alpha", "beta");
  const std::vector<rec::Call> created = rec::calls(rec::Fn::CreateInstance);
  ASSERT_EQ(created.size(), 2u);
  EXPECT_NE(created[0].pointer, created[1].pointer)
      << "each formatter passes its own handle's address";
  const std::size_t mark = rec::callCount();
  // An unusual result shows that the setter returns what the runtime gave; the other two setters
  // return the recorder's 1.
  rec::setResult(rec::Fn::SetInstanceLogLevel, -9);
  EXPECT_EQ(b.setLogLevel(5), -9);
  EXPECT_EQ(b.setFileThreshold(6), 1);
  EXPECT_EQ(b.setShmThreshold(7), 1);
  b.flush();
  b.mark("m");
  a.flush();
  // b was created second and so holds 101; flushing a afterwards must still use 100, which rules
  // out a handle shared between formatters.
  EXPECT_EQ(callsSince(mark),
            (Calls{"SetInstanceLogLevel 101 5", "SetInstanceFileThreshold 101 6",
                   "SetInstanceShmThreshold 101 7", "InstanceFileBufferFlush 101",
                   "PutInstanceWithId 101 0 'msg m'", "InstanceFileBufferFlush 100"}));
}

TEST_F(InstanceFormatterTest, SettingsLeaveTheLevelTableAlone) {
  F2 f(7, 9, "alpha", "beta", kLevels);
  // The -1 goes to the runtime as a setting only; the next enter record still carries 101.
  f.setLogLevel(F2::TL_NON);
  f.enter("x");
  EXPECT_EQ(rec::calls(rec::Fn::PutInstanceWithId).back().level, kLevels.enterLevel);
}

TEST_F(InstanceFormatterTest, FailedCreationSkipsTheSettingsAndIsUsedAsTheRuntimeLeftIt) {
  // The settings would overwrite the creation's error code; records, the
  // level table and the delete still go with the handle the failure wrote.
  const struct {
    const char* name;
    std::function<std::unique_ptr<F2>()> make;
    bool levels;
  } cases[] = {
      {"settings", [] { return std::make_unique<F2>(7, 9, "alpha", "beta", 1, 2, 3); }, false},
      {"settings and levels",
       [] { return std::make_unique<F2>(7, 9, "alpha", "beta", 1, 2, 3, kLevels); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec::reset();
    // A result of 0 stands for failure, yet the recorder still writes a handle, and that handle
    // must be used from then on.
    rec::setResult(rec::Fn::CreateInstance, 0);
    rec::setNextHandle(0xDEAD);
    auto f = c.make();
    f->time("t");
    f.reset();
    // This is 107 with the caller's table and 1000 with the default; the handle 0xDEAD appears in
    // decimal as 57005.
    const int timeLevel = (c.levels ? kLevels : OxaPLWThreshold2()).timeLevel;
    EXPECT_EQ(callsSince(0), (Calls{"CreateInstance 9 7 'alpha' 'beta' -> 57005",
                                    "PutInstanceWithId 57005 " + std::to_string(timeLevel) + " 't'",
                                    "DeleteInstance 57005"}));
  }
}

TEST_F(InstanceFormatterTest, NeverTouchesTheProcessWideTrace) {
  // The reference sequence is recorded with no process-wide formatter alive; the same steps beside
  // one must give the same calls.
  const Calls alone = [] {
    rec::reset();
    rec::setNextHandle(100);
    { F2 f(7, 9, "alpha", "beta", 1, 2, 3); }
    return callsSince(0);
  }();
  rec::reset();
  OxaPLWTraceFormatter processWide(1, 1, "p", "q");
  rec::setNextHandle(100);
  const std::size_t mark = rec::callCount();
  { F2 f(7, 9, "alpha", "beta", 1, 2, 3); }
  EXPECT_EQ(callsSince(mark), alone);
  // Only processWide is counted; the per-instance formatter has come and gone without changing the
  // number.
  EXPECT_EQ(g_formatterInitCount, 1);
}

TEST_F(InstanceFormatterTest, LastErrorPassesTheCallersPointerAndTheResult) {
  rec::setResult(rec::Fn::GetLastError, 0);
  rec::setLastErrorCode(31);
  // The start value differs from 31, so a variable that was never written would show.
  int code = -1;
  EXPECT_EQ(F2::cs_getLastError(&code), 0);
  EXPECT_EQ(code, 31) << "the caller's variable holds what the runtime wrote";
  EXPECT_EQ(rec::calls(rec::Fn::GetLastError).at(0).pointer, &code);
}

}  // namespace
