// The four time forms of PLWRT_TIME and PLWRT_TIME_FORMAT against every
// reader of trace files: the line prefix's parser, plwrt-export (timeline
// and JSON lines), the lnav format's patterns, plwrt-tail on the live ring,
// plwrt-tail --recover on a dead process's journal, and clearing by age. A
// process of its own: the zone table is built once per process, here under a
// zone an hour east of UTC in winter, so that local and UTC differ.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Json.h"
#include "RuntimeFixture.h"
#include "TraceExport.h"
#include "format/LinePrefix.h"
#include "plwrtValues.h"
#include "store/Clear.h"

namespace {

using runtimetest::readFile;
using runtimetest::record;
using runtimetest::splitLines;

struct Form {
  const char* time;    // PLWRT_TIME, null: unset
  const char* format;  // PLWRT_TIME_FORMAT, null: unset
  unsigned form;
  const char* shape;  // of the line's time
};
const Form kForms[] = {
    {nullptr, nullptr, plwrt::lineprefix::kClassicLocal,
     R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6})"},
    {"utc", "classic", plwrt::lineprefix::kUtc, R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}Z)"},
    {"LOCAL", "iso", plwrt::lineprefix::kIso,
     R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}[+-]\d\d:\d\d)"},
    {"utc", "ISO", plwrt::lineprefix::kIso | plwrt::lineprefix::kUtc,
     R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)"},
};

void setForm(const Form& f) {
  tracefiles::setVariable("PLWRT_TIME", f.time);
  tracefiles::setVariable("PLWRT_TIME_FORMAT", f.format);
}

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// `utc` on the timeline's scale: this machine's local time counted as if UTC.
std::int64_t localScale(std::int64_t utc) {
  const std::time_t t = static_cast<std::time_t>(utc);
  std::tm tm{};
  localtime_r(&t, &tm);
  return plwrt::daysFromCivil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                              static_cast<unsigned>(tm.tm_mday)) *
             86400 +
         tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

std::string isoUtc(std::int64_t second, std::int64_t micros) {
  const plwrt::Civil c = plwrt::civilFromSeconds(second);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", c.year, c.month, c.day,
                c.hour, c.minute, c.second, static_cast<long long>(micros));
  return text;
}

// The lnav format's two patterns as ECMAScript: its named groups made plain,
// the timestamp's group the first.
std::vector<std::regex> lnavPatterns() {
  const std::string text = readFile(OXAPLW_LNAV_FORMAT);
  jsontest::Value doc;
  jsontest::Parser parser(text);
  EXPECT_TRUE(parser.parse(doc)) << parser.error();
  std::vector<std::regex> patterns;
  for (const auto& entry : doc["oxaplw_trace"]["regex"].members) {
    const std::string plain =
        std::regex_replace(entry.second["pattern"].text, std::regex(R"(\(\?<[a-z_]+>)"), "(");
    patterns.emplace_back(plain);
  }
  EXPECT_EQ(2u, patterns.size());
  return patterns;
}

// The file of trace `name` in `folder` (the one file it wrote).
std::string onlyFile(const std::string& folder, const std::string& name) {
  for (const std::string& entry : tracefiles::entries(folder))
    if (std::regex_match(entry, std::regex(name + R"(_\d{8}-\d{6}_\d+_\d{6}\.log)")))
      return folder + "/" + entry;
  return std::string();
}

class TimeFormTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // An hour east of UTC in January, two in July.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }
  void TearDown() override {
    setForm(Form{nullptr, nullptr, 0, nullptr});
    tracefiles::setVariable("PLWRT_FLUSH_MS", nullptr);
  }
  const std::string& folder() const { return temp_.path(); }
  tracefiles::TempFolder temp_;
};

