// The buffer policy: computed layouts take no heap memory below 1024
// characters and exactly one block of length + 1 from there on; a failed
// allocation drops the record silently, while the hex dump and the exception
// record let std::bad_alloc through. The global operator new of this program
// counts, and fails on request, only while library code runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "FormatterTraits.h"

namespace {

// ReturnNull gives null only to the nothrow forms of new; for the plain forms, which may not
// return null, it throws as Throw does.
enum class Failure { None, ReturnNull, Throw };

struct Tracker {
  bool active = false;  // counting library allocations
  int paused = 0;       // inside the runtime: not counted, never failed
  Failure failure = Failure::None;
  std::vector<std::size_t> sizes;
  // Failed requests are in sizes but not here. release() subtracts for each block freed while
  // tracking, even one taken earlier, so the count can go below zero.
  long live = 0;  // blocks taken while active and not yet released
};
// Per thread, so allocations on other threads neither count nor fail.
thread_local Tracker t_tracker;

bool tracking() { return t_tracker.active && t_tracker.paused == 0; }

void* allocate(std::size_t size, bool nothrow) {
  if (tracking()) {
    // push_back calls the replaced operator new, which lands here again; with paused at 1
    // tracking() is false and that request goes straight to malloc. Without the pause the
    // bookkeeping would recurse and record itself.
    ++t_tracker.paused;  // the bookkeeping itself allocates
    t_tracker.sizes.push_back(size);
    --t_tracker.paused;
    if (t_tracker.failure == Failure::Throw) throw std::bad_alloc();
    if (t_tracker.failure == Failure::ReturnNull) {
      if (nothrow) return nullptr;
      throw std::bad_alloc();
    }
  }
  // malloc(0) may return null, which operator new may not do for a zero size, so one byte is
  // requested.
  void* p = std::malloc(size ? size : 1);
  if (!p) {
    if (nothrow) return nullptr;
    throw std::bad_alloc();
  }
  if (tracking()) ++t_tracker.live;
  return p;
}

void release(void* p) {
  if (p && tracking()) --t_tracker.live;
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size, false); }
void* operator new[](std::size_t size) { return allocate(size, false); }
// An exception leaving a noexcept function would end the program, so the Throw mode surfaces here
// as null.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size, true);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size, true);
  } catch (...) {
    return nullptr;
  }
}
// Each form of delete must end in free, since each form of new above takes its memory from malloc.
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace {

// A count rather than a flag, so pairs may nest; a missing resume would leave later allocations
// uncounted until the next measure().
void pauseTracking() { ++t_tracker.paused; }
void resumeTracking() { --t_tracker.paused; }

// Tracks the library's allocations for one call of `op`.
struct Measured {
  std::vector<std::size_t> sizes;
  long leaked;
  bool threw;
};

Measured measure(OxaCoTraceFormatter& f, const std::function<void(OxaCoTraceFormatter&)>& op,
                 Failure failure = Failure::None) {
  t_tracker = Tracker();
  t_tracker.failure = failure;
  t_tracker.active = true;
  bool threw = false;
  try {
    op(f);
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  // Off before the result is built: copying sizes allocates, and with Failure::Throw still in
  // force that copy would fail.
  t_tracker.active = false;
  return Measured{t_tracker.sizes, t_tracker.live, threw};
}

struct ComputedCase {
  const char* name;
  // Builds the operation for a free-text piece of `n` characters; `extra` is
  // how many characters the layout adds around it.
  std::function<void(OxaCoTraceFormatter&, const std::string&)> op;
  std::size_t extra;
};

// extra counts the fixed characters: "enter " is 6 and "()" is 2, so 8. The stack and heap test
// confirms the sum through textLength() before it measures anything.
std::vector<ComputedCase> computedCases() {
  using F = OxaCoTraceFormatter;
  return {
      {"call layout", [](F& f, const std::string& s) { f.enter(s.c_str()); }, 8},  // "enter " s "()"
      {"call layout, two texts", [](F& f, const std::string& s) { f.returned("S", s.c_str()); }, 12},
      {"message layout", [](F& f, const std::string& s) { f.warn(s.c_str()); }, 6},  // "error " s
      {"decimal", [](F& f, const std::string& s) { f.arg(s.c_str(), 123L); }, 8},  // "arg " s " 123"
      {"quoted string", [](F& f, const std::string& s) { f.arg("v", s); }, 8},     // arg v "s"
  };
}

class BufferPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rec::reset();
    rec::setCallHooks(pauseTracking, resumeTracking);
  }
  void TearDown() override { rec::setCallHooks(nullptr, nullptr); }

  OxaPLWTraceFormatter formatter{1, 2, "t", "d"};
};

