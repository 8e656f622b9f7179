// The buffer policy: computed layouts take no heap memory below 1024
// characters and exactly one block of length + 1 from there on; a failed
// allocation drops the record silently, while the hex dump and the exception
// record let std::bad_alloc through. The program's operator new is the
// failing allocator of tests/support, paused while the recording runtime
// copies what it is given.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "FailingAllocator.h"
#include "FormatterTraits.h"

namespace {

using allocfail::FailureWindow;
using allocfail::Mode;

struct Measured {
  long allocations;
  std::size_t firstSize;
  long leaked;
  bool threw;
};

// Runs `op` on `f` in a window that fails allocation `n` and later ones.
Measured measure(OxaCoTraceFormatter& f, const std::function<void(OxaCoTraceFormatter&)>& op,
                 long n = allocfail::kNeverFail) {
  const long before = allocfail::liveWindowBlocks();
  bool threw = false;
  long allocations = 0;
  std::size_t firstSize = 0;
  {
    FailureWindow window(n, Mode::NthAndLater);
    try {
      op(f);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    allocations = window.allocations();
    firstSize = window.sizeOf(1);
  }
  return Measured{allocations, firstSize, allocfail::liveWindowBlocks() - before, threw};
}

struct ComputedCase {
  const char* name;
  std::function<void(OxaPLWTraceFormatter&, const std::string&)> op;
  std::size_t extra;  // characters the layout adds around the piece
};

std::vector<ComputedCase> computedCases() {
  using F = OxaPLWTraceFormatter;
  return {
      {"call layout", [](F& f, const std::string& s) { f.enter(s.c_str()); },
       8},  // "enter " s "()"
      {"call layout, two texts", [](F& f, const std::string& s) { f.returned("S", s.c_str()); },
       12},
      {"message layout", [](F& f, const std::string& s) { f.warn(s.c_str()); }, 6},  // "error " s
      {"decimal", [](F& f, const std::string& s) { f.arg(s.c_str(), 123L); },
       8},                                                                      // "arg " s " 123"
      {"quoted string", [](F& f, const std::string& s) { f.arg("v", s); }, 8},  // arg v "s"
      // The exact values share the decimal record's policy.
      {"double", [](F& f, const std::string& s) { f.arg(s.c_str(), 2.5); }, 8},  // arg s 2.5
      {"unsigned long long", [](F& f, const std::string& s) { f.arg(s.c_str(), 10ull); },
       7},  // arg s 10
      {"null pointer", [](F& f, const std::string& s) { f.arg(s.c_str(), nullptr); },
       8},  // arg s 0x0
      {"C string", [](F& f, const std::string& s) { f.arg("v", s.c_str()); }, 8},
      {"string view", [](F& f, const std::string& s) { f.arg("v", std::string_view(s)); }, 8},
  };
}

class BufferPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rec::reset();
    rec::setCallHooks(allocfail::pauseOnThisThread, allocfail::resumeOnThisThread);
  }
  void TearDown() override { rec::setCallHooks(nullptr, nullptr); }

  OxaPLWTraceFormatter formatter{1, 2, "t", "d"};
};

TEST_F(BufferPolicyTest, StackBelow1024HeapOfExactlyLengthPlusOneFrom1024) {
  for (const ComputedCase& c : computedCases()) {
    SCOPED_TRACE(c.name);
    for (std::size_t length : {std::size_t{20}, std::size_t{1023}, std::size_t{1024},
                               std::size_t{1025}, std::size_t{65536}}) {
      SCOPED_TRACE(length);
      const std::string piece(length - c.extra, 'p');
      const std::size_t mark = rec::callCount();
      const Measured m = measure(formatter, [&](OxaCoTraceFormatter&) { c.op(formatter, piece); });
      ASSERT_EQ(rec::callsSince(mark).at(0).text.size(), length);
      EXPECT_EQ(m.leaked, 0);
      if (length < 1024) {
        EXPECT_EQ(m.allocations, 0) << "no heap memory below 1024 characters";
      } else {
        EXPECT_EQ(m.allocations, 1);
        EXPECT_EQ(m.firstSize, length + 1);
      }
    }
  }
}

TEST_F(BufferPolicyTest, FailedAllocationDropsTheRecordSilently) {
  const std::string piece(2000, 'q');
  for (const ComputedCase& c : computedCases()) {
    SCOPED_TRACE(c.name);
    const std::size_t mark = rec::callCount();
    const Measured m = measure(
        formatter, [&](OxaCoTraceFormatter&) { c.op(formatter, piece); }, 1);
    EXPECT_FALSE(m.threw);
    EXPECT_EQ(m.allocations, 1) << "the failure was injected";
    EXPECT_EQ(rec::callsSince(mark).size(), 0u) << "nothing is delivered";
    c.op(formatter, piece);
    EXPECT_EQ(rec::callsSince(mark).size(), 1u) << "the next call delivers normally";
  }
}

TEST_F(BufferPolicyTest, ShortRecordsNeverFailForLackOfMemory) {
  const Measured m = measure(
      formatter, [](OxaCoTraceFormatter& f) { f.call("Db", "open"); }, 1);
  EXPECT_FALSE(m.threw);
  EXPECT_EQ(rec::calls(rec::Fn::PutWithId).back().text, "call Db::open()");
}

TEST_F(BufferPolicyTest, StringBufferFailurePassesToTheCaller) {
  const unsigned char data[64] = {};
  const struct {
    const char* name;
    std::function<void(OxaCoTraceFormatter&)> op;
  } cases[] = {
      {"hex dump", [&data](OxaCoTraceFormatter& f) { f.arg("buf", data, sizeof data); }},
      {"exception",
       [](OxaCoTraceFormatter& f) { f.exception(OxaCoTraceFormatter::STDLIB, "boom"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t mark = rec::callCount();
    const Measured m = measure(formatter, c.op, 1);
    EXPECT_TRUE(m.threw) << "std::bad_alloc reaches the caller";
    EXPECT_EQ(m.leaked, 0);
    EXPECT_EQ(rec::callsSince(mark).size(), 0u);
    c.op(formatter);
    EXPECT_EQ(rec::callsSince(mark).size(), 1u);
  }
}

// A long dump goes out as one record, whole: its rows are every byte's.
TEST_F(BufferPolicyTest, ALongHexDumpIsOneWholeRecord) {
  std::vector<unsigned char> data((std::size_t{8} << 20) + 17);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 131);
  const std::size_t mark = rec::callCount();
  formatter.arg("buf", data.data(), static_cast<unsigned int>(data.size()));
  const auto calls = rec::callsSince(mark);
  ASSERT_EQ(1u, calls.size());
  ASSERT_EQ(0u, calls[0].text.rfind("arg buf ", 0));
  std::string expected;
  const char digits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i % 16 == 0) expected += "\r\n\t";
    expected += {digits[data[i] >> 4], digits[data[i] & 15], ' '};
  }
  EXPECT_TRUE(calls[0].text.substr(8) == expected);
}

}  // namespace
