// OxaPLWTraceFormatter against the process-wide trace: the shared count, the
// runtime calls of each constructor, copying, destruction and static controls.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <memory>

#include "CallSummary.h"
#include "FormatterTraits.h"
#include "ProcessState.h"

namespace {

using F = OxaPLWTraceFormatter;
using Make =
    std::function<std::unique_ptr<F>(unsigned, unsigned, const std::string&, const std::string&)>;

// Checks how process-wide formatters share one trace through g_formatterInitCount: the
// construction that raises the count from 0 calls Initialize, and the destruction that returns it
// to 0 calls Finalize. Most tests note a position in the recorded calls, act, and compare what
// follows with expected strings. The count outlives a single test, so the fixture requires zero
// before and after each one. The static controls are exercised with no formatter alive.
const OxaPLWThreshold kLevels = distinctLevels<OxaPLWThreshold>();

// One row of the construction matrix. The two flags differ only for constructor 5, which sends its
// settings after its own Initialize but sends nothing when it joins a running trace.
struct Constructor {
  const char* name;
  Make make;
  bool hasSettings;      // 2 and 4: settings on every construction
  bool settingsIfFirst;  // 5: settings only when it initializes
};

// Rows with settings pass 1, 2, 3, so that kSettings fits them all. Both INIT_ modes carry the
// same flags and are therefore held to the same runtime calls.
std::vector<Constructor> constructors() {
  return {
      {"1: plain",
       [](unsigned a, unsigned b, const std::string& c, const std::string& d) {
         return std::make_unique<F>(a, b, c, d);
       },
       false, false},
      {"2: settings",
       [](unsigned a, unsigned b, const std::string& c, const std::string& d) {
         return std::make_unique<F>(a, b, c, d, 1, 2, 3);
       },
       true, true},
      {"3: levels",
       [](unsigned a, unsigned b, const std::string& c, const std::string& d) {
         return std::make_unique<F>(a, b, c, d, kLevels);
       },
       false, false},
      {"4: settings and levels",
       [](unsigned a, unsigned b, const std::string& c, const std::string& d) {
         return std::make_unique<F>(a, b, c, d, 1, 2, 3, kLevels);
       },
       true, true},
      {"5: INIT_ALWAYS",
       [](unsigned a, unsigned b, const std::string& c, const std::string& d) {
         return std::make_unique<F>(a, b, c, d, 1, 2, 3, kLevels, F::INIT_ALWAYS);
       },
       false, true},
      {"5: INIT_ATONCE",
       [](unsigned a, unsigned b, const std::string& c, const std::string& d) {
         return std::make_unique<F>(a, b, c, d, 1, 2, 3, kLevels, F::INIT_ATONCE);
       },
       false, true},
  };
}

// The order counts too, since whole sequences are compared: log level, file threshold, then
// shared-memory threshold.
const Calls kSettings = {"SetLogLevel 1", "SetFileThreshold 2", "SetShmThreshold 3"};

// The first list is taken by value, so appending leaves the caller's vector unchanged.
Calls concat(Calls a, const Calls& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class ProcessFormatterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rec::reset();
    // A fatal failure in SetUp skips the test body, so a leftover formatter cannot distort the
    // sequences expected there.
    ASSERT_EQ(g_formatterInitCount, 0) << "an earlier test left a formatter alive";
  }
  // The body's local formatters are already destroyed when this runs, so a count other than zero
  // means construction and destruction did not balance.
  void TearDown() override { EXPECT_EQ(g_formatterInitCount, 0); }
};

TEST_F(ProcessFormatterTest, LockIsReadyOnceTheLibraryIsLoaded) {
  EXPECT_EQ(g_formatterLockReady, 1);
}

