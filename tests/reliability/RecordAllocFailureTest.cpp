// Allocation-failure sweep over every record operation of both formatters.
//
// For each operation and text length, allocation N of the operation fails for
// N = 1, 2, ... until a run in which no failure was injected: once with only
// allocation N failing, once with N and every later one failing. The computed
// layouts must swallow the failure and deliver nothing; the hex dump and the
// exception record must let std::bad_alloc through and deliver nothing. No run
// may leak, and the next call, with nothing failing, delivers normally.
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "FailingAllocator.h"
#include "OxaPLWTraceFormatter.h"
#include "OxaPLWTraceFormatter2.h"
#include "RecordingRuntime.h"

namespace {

using allocfail::Mode;

// One row of the sweep. The same row drives both formatters, because `run` takes their common base
// by reference and is handed the text from outside, so a row holds no state between runs.
struct Operation {
  const char* name;
  bool passesBadAlloc;  // hex dump and exception: no guard around the buffer
  std::function<void(OxaCoTraceFormatter&, const std::string&)> run;
};

// Built once, on the first call. The test makes that call in its loop header, before a failure
// window opens, so the table's own allocations are never the ones made to fail.
const std::vector<Operation>& operations() {
  static const std::vector<Operation> all = {
      {"enter(name)", false,
       [](OxaCoTraceFormatter& f, const std::string& t) { f.enter(t.c_str()); }},
      {"enter(scope, name)", false,
       [](OxaCoTraceFormatter& f, const std::string& t) { f.enter(t.c_str(), t.c_str()); }},
      {"exit(name)", false,
       [](OxaCoTraceFormatter& f, const std::string& t) { f.exit(t.c_str()); }},
      {"exit(scope, name)", false,
       [](OxaCoTraceFormatter& f, const std::string& t) { f.exit(t.c_str(), "x"); }},
      {"arg(name, data, size)", true,
       [](OxaCoTraceFormatter& f, const std::string& t) {
         // The text serves as both the name and the data, so the dump's input grows with the swept
         // length; the largest, 65536, fits an unsigned int.
         f.arg(t.c_str(), t.data(), static_cast<unsigned int>(t.size()));
       }},
      {"arg(name, string)", false,
       [](OxaCoTraceFormatter& f, const std::string& t) { f.arg("value", t); }},
      {"arg(name, long)", false,
       [](OxaCoTraceFormatter& f, const std::string& t) { f.arg(t.c_str(), -2147483647L - 1); }},
      {"call(name)", false,
       [](OxaCoTraceFormatter& f, const std::string& t) { f.call(t.c_str()); }},
      {"call(scope, name)", false,
       [](OxaCoTraceFormatter& f, const std::string& t) { f.call("Scope", t.c_str()); }},
      {"returned(name)", false,
       [](OxaCoTraceFormatter& f, const std::string& t) { f.returned(t.c_str()); }},
      {"returned(scope, name)", false,
       [](OxaCoTraceFormatter& f, const std::string& t) { f.returned(t.c_str(), nullptr); }},
      {"mark", false, [](OxaCoTraceFormatter& f, const std::string& t) { f.mark(t.c_str()); }},
      {"time", false, [](OxaCoTraceFormatter& f, const std::string& t) { f.time(t.c_str()); }},
      {"error", false, [](OxaCoTraceFormatter& f, const std::string& t) { f.error(t.c_str()); }},
      {"warn", false, [](OxaCoTraceFormatter& f, const std::string& t) { f.warn(t.c_str()); }},
      {"exception", true,
       [](OxaCoTraceFormatter& f, const std::string& t) {
         f.exception(OxaCoTraceFormatter::USERLIB, t.c_str());
       }},
  };
  return all;
}

// The recording runtime's own copies are bookkeeping, not the library's.
void pauseInjection() { allocfail::pauseOnThisThread(); }
void resumeInjection() { allocfail::resumeOnThisThread(); }

// Repeats a to z, so there is no null character inside and c_str() shows the callee the full
// length. For length 1025 the last index is 1024, and 1024 % 26 = 10 gives 'k'.
std::string textOfLength(std::size_t length) {
  std::string text(length, ' ');
  for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

// Collects the texts put since the last rec::reset(), through either put function, so one check
// serves both formatters. It allocates, so call it only with no failure window open.
std::vector<std::string> putTexts() {
  std::vector<std::string> texts;
  for (const rec::Call& c : rec::calls())
    if (c.fn == rec::Fn::PutWithId || c.fn == rec::Fn::PutInstanceWithId) texts.push_back(c.text);
  return texts;
}

class RecordAllocFailure : public ::testing::TestWithParam<Mode> {
 protected:
  // The hooks stay in place for both modes and are cleared afterwards, so that a suite run later
  // in the same process does not call them.
  static void SetUpTestSuite() { rec::setCallHooks(&pauseInjection, &resumeInjection); }
  static void TearDownTestSuite() { rec::setCallHooks(nullptr, nullptr); }
};

TEST_P(RecordAllocFailure, EveryFailurePointDropsOrPassesCleanly) {
  const Mode mode = GetParam();
  rec::reset();
  // Both formatters are built before any window opens: the sweep covers the record operations, not
  // construction.
  OxaPLWTraceFormatter process(0, 0, "alloc", "");
  OxaPLWTraceFormatter2 instance(0, 0, "alloc", "");
  struct Target {
    const char* name;
    OxaCoTraceFormatter& formatter;
  };
  const Target targets[] = {{"OxaPLWTraceFormatter", process}, {"OxaPLWTraceFormatter2", instance}};

  long failurePoints = 0;
  for (const Target& target : targets) {
    for (const Operation& op : operations()) {
      // One below, at and one above 1024, then 64 times that. With 16 operations and 2 formatters
      // this makes 160 sweeps for each mode.
      for (std::size_t length : {10u, 1023u, 1024u, 1025u, 65536u}) {
        SCOPED_TRACE(std::string(target.name) + " " + op.name + " length " +
                     std::to_string(length));
        const std::string text = textOfLength(length);

        // The text the operation delivers when nothing fails.
        rec::reset();
        op.run(target.formatter, text);
        const std::vector<std::string> expected = putTexts();
        ASSERT_EQ(expected.size(), 1u);

        // Has no upper bound: it ends at the first run without an injected failure. An operation
        // that allocates twice fails at n = 1 and n = 2, then runs undisturbed at n = 3 and leaves
        // the loop.
        for (long n = 1;; ++n) {
          SCOPED_TRACE("failing allocation " + std::to_string(n));
          rec::reset();
          const long liveBefore = allocfail::liveWindowBlocks();
          long failures = 0;
          bool threwBadAlloc = false;
          bool threwOther = false;
          {
            // The window covers the operation alone. The block closes it before putTexts() and the
            // expectations, which allocate themselves.
            allocfail::FailureWindow window(n, mode);
            try {
              op.run(target.formatter, text);
            } catch (const std::bad_alloc&) {
              threwBadAlloc = true;
            } catch (...) {
              threwOther = true;
            }
            // Must be read here, while the window still exists.
            failures = window.failures();
          }
          const std::vector<std::string> delivered = putTexts();
          EXPECT_EQ(allocfail::liveWindowBlocks(), liveBefore) << "leaked a block";
          EXPECT_FALSE(threwOther);
          if (failures == 0) {
            // Past the last allocation: the run is an ordinary one.
            EXPECT_FALSE(threwBadAlloc);
            EXPECT_EQ(delivered, expected);
            break;
          }
          ++failurePoints;
          EXPECT_TRUE(delivered.empty()) << "delivered a record despite a failed allocation";
          if (op.passesBadAlloc) {
            EXPECT_TRUE(threwBadAlloc) << "std::bad_alloc was swallowed";
          } else {
            EXPECT_FALSE(threwBadAlloc) << "an exception left a guarded record operation";
          }

          // Repeats the operation on the same formatter with no window open, to show that the
          // failure left no state that spoils later calls. The reset keeps the failed run's calls
          // out of the comparison.
          rec::reset();
          op.run(target.formatter, text);
          EXPECT_EQ(putTexts(), expected) << "the call after a failure did not deliver normally";
          // Stops at the first bad failure point, since the remaining ones would mostly repeat the
          // same report; the totals below are then not printed.
          if (::testing::Test::HasFailure()) return;
        }
      }
    }
  }
  std::cout << "allocation failure points reached: " << failurePoints << "\n";
  RecordProperty("failurePoints", static_cast<int>(failurePoints));
  // Without this the test could pass while checking nothing: if no allocation were intercepted,
  // every sweep would end at n = 1 as an ordinary run.
  EXPECT_GT(failurePoints, 0) << "the injection no longer reaches the library";
}

INSTANTIATE_TEST_SUITE_P(Modes, RecordAllocFailure,
                         ::testing::Values(Mode::OnlyNth, Mode::NthAndLater),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                           // Becomes the last part of the test's name, where GoogleTest accepts
                           // only letters, digits and underscores and needs each value to be
                           // unique.
                           return info.param == Mode::OnlyNth ? "OnlyNth" : "NthAndLater";
                         });

}  // namespace