// A trace of each form: its file's lines have the form and tell the instant
// they were written; the timeline places them on the local scale, the JSON
// lines at their UTC instant, lnav's patterns take the whole time, and
// plwrt-tail shows the ring's lines as the file has them.
TEST_F(TimeFormTest, EveryReaderReadsEveryForm) {
  const std::vector<std::regex> patterns = lnavPatterns();
  int round = 0;
  for (const Form& f : kForms) {
    SCOPED_TRACE(std::string(f.time ? f.time : "-") + " " + (f.format ? f.format : "-"));
    setForm(f);
    const std::string name = "form" + std::to_string(round++);
    const PlwrInitRecord r = record(name.c_str(), 0, 4);
    PlwrHandle h = 0;
    const std::int64_t before = nowSeconds();
    ASSERT_EQ(1, PLWR_CreateInstance(&h, &r, folder().c_str()));
    const char* texts[] = {"msg hello", "arg id 42", "enter f()", "exit f()"};
    for (const char* text : texts) ASSERT_EQ(1, PLWR_PutInstanceWithId(h, 1000, 0, text));
    ASSERT_EQ(1, PLWR_InstanceFileBufferFlush(h));
    const std::string tailed =
        run(std::string("'" PLWRT_TAIL_PATH "' ") + std::to_string(getpid()) + " " + name);
    ASSERT_EQ(1, PLWR_DeleteInstance(h));
    const std::int64_t after = nowSeconds();

    const std::string file = onlyFile(folder(), name);
    ASSERT_FALSE(file.empty());
    const std::string content = readFile(file);
    const std::vector<std::string> lines = splitLines(content);
    ASSERT_EQ(4u, lines.size());
    EXPECT_EQ(content, tailed) << "plwrt-tail shows the ring as the file has it";

    // The parser and the exports' zone.
    plwrt::lineprefix::SecondCache cache;
    plwrt::exporter::ReaderZone zone;
    std::vector<std::int64_t> utcMicros, localMicros;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      SCOPED_TRACE(line);
      EXPECT_TRUE(std::regex_search(line, std::regex("^" + std::string(f.shape) + " \\d+ \\d+ ")));
      plwrt::lineprefix::Prefix p;
      ASSERT_TRUE(plwrt::lineprefix::parse(line.data(), line.data() + line.size(), p, cache));
      EXPECT_EQ(f.form, p.form);
      EXPECT_EQ(static_cast<std::uint64_t>(getpid()), p.pid);
      EXPECT_EQ(1000, p.level);
      EXPECT_EQ(texts[i], line.substr(p.textAt));
      const std::int64_t utc = zone.utcSecond(p);
      EXPECT_LE(before, utc);
      EXPECT_GE(after, utc);
      EXPECT_EQ(localScale(utc), zone.localSecond(p));
      utcMicros.push_back(utc * 1000000 + p.micros);
      localMicros.push_back(localScale(utc) * 1000000 + p.micros);
      // lnav: one pattern takes the line, its time whole.
      int matched = 0;
      for (const std::regex& pattern : patterns) {
        std::smatch m;
        if (!std::regex_match(line, m, pattern)) continue;
        ++matched;
        EXPECT_EQ(line.substr(0, p.textAt - 1).substr(0, m[1].length()), m[1].str());
        EXPECT_EQ(' ', line[static_cast<std::size_t>(m[1].length())]);
      }
      EXPECT_EQ(1, matched);
    }

    // The timeline: every instant on the local scale (the arg follows no
    // enter: an instant of its own).
    std::string json;
    plwrt::exporter::Exporter timeline(
        [&json](const char* data, std::size_t size) { json.append(data, size); });
    timeline.beginFile(name);
    timeline.feed(content.data(), content.size());
    timeline.endFile();
    timeline.finish();
    jsontest::Value doc;
    jsontest::Parser parser(json);
    ASSERT_TRUE(parser.parse(doc)) << parser.error();
    std::vector<std::int64_t> ts;
    for (const jsontest::Value& event : doc["traceEvents"].items)
      if (event["ph"].text != "M") ts.push_back(std::atoll(event["ts"].text.c_str()));
    EXPECT_EQ(localMicros, ts);

    // JSON lines, by the tool: each line strict JSON, its time the UTC
    // instant; then the file damaged in its middle and at its end (bytes of
    // no line, a line cut in its time): those lines become unparsed objects
    // and the records around them still come.
    for (const bool damaged : {false, true}) {
      SCOPED_TRACE(damaged ? "damaged" : "whole");
      if (damaged) {
        std::string broken = lines[0] + "\n" + lines[1] + "\n";
        broken += std::string("\0\0\x01 \xff\xfe\xc3( \"\\\n", 12);
        broken += lines[2] + "\n" + lines[3] + "\n" + lines[0].substr(0, 15);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << broken;
      }
      const std::vector<std::string> objects =
          splitLines(run("'" PLWRT_EXPORT_PATH "' --format ndjson '" + file + "'"));
      ASSERT_EQ(damaged ? 6u : 4u, objects.size());
      std::size_t record = 0;
      for (const std::string& text : objects) {
        jsontest::Value object;
        jsontest::Parser strict(text);
        ASSERT_TRUE(strict.parse(object)) << strict.error() << ": " << text;
        EXPECT_EQ(name, object["trace"].text);
        if (object["kind"].text == "unparsed") continue;
        ASSERT_LT(record, utcMicros.size());
        EXPECT_EQ(isoUtc(utcMicros[record] / 1000000, utcMicros[record] % 1000000),
                  object["time"].text);
        ++record;
      }
      EXPECT_EQ(4u, record);
    }
  }
}

