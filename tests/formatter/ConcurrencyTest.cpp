// Formatters used from many threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "CallSummary.h"
#include "FormatterTraits.h"
#include "ProcessState.h"

namespace {

// Drives formatters from eight threads and, once they have joined, checks what the recording
// runtime saw. The threads compete in building, copying and destroying process-wide formatters,
// share a single formatter, or run per-instance formatters beside process-wide ones. The tests
// share the recorder and g_formatterInitCount, so the fixture resets the recorder around each
// test, and formatters must be gone before the count is compared with zero.
constexpr int kThreads = 8;

using F = OxaPLWTraceFormatter;

// Builds a formatter with constructor 1..5 by `which`.
std::unique_ptr<F> build(int which) {
  const OxaPLWThreshold levels;
  // Remainders 0 to 4 pick constructors 1 to 5; thread 7 in round 149 passes 156, which gives 1
  // and so constructor 2.
  switch (which % 5) {
    case 0:
      return std::make_unique<F>(1, 2, "t", "d");
    case 1:
      return std::make_unique<F>(1, 2, "t", "d", 1000, 0, 1000);
    case 2:
      return std::make_unique<F>(1, 2, "t", "d", levels);
    case 3:
      return std::make_unique<F>(1, 2, "t", "d", 1000, 0, 1000, levels);
    default:
      return std::make_unique<F>(1, 2, "t", "d", 1000, 0, 1000, levels, F::INIT_ATONCE);
  }
}

void runThreads(const std::function<void(int)>& body) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(body, t);
  // Joining here lets callers read the recorder without a race and lets bodies capture the
  // caller's locals by reference.
  for (auto& th : threads) th.join();
}

class ConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override { rec::reset(); }
  void TearDown() override { rec::reset(); }
};

// Initialization and finalization take a while in the recording runtime, so
// any gap in the lock shows as overlapping calls or records outside a trace.
TEST_F(ConcurrencyTest, CountingIsSerializedAcrossThreads) {
  rec::setLifecycleDelay(std::chrono::microseconds(200));
  rec::setKeepPutTexts(false);
  runThreads([](int t) {
    for (int i = 0; i < 150; ++i) {
      auto f = build(t + i);
      f->enter("Worker", "run");
      // Every third round the original dies before the exit record, so the copy's own count must
      // keep the trace open.
      if (i % 3 == 0) {
        F copy(*f);
        f.reset();
        copy.exit("Worker", "run");
      }
    }
  });
  EXPECT_EQ(g_formatterInitCount, 0);
  const rec::Violations v = rec::violations();
  EXPECT_EQ(v.overlappingLifecycle, 0);
  EXPECT_EQ(v.doubleInitialize, 0);
  EXPECT_EQ(v.finalizeWhenIdle, 0);
  EXPECT_EQ(v.putOutsideTrace, 0);

  std::string sequence;
  for (const rec::Call& c : rec::calls()) {
    if (c.fn == rec::Fn::Initialize) sequence += 'I';
    if (c.fn == rec::Fn::Finalize) sequence += 'F';
  }
  ASSERT_FALSE(sequence.empty());
  for (std::size_t i = 0; i < sequence.size(); ++i) {
    ASSERT_EQ(sequence[i], i % 2 == 0 ? 'I' : 'F') << "at " << i << " of " << sequence;
  }
  EXPECT_EQ(sequence.back(), 'F');
  // Each thread writes 150 enter records and 50 exits (rounds 0, 3, ... 147), so eight threads
  // make 1600.
  EXPECT_EQ(rec::putCount(), static_cast<std::size_t>(kThreads * (150 + 50)));
}

TEST_F(ConcurrencyTest, ManyThreadsTraceThroughOneFormatterWithNothingLost) {
  constexpr int kRecords = 5000;
  F f(1, 2, "t", "d");
  runThreads([&f](int t) {
    // The thread number makes all 40000 texts distinct; a lost or doubled text would leave the set
    // smaller.
    const std::string prefix = "t" + std::to_string(t) + " ";
    for (int i = 0; i < kRecords; ++i) f.mark((prefix + std::to_string(i)).c_str());
  });
  std::set<std::string> seen;
  for (const rec::Call& c : rec::calls(rec::Fn::PutWithId)) seen.insert(c.text);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kRecords));
  EXPECT_EQ(seen.count("msg t7 4999"), 1u);
}

TEST_F(ConcurrencyTest, InstanceFormattersBesideProcessWideOnes) {
  rec::setKeepPutTexts(false);
  runThreads([](int t) {
    for (int i = 0; i < 200; ++i) {
      if (t % 2 == 0) {
        OxaPLWTraceFormatter2 f(1, 2, "i", "d");
        f.warn("w");
      } else {
        auto f = build(i);
        f->warn("w");
      }
    }
  });
  // Multisets keep repeated handles, so the comparison also requires as many deletions as
  // creations for each handle value.
  std::multiset<PlwrHandle> created, deleted;
  for (const rec::Call& c : rec::calls()) {
    if (c.fn == rec::Fn::CreateInstance) created.insert(c.handle);
    if (c.fn == rec::Fn::DeleteInstance) deleted.insert(c.handle);
  }
  EXPECT_EQ(created.size(), 4u * 200u);
  EXPECT_EQ(created, deleted);
  EXPECT_EQ(g_formatterInitCount, 0);
  EXPECT_EQ(rec::violations().putOutsideTrace, 0);
}

}  // namespace
