// Settings from the environment: the parser of PLWRT_LEVEL,
// PLWRT_FILE_THRESHOLD and PLWRT_SHM_THRESHOLD, the runtime taking them at
// init and create over the program's own setter calls, and one line for each
// bad value of every variable, which PLWRT_QUIET=1 silences.
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "ChildProcess.h"
#include "RuntimeFixture.h"
#include "env/Environment.h"
#include "plwrtForward.h"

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
    plwrt::envsettings::Rules rules;
    ASSERT_EQ(c.ok, plwrt::envsettings::parse(c.text, plwrt::LevelScale::kLevel, rules));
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

// A value naming many traces: each keeps its own level, "*" the rest, and a
// name given twice however far apart is still malformed.
TEST(SettingsParseTest, ManyNames) {
  std::string text;
  for (int i = 0; i < 10000; ++i) text += "t" + std::to_string(i) + "=" + std::to_string(i) + ",";
  plwrt::envsettings::Rules rules;
  ASSERT_TRUE(plwrt::envsettings::parse((text + "*=-5").c_str(), plwrt::LevelScale::kLevel, rules));
  int value = 0;
  ASSERT_TRUE(plwrt::envsettings::lookup(rules, "t9999", value));
  EXPECT_EQ(9999, value);
  ASSERT_TRUE(plwrt::envsettings::lookup(rules, "t10000", value));
  EXPECT_EQ(-5, value);
  EXPECT_FALSE(
      plwrt::envsettings::parse((text + "t0=1").c_str(), plwrt::LevelScale::kLevel, rules));
  EXPECT_FALSE(plwrt::envsettings::parse("*=1,a=2,*=3", plwrt::LevelScale::kLevel, rules));
}

// Every level setting takes its scale's class constant names, in any case;
// a name of the other scale is no level of this one.
TEST(SettingsParseTest, LevelNamesOfEachScale) {
  using plwrt::LevelScale;
  struct NameCase {
    LevelScale scale;
    const char* text;
    bool ok;
    int value;
  };
  const NameCase cases[] = {
      {LevelScale::kLevel, "all", true, 1000},
      {LevelScale::kLevel, "warn", true, 20},
      {LevelScale::kLevel, "ERROR", true, 10},
      {LevelScale::kLevel, "Exception", true, 0},
      {LevelScale::kLevel, "non", true, -1},
      {LevelScale::kLevel, "under_warn", false, 0},
      {LevelScale::kLevel, "none", false, 0},
      {LevelScale::kLevel, "warning", false, 0},
      {LevelScale::kLevel, "war", false, 0},
      {LevelScale::kFileThreshold, "all", true, 0},
      {LevelScale::kFileThreshold, "under_warn", true, 30},
      {LevelScale::kFileThreshold, "Under_Error", true, 20},
      {LevelScale::kFileThreshold, "UNDER_EXCEPTION", true, 10},
      {LevelScale::kFileThreshold, "non", true, 1000},
      {LevelScale::kFileThreshold, "warn", false, 0},
      {LevelScale::kFileThreshold, "under warn", false, 0},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.text);
    int value = 12345;
    ASSERT_EQ(c.ok, plwrt::parseLevel(c.text, c.scale, value));
    if (c.ok) {
      EXPECT_EQ(c.value, value);
    }
  }
  // Names go per trace as numbers do.
  plwrt::envsettings::Rules rules;
  ASSERT_TRUE(plwrt::envsettings::parse("orders = warn, *=all", LevelScale::kLevel, rules));
  int value = 0;
  ASSERT_TRUE(plwrt::envsettings::lookup(rules, "orders", value));
  EXPECT_EQ(20, value);
  ASSERT_TRUE(plwrt::envsettings::lookup(rules, "audit", value));
  EXPECT_EQ(1000, value);
  EXPECT_FALSE(plwrt::envsettings::parse("orders=under_warn", LevelScale::kLevel, rules));
  EXPECT_TRUE(plwrt::envsettings::parse("orders=under_warn", LevelScale::kFileThreshold, rules));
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