TEST_F(ProcessFormatterTest, FirstFormatterInitializesSecondOnlyJoins) {
  // Six rows against six give 36 pairs. Both formatters are reset at the end of each round, so
  // every first one starts from a count of zero.
  for (const Constructor& first : constructors()) {
    for (const Constructor& second : constructors()) {
      SCOPED_TRACE(std::string("first ") + first.name + ", second " + second.name);
      rec::reset();
      auto a = first.make(7, 9, "alpha", "beta");
      Calls expected = {"Initialize 9 7 'alpha' 'beta'"};
      if (first.settingsIfFirst) expected = concat(expected, kSettings);
      EXPECT_EQ(callsSince(0), expected);
      EXPECT_EQ(g_formatterInitCount, 1);

      const std::size_t mark = rec::callCount();
      // These arguments differ from the first formatter's and must not reach the runtime: joining
      // makes no Initialize call.
      auto b = second.make(1, 2, "other", "elsewhere");
      // A second formatter of row 2 sends the three settings again, while one of row 5 sends
      // nothing.
      EXPECT_EQ(callsSince(mark), second.hasSettings ? kSettings : Calls{});
      EXPECT_EQ(g_formatterInitCount, 2);

      const std::size_t beforeDestroy = rec::callCount();
      b.reset();
      EXPECT_EQ(callsSince(beforeDestroy), Calls{});
      a.reset();
      // Measured from before the first destruction, so this also proves that the two destructors
      // together finalize only once.
      EXPECT_EQ(callsSince(beforeDestroy), Calls{"Finalize"});
    }
  }
}

TEST_F(ProcessFormatterTest, FinalizeComesOnceFromTheLastDestructorInAnyOrder) {
  // Formatter 0 made the Initialize call; the orders destroy it first, last and in the middle, so
  // Finalize cannot depend on which object initialized.
  const int orders[][3] = {{0, 1, 2}, {2, 1, 0}, {1, 0, 2}, {1, 2, 0}};
  for (const auto& order : orders) {
    SCOPED_TRACE(::testing::Message() << order[0] << order[1] << order[2]);
    rec::reset();
    std::unique_ptr<F> f[3];
    for (auto& p : f) p = std::make_unique<F>(7, 9, "alpha", "beta");
    const std::size_t mark = rec::callCount();
    f[order[0]].reset();
    f[order[1]].reset();
    EXPECT_EQ(callsSince(mark), Calls{});
    f[order[2]].reset();
    EXPECT_EQ(callsSince(mark), Calls{"Finalize"});
  }
}

TEST_F(ProcessFormatterTest, CycleRepeatsWithTheNewFormattersArguments) {
  { F first(7, 9, "alpha", "beta"); }
  { F second(1, 2, "gamma", "delta", 4, 5, 6); }
  // The count falls to zero between the blocks, so the second formatter initializes anew with its
  // own values, 1 and 2 printed as "2 1".
  EXPECT_EQ(callsSince(0),
            (Calls{"Initialize 9 7 'alpha' 'beta'", "Finalize", "Initialize 2 1 'gamma' 'delta'",
                   "SetLogLevel 4", "SetFileThreshold 5", "SetShmThreshold 6", "Finalize"}));
}

TEST_F(ProcessFormatterTest, CopyCountsAsAFormatterOfItsOwn) {
  // Distinct levels tell a copied table from a default one: the copy's message must carry 106,
  // where the default is 0.
  auto source = std::make_unique<F>(7, 9, "alpha", "beta", kLevels);
  const std::size_t mark = rec::callCount();
  auto copy = std::make_unique<F>(*source);
  EXPECT_EQ(g_formatterInitCount, 2);
  source.reset();
  EXPECT_EQ(callsSince(mark), Calls{}) << "copying and destroying the source call nothing";
  copy->mark("still here");
  EXPECT_EQ(rec::calls(rec::Fn::PutWithId).back().level, kLevels.markLevel)
      << "the copy keeps the levels";
  copy.reset();
  EXPECT_EQ(callsSince(mark), (Calls{"PutWithId 106 'msg still here'", "Finalize"}));
}

TEST_F(ProcessFormatterTest, AssignmentCopiesOnlyTheLevelTable) {
  F target(7, 9, "alpha", "beta");
  F source(1, 2, "x", "y", kLevels);
  const std::size_t mark = rec::callCount();
  // target starts with the default error level 10 and must send 108 afterwards. Both objects were
  // counted at construction, so assignment leaves the count at 2.
  target = source;
  const F& alias = target;
  F& self = (target = alias);
  EXPECT_EQ(&self, &target);
  EXPECT_EQ(g_formatterInitCount, 2);
  EXPECT_EQ(callsSince(mark), Calls{});
  target.error("e");
  EXPECT_EQ(rec::calls(rec::Fn::PutWithId).back().level, kLevels.errorLevel);
}