// Runs the operation untracked and reads the length of the delivered text; at(0) throws if nothing
// was delivered.
std::size_t textLength(const ComputedCase& c, OxaCoTraceFormatter& f, const std::string& piece) {
  const std::size_t mark = rec::callCount();
  c.op(f, piece);
  return rec::callsSince(mark).at(0).text.size();
}

TEST_F(BufferPolicyTest, StackBelow1024HeapOfExactlyLengthPlusOneFrom1024) {
  for (const ComputedCase& c : computedCases()) {
    SCOPED_TRACE(c.name);
    const std::size_t extra = c.extra;
    for (std::size_t length : {std::size_t{20}, std::size_t{1023}, std::size_t{1024}, std::size_t{1025},
                               std::size_t{65536}}) {
      SCOPED_TRACE(length);
      // Built outside measure(), so its own heap block is not counted. The smallest length, 20,
      // exceeds the largest extra, 12; otherwise the unsigned subtraction would wrap.
      const std::string piece(length - extra, 'p');
      ASSERT_EQ(textLength(c, formatter, piece), length);
      const Measured m = measure(formatter, [&](OxaCoTraceFormatter& f) { c.op(f, piece); });
      EXPECT_EQ(m.leaked, 0);
      if (length < 1024) {
        EXPECT_TRUE(m.sizes.empty()) << "no heap memory below 1024 characters";
      } else {
        // A text of 1024 characters must take a single block of 1025 bytes, with no growth in
        // steps.
        EXPECT_EQ(m.sizes, std::vector<std::size_t>{length + 1});
      }
    }
  }
}

TEST_F(BufferPolicyTest, FailedAllocationDropsTheRecordSilently) {
  // Long enough to need the heap, so there is an allocation to fail.
  const std::string piece(2000, 'q');
  for (const ComputedCase& c : computedCases()) {
    for (Failure failure : {Failure::ReturnNull, Failure::Throw}) {
      SCOPED_TRACE(::testing::Message() << c.name << (failure == Failure::Throw ? ", throwing" : ", null"));
      const std::size_t mark = rec::callCount();
      const Measured m =
          measure(formatter, [&](OxaCoTraceFormatter& f) { c.op(f, piece); }, failure);
      EXPECT_FALSE(m.threw);
      EXPECT_EQ(m.sizes.size(), 1u) << "the failure was injected";
      EXPECT_EQ(rec::callsSince(mark).size(), 0u) << "nothing is delivered";
      c.op(formatter, piece);
      EXPECT_EQ(rec::callsSince(mark).size(), 1u) << "the next call delivers normally";
    }
  }
}

TEST_F(BufferPolicyTest, ShortRecordsNeverFailForLackOfMemory) {
  // The failure is armed but should meet no request: the text has 15 characters and stays on the
  // stack.
  const Measured m = measure(formatter, [](OxaCoTraceFormatter& f) { f.call("Db", "open"); }, Failure::Throw);
  EXPECT_FALSE(m.threw);
  EXPECT_EQ(rec::calls(rec::Fn::PutWithId).back().text, "call Db::open()");
}

TEST_F(BufferPolicyTest, StringBufferFailurePassesToTheCaller) {
  // 64 bytes give four rows in appendHexRows, 4 * 3 + 64 * 3 = 204 characters: far below 1024, yet
  // this path is expected to need the heap.
  const unsigned char data[64] = {};
  const struct {
    const char* name;
    std::function<void(OxaCoTraceFormatter&)> op;
  } cases[] = {
      {"hex dump", [&data](OxaCoTraceFormatter& f) { f.arg("buf", data, sizeof data); }},
      {"exception", [](OxaCoTraceFormatter& f) { f.exception(OxaCoTraceFormatter::STDLIB, "boom"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t mark = rec::callCount();
    const Measured m = measure(formatter, c.op, Failure::Throw);
    EXPECT_TRUE(m.threw) << "std::bad_alloc reaches the caller";
    EXPECT_EQ(m.leaked, 0);
    EXPECT_EQ(rec::callsSince(mark).size(), 0u);
    c.op(formatter);
    EXPECT_EQ(rec::callsSince(mark).size(), 1u);
  }
}

}  // namespace