// Level names reach the trace as their values do: PLWRT_LEVEL=warn accepts
// warnings and more severe, PLWRT_FILE_THRESHOLD=under_error keeps errors
// and exceptions out of the file.
TEST_F(SettingsTest, LevelNamesSetTheTrace) {
  struct Row {
    const char* variable;
    const char* value;
    std::vector<std::string> texts;
  };
  const Row rows[] = {
      {"PLWRT_LEVEL", "warn", {"level 0", "level 10", "level 20"}},
      {"PLWRT_LEVEL", "Exception", {"level 0"}},
      {"PLWRT_LEVEL", "non", {}},
      {"PLWRT_FILE_THRESHOLD", "under_error", {"level 20", "level 1000"}},
      {"PLWRT_FILE_THRESHOLD", "other=all,*=under_warn", {"level 1000"}},
      {"PLWRT_FILE_THRESHOLD", "NON", {}},
  };
  int round = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.variable) + "=" + row.value);
    setEnv(row.variable, row.value);
    const std::string name = "names" + std::to_string(round++);
    const PlwrInitRecord r = record(name.c_str());
    PlwrHandle h = 0;
    ASSERT_EQ(1, PLWR_CreateInstance(&h, &r, folder().c_str()));
    putLevels(h);
    ASSERT_EQ(1, PLWR_DeleteInstance(h));
    setEnv(row.variable, nullptr);
    EXPECT_EQ(row.texts, texts(name));
  }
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

// Every variable with a bad value, and a name that is no setting: a child
// process that writes one trace says so in exactly one line naming the
// variable, the value cut short; with
// PLWRT_QUIET=1 it says nothing. The child succeeds either way.
TEST_F(SettingsTest, EachBadValueGivesOneLineUnlessQuiet) {
#if defined(_WIN32)
  const std::string huge(30 * 1024, 'x');  // a Windows variable holds 32,767 characters at most
#else
  const std::string huge(100 * 1024, 'x');
#endif
  struct Case {
    const char* variable;
    std::string value;
  };
  const Case cases[] = {
      {"PLWRT_LEVEL", huge},          {"PLWRT_FILE_THRESHOLD", "orders="},
      {"PLWRT_SHM_THRESHOLD", "20x"}, {"PLWRT_FLUSH_MS", "5"},
      {"PLWRT_FLUSH_LEVEL", "high"},  {"PLWRT_SIGNALS", "2"},
      {"PLWRT_STAMP_COUNTER", "on"},  {"PLWRT_QUIET", "yes"},
      {"PLWRT_FILE_MODE", "0999"},    {"PLWRT_FILE_MODE", "0400"},
      {"PLWRT_FILE_MODE", "0"},       {"PLWRT_KEEP", "3x"},
      {"PLWRT_KEEP_DAYS", "0"},       {"PLWRT_FORWARD", "smoke://127.0.0.1:514"},
      {"PLWRT_LEVLE", "warn"},  // no such setting
      {"PLWRT_STUCK_MS", "0"},        {"PLWRT_RECORDER", "all:0"},
      {"PLWRT_RECORDER", "all"},      {"PLWRT_RECORDER_TRIGGER", "hi"},
  };
  const std::string errors = path("stderr.txt");
  int round = 0;
  for (const Case& c : cases) {
    for (const bool quiet : {false, true}) {
      if (quiet && std::string(c.variable) == "PLWRT_QUIET") continue;
      SCOPED_TRACE(std::string(c.variable) + (quiet ? " quiet" : ""));
      const std::string name = "bad" + std::to_string(round++);
      std::vector<std::string> env = {std::string(c.variable) + "=" + c.value};
      if (quiet) env.push_back("PLWRT_QUIET=1");
      ASSERT_EQ(0, childprocess::run(OXAPLW_RUNTIME_CHILD,
                                     {"write", folder(), name, "1", "2", "-1"}, env, "", errors));
      const std::vector<std::string> lines = runtimetest::splitLines(runtimetest::readFile(errors));
      if (quiet) {
        EXPECT_EQ(std::vector<std::string>{}, lines);
        continue;
      }
      ASSERT_EQ(1u, lines.size());
      EXPECT_EQ(0u, lines[0].find("plwrt: " + std::string(c.variable) + "=")) << lines[0];
      EXPECT_LT(lines[0].size(), 200u) << lines[0];
      if (c.value.size() > 64)
        EXPECT_NE(std::string::npos, lines[0].find("=" + c.value.substr(0, 64) + "... "))
            << lines[0];
      else
        EXPECT_NE(std::string::npos, lines[0].find("=" + c.value + " ")) << lines[0];
    }
  }
}

