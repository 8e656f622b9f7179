// OxaPLWScope: one enter on construction, the matching exit on destruction,
// also during unwinding, through any formatter.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "OxaPLWScope.h"
#include "OxaPLWTraceFormatter.h"
#include "OxaPLWTraceFormatter2.h"
#include "RecordingRuntime.h"

// A copy or a moved-from object would have a destructor of its own, and with it a second exit for
// a single enter. These checks fail at compile time.
static_assert(!std::is_copy_constructible_v<OxaPLWScope> &&
              !std::is_copy_assignable_v<OxaPLWScope>);
static_assert(!std::is_move_constructible_v<OxaPLWScope> &&
              !std::is_move_assignable_v<OxaPLWScope>);
// The destructor also runs during unwinding, where an exception leaving it would end the process
// through std::terminate.
static_assert(std::is_nothrow_destructible_v<OxaPLWScope>);

namespace {

// Logs enter and exit with the pointers it was given; every other operation
// logs its name, so that a stray call shows. Can be told to throw.
class ScriptedFormatter : public OxaCoTraceFormatter {
 public:
  struct Event {
    std::string op;
    const char* scope;
    const char* name;
    // Scope and name are compared as pointers, not as text: an equal string at another address
    // doesn't match. Null pointers compare without being read.
    bool operator==(const Event& o) const {
      return op == o.op && scope == o.scope && name == o.name;
    }
  };

  bool throwOnEnter = false;
  bool throwOnExit = false;
  std::vector<Event> events;

  void enter(const char* scope, const char* name) override {
    // Throws before the event is stored, so a failed enter leaves the list empty.
    if (throwOnEnter) throw std::runtime_error("enter failed");
    events.push_back({"enter", scope, name});
  }
  void exit(const char* scope, const char* name) override {
    events.push_back({"exit", scope, name});
    // Throws after the event is stored, so a test can see that exit was called even though it
    // failed.
    if (throwOnExit) throw std::runtime_error("exit failed");
  }

  void enter(const char*) override { stray("enter/1"); }
  void exit(const char*) override { stray("exit/1"); }
  void arg(const char*, const void*, unsigned int) override { stray("arg"); }
  void arg(const char*, const std::string&) override { stray("arg"); }
  void arg(const char*, long) override { stray("arg"); }
  void call(const char*) override { stray("call"); }
  void call(const char*, const char*) override { stray("call"); }
  void returned(const char*) override { stray("returned"); }
  void returned(const char*, const char*) override { stray("returned"); }
  void mark(const char*) override { stray("mark"); }
  void time(const char*) override { stray("time"); }
  void error(const char*) override { stray("error"); }
  void warn(const char*) override { stray("warn"); }
  void exception(exceptionGroup, const char*) override { stray("exception"); }
  void flush() override { stray("flush"); }