// A process killed with its lines in the journal, in each form: the
// recovery, by a process of the classic form, writes them in the form of the
// process that put them.
TEST_F(TimeFormTest, RecoveryWritesTheDeadProcessesForm) {
  int round = 0;
  for (const Form& f : kForms) {
    SCOPED_TRACE(std::string(f.time ? f.time : "-") + " " + (f.format ? f.format : "-"));
    const std::string name = "dead" + std::to_string(round++);
    const std::string where = folder();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      setForm(f);
      tracefiles::setVariable("PLWRT_FLUSH_MS", "60000");
      const PlwrInitRecord r = record(name.c_str());
      PlwrHandle h = 0;
      if (!PLWR_CreateInstance(&h, &r, where.c_str())) _exit(3);
      // The writer thread's first pass is over: the lines stay in the journal.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      for (int i = 0; i < 20; ++i)
        PLWR_PutInstanceWithId(h, 1000, 0, ("record " + std::to_string(i)).c_str());
      raise(SIGKILL);
      _exit(4);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ("1 recovered, 0 failed\n", run("'" PLWRT_TAIL_PATH "' --recover '" + where + "'"));
    const std::vector<std::string> lines = splitLines(readFile(onlyFile(where, name)));
    ASSERT_EQ(20u, lines.size());
    plwrt::lineprefix::SecondCache cache;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      plwrt::lineprefix::Prefix p;
      ASSERT_TRUE(
          plwrt::lineprefix::parse(lines[i].data(), lines[i].data() + lines[i].size(), p, cache))
          << lines[i];
      EXPECT_EQ(f.form, p.form) << lines[i];
      EXPECT_EQ("record " + std::to_string(i), lines[i].substr(p.textAt));
    }
  }
}

// Clearing by age goes by the files' modification time, whatever form their
// lines have: the files of an ended process in each form are deleted once
// old enough, and a young one stays.
TEST_F(TimeFormTest, ClearingByAgeTakesFilesOfEveryForm) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  int round = 0;
  std::vector<std::string> old;
  for (const Form& f : kForms) {
    setForm(f);
    const std::string name = "aged";
    const PlwrInitRecord r = record(name.c_str());
    PlwrHandle h = 0;
    ASSERT_EQ(1, PLWR_CreateInstance(&h, &r, folder().c_str()));
    ASSERT_EQ(1, PLWR_PutInstanceWithId(h, 1000, 0, "msg hello"));
    ASSERT_EQ(1, PLWR_DeleteInstance(h));
    // Its lines under the name of the ended child, three days old.
    const std::string file = onlyFile(folder(), name);
    const std::string moved = folder() + "/aged_20270101-00000" + std::to_string(round++) + "_" +
                              std::to_string(child) + "_000001.log";
    ASSERT_EQ(0, std::rename(file.c_str(), moved.c_str()));
    const std::time_t then = std::time(nullptr) - 3 * 86400;
    const struct timespec times[2] = {{then, 0}, {then, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, moved.c_str(), times, 0));
    old.push_back(moved);
  }
  const std::string young =
      folder() + "/aged_20270101-000009_" + std::to_string(child) + "_000001.log";
  std::ofstream(young) << "2027-01-01T00:00:09.000000Z 1 1 0 msg young\n";
  ASSERT_EQ(plwrt::kOk, plwrt::clearTraceFiles(folder(), "aged", PLWR_CLEAR_BY_AGE, 2,
                                               plwrt::OwnFiles::keepAll));
  for (const std::string& file : old) EXPECT_NE(0, access(file.c_str(), F_OK)) << file;
  EXPECT_EQ(0, access(young.c_str(), F_OK));
}

}  // namespace
