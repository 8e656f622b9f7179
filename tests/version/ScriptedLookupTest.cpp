// The version queries against a scripted g_oxaCnfDllInformation.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "OxaCnfDllInformation.h"
#include "OxaPLWVersionInfo.h"

namespace {

// A type of its own lets EXPECT_THROW tell the scripted failure from any other exception,
// including another std::runtime_error.
struct LookupError : std::runtime_error {
  LookupError() : std::runtime_error("scripted lookup failure") {}
};

// What the scripted lookup answers, and what it was asked.
struct Script {
  // Guards the members below, since the concurrent test runs the lookup on several threads at
  // once.
  std::mutex lock;
  std::string answer;
  bool fail = false;
  std::vector<std::pair<std::string, std::string>> calls;
};

// The local static is created on first use, and the language makes that safe when several threads
// arrive together. One instance serves all tests, so its state lasts until SetUp() clears it.
Script& script() {
  static Script instance;
  return instance;
}

// Also ends a failure set by failNextCalls(), so a test can go from failing back to answering with
// this one call.
void answer(const std::string& text) {
  const std::lock_guard<std::mutex> guard(script().lock);
  script().answer = text;
  script().fail = false;
}

// The failure lasts for every following lookup, not just one, until answer() or SetUp() resets it.
void failNextCalls() {
  const std::lock_guard<std::mutex> guard(script().lock);
  script().fail = true;
}

}  // namespace

// Stands outside the unnamed namespace so that it has external linkage and the version queries
// link against it. Both arguments must be non-null, because they are turned into std::string for
// the record.
std::string g_oxaCnfDllInformation(const char* moduleName, const char* valuePath) {
  const std::lock_guard<std::mutex> guard(script().lock);
  // Recorded before the failure check, so lookups that throw are counted as well.
  script().calls.emplace_back(moduleName, valuePath);
  if (script().fail) {
    throw LookupError();
  }
  return script().answer;
}

namespace {

struct Query {
  const char* name;
  const char* (*call)();
};

// Tests that loop over this table hold both queries to the same rules. A static member function
// converts to a plain function pointer, so no object is needed for the call.
const Query kQueries[] = {
    {"cs_oxaplwVersion", &OxaPLWVersionInfo::cs_oxaplwVersion},
    {"cs_oxaplwFileVersion", &OxaPLWVersionInfo::cs_oxaplwFileVersion},
};

class VersionQueryTest : public ::testing::Test {
 protected:
  // Resets only the script. The buffers behind the queries keep their text from one test to the
  // next, so a test must set an answer before it relies on a text.
  void SetUp() override {
    const std::lock_guard<std::mutex> guard(script().lock);
    script().answer.clear();
    script().fail = false;
    script().calls.clear();
  }
};

TEST_F(VersionQueryTest, EachQueryAsksForItsModuleAndValuePath) {
  OxaPLWVersionInfo::cs_oxaplwVersion();
  OxaPLWVersionInfo::cs_oxaplwFileVersion();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"oxaplw.dll", "\\StringFileInfo\\040904B0\\ProductVersion"},
      {"oxaplw60.dll", "\\StringFileInfo\\040904B0\\FileVersion"},
  };
  // Comparing the whole list also checks that each query did exactly one lookup, in the order
  // called.
  EXPECT_EQ(script().calls, expected);
}

TEST_F(VersionQueryTest, KeepsAtMostThirtyOneCharacters) {
  // Forty different characters, so a cut at the wrong place shows in the result. A value of 31 is
  // the longest kept whole, and one of 32 is the shortest to lose a character.
  const std::string digits40 = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
  const struct {
    std::string value;
    std::string expected;
  } cases[] = {
      {digits40.substr(0, 31), digits40.substr(0, 31)},
      {digits40.substr(0, 32), digits40.substr(0, 31)},
      {digits40, digits40.substr(0, 31)},
      {"", ""},  // after a long text: nothing of it may remain
      {"3, 20, 0, 0", "3, 20, 0, 0"},
      {std::string("ab\0cd", 5), "ab"},
  };
  for (const Query& query : kQueries) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(query.name) + " <- \"" + c.value + "\"");
      answer(c.value);
      const char* text = query.call();
      // Stops the test on null, since building a std::string from a null pointer is undefined.
      ASSERT_NE(text, nullptr);
      EXPECT_EQ(std::string(text), c.expected);
    }
  }
}

TEST_F(VersionQueryTest, EachQueryReturnsItsOwnBufferEveryTime) {
  answer("first");
  const char* product = OxaPLWVersionInfo::cs_oxaplwVersion();
  const char* file = OxaPLWVersionInfo::cs_oxaplwFileVersion();
  // Compares the pointers and not the texts, which are both "first" at this point.
  EXPECT_NE(product, file);

  answer("second");
  EXPECT_EQ(OxaPLWVersionInfo::cs_oxaplwVersion(), product);
  EXPECT_STREQ(product, "second");  // an earlier pointer shows the latest text
  EXPECT_EQ(OxaPLWVersionInfo::cs_oxaplwFileVersion(), file);
}

TEST_F(VersionQueryTest, EachQueryLeavesTheOtherBufferAlone) {
  answer("file text");
  const char* file = OxaPLWVersionInfo::cs_oxaplwFileVersion();
  answer("product text");
  const char* product = OxaPLWVersionInfo::cs_oxaplwVersion();
  EXPECT_STREQ(file, "file text");

  answer("new file text");
  // The result is ignored on purpose: the call is made to overwrite the file version's buffer,
  // after which `product` must still show its own text.
  OxaPLWVersionInfo::cs_oxaplwFileVersion();
  EXPECT_STREQ(product, "product text");
}

TEST_F(VersionQueryTest, LookupExceptionPassesAndKeepsThePreviousText) {
  for (const Query& query : kQueries) {
    SCOPED_TRACE(query.name);
    answer("kept text");
    const char* text = query.call();
    // Comes after `text` was fetched, so the exception has to leave the query before its buffer is
    // touched for the last check to hold. The answer() at the top of the loop ends this failure
    // for the next query.
    failNextCalls();
    EXPECT_THROW(query.call(), LookupError);
    EXPECT_STREQ(text, "kept text");
  }
}

// Callers on several threads read the text through the pointer while others
// query the same unchanged value; under ThreadSanitizer this must stay quiet.
TEST_F(VersionQueryTest, ConcurrentCallsOfOneQueryAgreeOnAnUnchangedValue) {
  answer("3, 20, 0, 0");
  for (const Query& query : kQueries) {
    SCOPED_TRACE(query.name);
    // Each thread writes only its own element, so the results need no lock. The vector has its
    // full size before the first thread starts and must not be resized while they run.
    std::vector<std::string> seen(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < seen.size(); ++t) {
      // `t` is captured by value because the loop changes it while the threads run; `query` and
      // `seen` outlive the join below and can be references.
      threads.emplace_back([&query, &seen, t] {
        for (int i = 0; i < 200; ++i) {
          const char* text = query.call();
          if (std::strcmp(text, "3, 20, 0, 0") != 0) {
            // Keeps the first differing text and stops, so that the main thread can report what
            // was seen.
            seen[t] = text;
            return;
          }
        }
        seen[t] = "3, 20, 0, 0";
      });
    }
    for (std::thread& thread : threads) {
      // All threads are joined before `seen` is read, which makes their writes visible here and
      // ends their use of it.
      thread.join();
    }
    for (const std::string& text : seen) {
      EXPECT_EQ(text, "3, 20, 0, 0");
    }
  }
}

}  // namespace