 private:
  // Stores an event under an op name other than "enter" or "exit", so comparing the whole list
  // fails on any unexpected call.
  void stray(const char* op) { events.push_back({op, nullptr, nullptr}); }
};

using Events = std::vector<ScriptedFormatter::Event>;

// Named arrays give each text one fixed address, which the pointer comparison needs; two equal
// string literals need not share one.
const char kScope[] = "Order";
const char kName[] = "submit";
const char kInner[] = "price";

TEST(Scope, WritesEnterOnConstructionAndExitOnDestructionWithTheSamePointers) {
  ScriptedFormatter f;
  {
    OxaPLWScope traced(f, kScope, kName);
    // Checked inside the block, while the scope is still alive, to show that enter is written by
    // the constructor and exit isn't there yet.
    EXPECT_EQ(f.events, (Events{{"enter", kScope, kName}}));
  }
  EXPECT_EQ(f.events, (Events{{"enter", kScope, kName}, {"exit", kScope, kName}}));
}

TEST(Scope, NestedScopesExitInReverseOrder) {
  ScriptedFormatter f;
  {
    OxaPLWScope outer(f, kScope, kName);
    OxaPLWScope inner(f, kScope, kInner);
  }
  EXPECT_EQ(f.events, (Events{{"enter", kScope, kName},
                              {"enter", kScope, kInner},
                              {"exit", kScope, kInner},
                              {"exit", kScope, kName}}));
}

TEST(Scope, NullTextsReachTheFormatterUnchanged) {
  ScriptedFormatter f;
  { OxaPLWScope traced(f, nullptr, nullptr); }
  EXPECT_EQ(f.events, (Events{{"enter", nullptr, nullptr}, {"exit", nullptr, nullptr}}));
}

TEST(Scope, ExitIsWrittenBeforeAnExceptionReachesItsHandler) {
  ScriptedFormatter f;
  // Takes a copy of the events inside the handler. Unwinding destroys inner and then outer before
  // the handler body runs, so both exits must already be in it.
  Events atCatch;
  try {
    OxaPLWScope outer(f, kScope, kName);
    OxaPLWScope inner(f, kScope, kInner);
    throw std::runtime_error("order rejected");
  } catch (const std::runtime_error&) {
    atCatch = f.events;
  }
  EXPECT_EQ(atCatch, (Events{{"enter", kScope, kName},
                             {"enter", kScope, kInner},
                             {"exit", kScope, kInner},
                             {"exit", kScope, kName}}));
}

TEST(Scope, AThrowingExitIsDroppedAndTheBlocksOwnExceptionArrives) {
  ScriptedFormatter f;
  f.throwOnExit = true;
  // First case: the block ends normally, and the exception thrown by the formatter's exit must not
  // leave the destructor.
  EXPECT_NO_THROW({ OxaPLWScope traced(f, kScope, kName); });

  // Drops the enter and exit of the first case, so the final check counts the second one alone.
  f.events.clear();
  // Second case: exit throws while the logic_error is already unwinding the block. The handler
  // must get the logic_error, and the list must still show that exit was tried.
  try {
    OxaPLWScope traced(f, kScope, kName);
    throw std::logic_error("the block's own");
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "the block's own");
  }
  EXPECT_EQ(f.events, (Events{{"enter", kScope, kName}, {"exit", kScope, kName}}));
}

// C++ runs no destructor for an object whose constructor threw, so no exit can follow the failed
// enter. The formatter's exception reaches the caller unchanged.
TEST(Scope, AThrowingEnterLeavesTheConstructorAndWritesNoExit) {
  ScriptedFormatter f;
  f.throwOnEnter = true;
  EXPECT_THROW({ OxaPLWScope traced(f, kScope, kName); }, std::runtime_error);
  EXPECT_TRUE(f.events.empty());
}

// Both library formatters, through their base interface: the enter and exit
// records reach the runtime as the formatters' own records do.
template <typename Formatter>
class ScopeOverLibraryFormatter : public ::testing::Test {
 protected:
  // The recorded calls are shared by the tests, so each one starts by clearing them.
  void SetUp() override { rec::reset(); }
};
using LibraryFormatters = ::testing::Types<OxaPLWTraceFormatter, OxaPLWTraceFormatter2>;
// Runs each typed test below once for each of the two formatters.
TYPED_TEST_SUITE(ScopeOverLibraryFormatter, LibraryFormatters);

TYPED_TEST(ScopeOverLibraryFormatter, RecordsReachTheRuntimeInOrder) {
  std::vector<std::string> texts;
  {
    TypeParam formatter(0, 0, "scope", "");
    {
      OxaPLWScope traced(formatter, kScope, kName);
      // A record written by the formatter itself between enter and exit shows that the scope's
      // records and its own arrive in one sequence.
      formatter.mark("inside");
    }
    for (const rec::Call& c : rec::calls()) {
      // Accepts a put with or without an instance, so one check serves both formatters; other
      // runtime calls are skipped. With "Order" and "submit" the first text is "enter
      // Order::submit()".
      if (c.fn == rec::Fn::PutWithId || c.fn == rec::Fn::PutInstanceWithId) texts.push_back(c.text);
    }
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"enter Order::submit()", "msg inside",
                                             "exit Order::submit()"}));
}

}  // namespace