TEST_F(ProcessFormatterTest, FailedInitializeStillCountsTheFormatter) {
  // With a result of 0 the first formatter must still be counted. Otherwise the second would find
  // the count at zero and call Initialize again, but the expected list holds one Initialize and
  // one Finalize.
  rec::setResult(rec::Fn::Initialize, 0);
  {
    F a(7, 9, "alpha", "beta");
    F b(7, 9, "alpha", "beta");
    EXPECT_EQ(g_formatterInitCount, 2);
  }
  EXPECT_EQ(callsSince(0), (Calls{"Initialize 9 7 'alpha' 'beta'", "Finalize"}));
}

TEST_F(ProcessFormatterTest, FlushMakesOneCall) {
  F f(7, 9, "alpha", "beta");
  const std::size_t mark = rec::callCount();
  f.flush();
  EXPECT_EQ(callsSince(mark), Calls{"FileBufferFlush"});
}

TEST_F(ProcessFormatterTest, StaticSettingsReachTheRuntimeWithoutAFormatter) {
  // Three different results, one negative and one zero, show that each static setter hands back
  // the runtime's value unchanged.
  rec::setResult(rec::Fn::SetLogLevel, 42);
  rec::setResult(rec::Fn::SetFileThreshold, -3);
  rec::setResult(rec::Fn::SetShmThreshold, 0);
  EXPECT_EQ(F::cs_setLogLevel(F::TL_NON), 42);
  EXPECT_EQ(F::cs_setFileThreshold(F::TT_UNDER_WARN), -3);
  EXPECT_EQ(F::cs_setShmThreshold(F::ST_ALL), 0);
  EXPECT_EQ(callsSince(0),
            (Calls{"SetLogLevel -1", "SetFileThreshold 30", "SetShmThreshold 1000"}));
}

// The clear operations of both classes share one implementation.
TEST_F(ProcessFormatterTest, ClearOverloadsSelectTheModeByArgumentType) {
  // A long argument selects mode 1 and an int selects mode 2, so the suffix matters: 4L is
  // recorded as "1 4" but plain 6 as "2 6". Dropping an L in the overloaded call would change the
  // mode.
  F::cs_clearLogfilesTime(3L, "app");
  F::cs_clearLogfiles(4L, "app");
  F::cs_clearLogfilesNum(5, "app");
  F::cs_clearLogfiles(6, "app");
  // An empty name must arrive as empty text; a null would be summarized as <null>.
  F::cs_clearLogfiles(7, "");
  OxaPLWTraceFormatter2::cs_clearLogfilesTime(8L, "two");
  OxaPLWTraceFormatter2::cs_clearLogfilesNum(9, "two");
  EXPECT_EQ(callsSince(0),
            (Calls{"LogFileClear 'app' 1 3", "LogFileClear 'app' 1 4", "LogFileClear 'app' 2 5",
                   "LogFileClear 'app' 2 6", "LogFileClear '' 2 7", "LogFileClear 'two' 1 8",
                   "LogFileClear 'two' 2 9"}));
}

TEST_F(ProcessFormatterTest, ClearValueReachesTheRuntimeWhole) {
  F::cs_clearLogfilesTime(LONG_MAX, "app");
  // Where long is wider than int, a value narrowed on the way would no longer equal LONG_MAX.
  EXPECT_EQ(rec::calls(rec::Fn::LogFileClear).at(0).clearValue, LONG_MAX);
}

TEST_F(ProcessFormatterTest, LastErrorIsTheCodeOnlyWhenTheRuntimeReportsOne) {
  const struct {
    int result;
    int code;
    // Any nonzero result, -1 included, lets the code through. With result 0 the stored 77 is
    // ignored and 0 comes back, the same value as a reported code of 0.
    int expected;
  } cases[] = {{0, 77, 0}, {1, 77, 77}, {-1, 5, 5}, {1, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "result " << c.result << " code " << c.code);
    rec::setResult(rec::Fn::GetLastError, c.result);
    rec::setLastErrorCode(c.code);
    EXPECT_EQ(F::cs_getLastError(), c.expected);
  }
}

}  // namespace
