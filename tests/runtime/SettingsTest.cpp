// Settings from the environment: the parser of PLWRT_LEVEL,
// PLWRT_FILE_THRESHOLD and PLWRT_SHM_THRESHOLD, and the runtime taking them
// at init and create over the program's own setter calls.
#include <cstdlib>
#include <string>
#include <vector>

#include "RuntimeFixture.h"
#include "env/Settings.h"

namespace {

using runtimetest::record;
using runtimetest::RuntimeTest;

struct Lookup {
  const char* trace;
  bool set;
  int value;
};

struct ParseCase {
  const char* text;
  bool ok;
  std::vector<Lookup> lookups;
};

TEST(SettingsParseTest, TableOfValues) {
  const std::vector<ParseCase> cases = {
      {"20", true, {{"orders", true, 20}, {"audit", true, 20}}},
      {" -1 ", true, {{"orders", true, -1}}},
      {"+7", true, {{"x", true, 7}}},
      {"orders=1000,audit=0,*=20",
       true,
       {{"orders", true, 1000}, {"audit", true, 0}, {"x", true, 20}}},
      {"*=20, orders = 1000", true, {{"orders", true, 1000}, {"x", true, 20}}},
      {"orders=1000", true, {{"orders", true, 1000}, {"ordersx", false, 0}, {"x", false, 0}}},
      {"a.b-c_d=3,5", true, {{"a.b-c_d", true, 3}, {"a", true, 5}}},
      {"-2147483648", true, {{"x", true, -2147483647 - 1}}},
      {"2147483647", true, {{"x", true, 2147483647}}},
      {"", true, {{"x", false, 0}}},
      {"   ", true, {{"x", false, 0}}},
      // Malformed: nothing is set.
      {"abc", false, {}},
      {"20x", false, {}},
      {"0x10", false, {}},
      {"2147483648", false, {}},
      {"-2147483649", false, {}},
      {"orders=", false, {}},
      {"=5", false, {}},
      {"orders=1,,*=2", false, {}},
      {"orders=1,", false, {}},
      {"orders=1,orders=2", false, {}},
      {"1,2", false, {}},
      {"bad/name=3", false, {}},
      {"..=3", false, {}},
      {"orders=1=2", false, {}},
      {"orders 1", false, {}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(std::string("text \"") + c.text + "\"");
    std::vector<plwrt::envsettings::Rule> rules;
    ASSERT_EQ(c.ok, plwrt::envsettings::parse(c.text, rules));
    for (const Lookup& l : c.lookups) {
      SCOPED_TRACE(l.trace);
      int value = 12345;
      EXPECT_EQ(l.set, plwrt::envsettings::lookup(rules, l.trace, value));
      if (l.set) {
        EXPECT_EQ(l.value, value);
      }
    }
  }
}

void setEnv(const char* name, const char* value) { tracefiles::setVariable(name, value); }

class SettingsTest : public RuntimeTest {
 protected:
  void TearDown() override {
    for (const char* name : {"PLWRT_LEVEL", "PLWRT_FILE_THRESHOLD", "PLWRT_SHM_THRESHOLD"})
      setEnv(name, nullptr);
    RuntimeTest::TearDown();
  }

  // Puts one record of each level 0, 10, 20 and 1000 into instance `h`.
  static void putLevels(PlwrHandle h) {
    for (int level : {0, 10, 20, 1000})
      PLWR_PutInstanceWithId(h, level, 0, ("level " + std::to_string(level)).c_str());
  }
};

// A variable wins over the setter calls of the traces it names; the setters
// still succeed. Other traces keep their own settings.
TEST_F(SettingsTest, EnvironmentWinsOverSetterCallsOfTheTracesItNames) {
  setEnv("PLWRT_LEVEL", "loud=1000,*=10");
  setEnv("PLWRT_FILE_THRESHOLD", "quiet=20");
  const PlwrInitRecord loudRecord = record("loud");
  const PlwrInitRecord quietRecord = record("quiet");
  PlwrHandle loud = 0;
  PlwrHandle quiet = 0;
  ASSERT_EQ(1, PLWR_CreateInstance(&loud, &loudRecord, folder().c_str()));
  ASSERT_EQ(1, PLWR_CreateInstance(&quiet, &quietRecord, folder().c_str()));
  // The program asks for less; the environment keeps its values.
  EXPECT_EQ(1, PLWR_SetInstanceLogLevel(loud, 0));
  EXPECT_EQ(1, PLWR_SetInstanceLogLevel(quiet, 1000));
  EXPECT_EQ(1, PLWR_SetInstanceFileThreshold(quiet, 0));
  EXPECT_EQ(1, PLWR_SetInstanceShmThreshold(quiet, 0));
  // A setting the environment leaves alone still takes the program's value.
  EXPECT_EQ(1, PLWR_SetInstanceFileThreshold(loud, 20));
  putLevels(loud);
  putLevels(quiet);
  ASSERT_EQ(1, PLWR_DeleteInstance(loud));
  ASSERT_EQ(1, PLWR_DeleteInstance(quiet));
  EXPECT_EQ((std::vector<std::string>{"level 20", "level 1000"}), texts("loud"));
  // Level 10 from "*", file threshold 20 from the variable: nothing of 0..10
  // under 20 reaches the file.
  EXPECT_EQ(std::vector<std::string>{}, texts("quiet"));
}

TEST_F(SettingsTest, ProcessWideTraceTakesTheEnvironmentAtInit) {
  setEnv("PLWRT_LEVEL", "20");
  const PlwrInitRecord r = record("proc");
  ASSERT_EQ(1, PLWR_Initialize(&r, folder().c_str()));
  EXPECT_EQ(1, PLWR_SetLogLevel(1000));
  for (int level : {0, 10, 20, 1000})
    PLWR_PutWithId(level, 0, ("level " + std::to_string(level)).c_str());
  ASSERT_EQ(1, PLWR_Finalize());
  EXPECT_EQ((std::vector<std::string>{"level 0", "level 10", "level 20"}), texts("proc"));
}

// A malformed variable sets nothing and is reported once per process.
TEST_F(SettingsTest, MalformedValueIsIgnoredAndReportedOnce) {
  setEnv("PLWRT_LEVEL", "loud");
  testing::internal::CaptureStderr();
  for (int i = 0; i < 2; ++i) {
    const PlwrInitRecord r = record("bad");
    PlwrHandle h = 0;
    ASSERT_EQ(1, PLWR_CreateInstance(&h, &r, folder().c_str()));
    EXPECT_EQ(1, PLWR_SetInstanceLogLevel(h, 10));
    putLevels(h);
    ASSERT_EQ(1, PLWR_DeleteInstance(h));
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(1u, runtimetest::splitLines(err).size()) << err;
  EXPECT_EQ(0u, err.find("plwrt: PLWRT_LEVEL")) << err;
  // The program's own setting held.
  EXPECT_EQ((std::vector<std::string>{"level 0", "level 10", "level 0", "level 10"}), texts("bad"));
}

}  // namespace