#if !defined(_WIN32)
// Every setting with a good value: the child says nothing (none is taken for
// a name that is no setting).
TEST_F(SettingsTest, EverySettingWithAGoodValueSaysNothing) {
  const std::pair<const char*, const char*> settings[] = {
      {"PLWRT_LEVEL", "warn"},        {"PLWRT_FILE_THRESHOLD", "all"},
      {"PLWRT_SHM_THRESHOLD", "20"},  {"PLWRT_FLUSH_MS", "100"},
      {"PLWRT_FLUSH_LEVEL", "error"}, {"PLWRT_STUCK_MS", "5000"},
      {"PLWRT_SIGNALS", "1"},         {"PLWRT_STAMP_COUNTER", "1"},
      {"PLWRT_TIME", "utc"},          {"PLWRT_TIME_FORMAT", "iso"},
      {"PLWRT_QUIET", "0"},           {"PLWRT_FILE_MODE", "0600"},
      {"PLWRT_FORWARD", ""},          {"PLWRT_KEEP", "100"},
      {"PLWRT_KEEP_DAYS", "30"},      {"PLWRT_JOURNAL_KIB", "1024"},
      {"PLWRT_CONSOLE", "other=all"}, {"PLWRT_ROTATE", "daily"},
      {"PLWRT_RECORDER", "all:2000"}, {"PLWRT_RECORDER_TRIGGER", "error"},
  };
  for (const auto& setting : settings) setEnv(setting.first, setting.second);
  const std::string errors = path("stderr.txt");
  const int status = std::system(
      (std::string(OXAPLW_RUNTIME_CHILD) + " write " + folder() + " good 1 2 -1 2> " + errors)
          .c_str());
  for (const auto& setting : settings) setEnv(setting.first, nullptr);
  ASSERT_EQ(0, status);
  EXPECT_EQ("", runtimetest::readFile(errors));
}
#endif

// PLWRT_CONSOLE on every platform: with stderr a file, each accepted line
// of the trace named is there too, whole and plain (no colour off a
// terminal), as the file has it; another trace's lines are not.
TEST_F(SettingsTest, TheConsoleShowsTheNamedTracesLinesWholeOnStderr) {
  const std::string errors = path("console.txt");
  for (const char* name : {"shown", "quiet"}) {
    ASSERT_EQ(0, childprocess::run(OXAPLW_RUNTIME_CHILD, {"write", folder(), name, "0", "20", "-1"},
                                   {"PLWRT_CONSOLE=shown=all"}, "", errors));
    const std::vector<std::string> shown = runtimetest::splitLines(runtimetest::readFile(errors));
    const std::vector<std::string> written = tracefiles::traceLines(folder(), name);
    ASSERT_EQ(20u, written.size()) << name;
    if (std::string(name) == "quiet") {
      EXPECT_EQ(std::vector<std::string>{}, shown);
      continue;
    }
    ASSERT_EQ(written.size(), shown.size());
    for (std::size_t i = 0; i < shown.size(); ++i) {
      EXPECT_EQ(tracefiles::lineText(written[i]), tracefiles::lineText(shown[i])) << shown[i];
      EXPECT_EQ(std::string::npos, shown[i].find('\x1b')) << shown[i];
    }
  }
}

// PLWRT_QUIET=1 holds before the first trace opens too.
TEST_F(SettingsTest, QuietHoldsBeforeTheFirstTrace) {
  setEnv("PLWRT_QUIET", "1");
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, PLWR_SetForward("smoke://127.0.0.1:514"));
  const std::string err = testing::internal::GetCapturedStderr();
  setEnv("PLWRT_QUIET", nullptr);
  EXPECT_EQ("", err);
}

}  // namespace
