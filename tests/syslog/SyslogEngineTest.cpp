// SyslogEngineTest.cpp - forwarding into a real syslog engine (rsyslogd),
// started on 127.0.0.1 by .ci/legs/65-syslog.sh through engine.sh. Without
// OXAPLW_SYSLOG_PORT and OXAPLW_SYSLOG_DIR (no engine) every case skips.
//
// The engine writes each message as one JSON object a line (engine.conf.in);
// a test finds its own messages by the APP-NAME, its trace's unique name.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include "Win32.h"
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "OxaPLWTraceFormatter.h"
#include "TraceFiles.h"
#include "plwrt.h"
#include "plwrtForward.h"

namespace {

using Message = std::map<std::string, std::string>;

long processId() {
#if defined(_WIN32)
  return static_cast<long>(GetCurrentProcessId());
#else
  return static_cast<long>(getpid());
#endif
}

// An unset variable and an empty one give the same result, so callers need only test empty().
// Building a std::string from getenv's null would be undefined.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// One flat JSON object of string values, as the engine's template writes it.
bool parseObject(const std::string& line, Message& out) {
  // Cursor shared by both lambdas below. When parsing fails, `out` keeps the members read up to
  // that point; a repeated key keeps its last value.
  std::size_t i = 0;
  // Commas count as blanks here, so the parser doesn't check that members are separated properly.
  auto skip = [&] {
    while (i < line.size() && (line[i] == ' ' || line[i] == ',')) ++i;
  };
  // Expects the opening quote at `i` and leaves `i` just past the closing one. It appends to `s`,
  // so the caller must pass an empty string.
  auto string = [&](std::string& s) {
    if (i >= line.size() || line[i] != '"') return false;
    for (++i; i < line.size(); ++i) {
      char c = line[i];
      if (c == '"') {
        ++i;
        return true;
      }
      if (c == '\\' && i + 1 < line.size()) {
        c = line[++i];
        switch (c) {
          case 'n':
            c = '\n';
            break;
          case 'r':
            c = '\r';
            break;
          case 't':
            c = '\t';
            break;
          case 'b':
            c = '\b';
            break;
          case 'f':
            c = '\f';
            break;
          case 'u':
            if (i + 4 >= line.size()) return false;
            c = static_cast<char>(std::stoi(line.substr(i + 1, 4), nullptr, 16));
            i += 4;
            break;
          default:
            break;  // \" \\ \/
        }
      }
      s += c;
    }
    // The line ended before the closing quote.
    return false;
  };
  if (line.empty() || line[0] != '{') return false;
  ++i;
  for (;;) {
    skip();
    if (i < line.size() && line[i] == '}') return true;
    std::string key, value;
    if (!string(key)) return false;
    // The colon must directly follow the key, and the value must directly follow the colon: skip()
    // is not called between them. The increment consumes the colon for the string read that comes
    // next.
    if (i >= line.size() || line[i++] != ':') return false;
    if (!string(value)) return false;
    out[key] = value;
  }
}

// Binary mode keeps carriage returns and line feeds as they are on disk, which the exact
// comparison with the file needs. A file that can't be opened reads as empty.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string sdParam(const std::string& sd, const std::string& name) {
  // The leading blank and the trailing =" make the name match as a whole: a search for "id"
  // doesn't stop inside tid="7".
  const std::string key = " " + name + "=\"";
  const std::size_t at = sd.find(key);
  if (at == std::string::npos) return "";
  const std::size_t from = at + key.size();
  return sd.substr(from, sd.find('"', from) - from);
}

// Sum of N over "plwrt: N records dropped" texts; `count` gets their number.
std::uint64_t noticeSum(const std::vector<std::string>& texts, int* count = nullptr) {
  // Static, so that the pattern is compiled once although the polling predicates call this on
  // every round. regex_match needs the whole text to fit, so a record that merely contains such
  // words isn't counted.
  static const std::regex notice("plwrt: ([0-9]+) records dropped");
  std::uint64_t sum = 0;
  int n = 0;
  for (const std::string& text : texts) {
    std::smatch m;
    if (std::regex_match(text, m, notice)) {
      sum += std::stoull(m[1].str());
      ++n;
    }
  }
  if (count) *count = n;
  return sum;
}

class SyslogEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves the test body unrun, but TearDown still follows.
    port_ = env("OXAPLW_SYSLOG_PORT");
    dir_ = env("OXAPLW_SYSLOG_DIR");
    if (port_.empty() || dir_.empty())
      GTEST_SKIP() << "skipped: no syslog engine (run .ci/legs/65-syslog.sh)";
    ASSERT_FALSE(temp_.path().empty());
  }
  // Runs even when an ASSERT has left the test early, so neither the forward setting nor the
  // process-wide trace leaks into the next case. It also runs before temp_ is destroyed, so the
  // trace is finalized before its folder goes.
  void TearDown() override {
    PLWR_SetForward(nullptr);
    PLWR_Finalize();
  }

  // A name no other case or run uses.
  static std::string uniqueName(const std::string& base) {
    // The process id separates runs that append to the same engine output, the counter separates
    // cases within one run: "udp" may become udp-4711-3.
    static int count = 0;
    return base + "-" + std::to_string(processId()) + "-" + std::to_string(++count);
  }
  // An empty `port` means the engine from the environment. The question mark appears only with
  // options, so spec("") names just the host and port.
  std::string spec(const std::string& options, const std::string& port = std::string()) const {
    return "tcp://127.0.0.1:" + (port.empty() ? port_ : port) + (options.empty() ? "" : "?") +
           options;
  }

  // The engine's messages of trace `app`, in arrival order, read from
  // `output`; waits until `done` holds for them or `seconds` pass.
  template <typename Done>
  std::vector<Message> messages(const std::string& app, Done done, int seconds = 30,
                                const std::string& output = std::string()) {
    const std::string path = (output.empty() ? dir_ : output) + "/out.json";
    // A cheap text filter, so that only this trace's lines are parsed. A quote inside a JSON value
    // is escaped, so a message text that quotes this key can't match it.
    const std::string key = "\"app\":\"" + app + "\"";
    std::vector<Message> found;
    // The file is reopened on each round. `offset` makes every round continue where the last one
    // stopped, and `partial` holds a line whose end the engine has not written yet.
    std::streamoff offset = 0;
    std::string partial;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      // The engine may not have created its output yet; the loop then just waits for the next
      // round.
      std::ifstream in(path, std::ios::binary);
      if (in) {
        in.seekg(offset);
        std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        offset += static_cast<std::streamoff>(chunk.size());
        partial += chunk;
        std::size_t from = 0;
        for (std::size_t nl; (nl = partial.find('\n', from)) != std::string::npos; from = nl + 1) {
          if (partial.compare(from, 1, "{") != 0) continue;
          const std::string line = partial.substr(from, nl - from);
          if (line.find(key) == std::string::npos) continue;
          Message m;
          // An EXPECT, because ASSERT can't be used in a function that returns a value. A
          // malformed line is reported and what was parsed of it is still counted as a message.
          EXPECT_TRUE(parseObject(line, m)) << line.substr(0, 200);
          found.push_back(std::move(m));
        }
        // Drops the complete lines; the unfinished rest is joined with the next chunk.
        partial.erase(0, from);
      }
      // The predicate sees all messages found so far, not just the new ones. A timeout is not
      // reported here: the caller gets what has arrived and must check it.
      if (done(found) || std::chrono::steady_clock::now() > end) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Every line of the files of trace `name`, as one text.
  std::string fileContent(const std::string& name) const {
    std::string all;
    for (const std::string& entry : tracefiles::entries(temp_.path()))
      if (entry.compare(0, name.size() + 1, name + "_") == 0)
        all += readFile(temp_.path() + "/" + entry);
    return all;
  }
  // The texts of the file lines of level 0 that are loss notices.
  std::vector<std::string> fileNotices(const std::string& name) const {
    std::vector<std::string> texts;
    const std::string content = fileContent(name);
    // The blank before the 0 keeps out levels that merely end in 0, such as 10 or 1000.
    const std::string mark = " 0 plwrt: ";
    for (std::size_t at = content.find(mark); at != std::string::npos;
         at = content.find(mark, at + 1)) {
      // Skips the blank, the level and the next blank, so the text starts at "plwrt:" and equals
      // the msg of the matching frame.
      const std::size_t from = at + 3;
      texts.push_back(content.substr(from, content.find('\n', from) - from));
    }
    return texts;
  }

  // 4 threads x `perThread` records into instance trace `name` forwarding with
  // `options`; returns the number sent.
  std::uint64_t burst(const std::string& name, const std::string& options, int perThread) {
    EXPECT_EQ(PLWR_SetForward(spec(options).c_str()), 1);
    PlwrHandle handle = 0;
    PlwrInitRecord r;
    r.text1 = name.c_str();
    r.number1 = 0;
    r.number2 = 0;
    EXPECT_EQ(PLWR_CreateInstance(&handle, &r, temp_.path().c_str()), 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      // `t` is captured by value because the loop changes it while the threads are already
      // running.
      threads.emplace_back([handle, t, perThread] {
        const std::string text = "burst record of thread " + std::to_string(t) + " number ";
        for (int i = 0; i < perThread; ++i)
          PLWR_PutInstanceWithId(handle, 1000, 0, (text + std::to_string(i)).c_str());
      });
    }
    // All puts must be over before the instance is deleted, or a thread would use a handle that is
    // gone.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(PLWR_DeleteInstance(handle), 1);
    return 4u * static_cast<std::uint64_t>(perThread);
  }

  static std::vector<std::string> texts(const std::vector<Message>& found) {
    std::vector<std::string> out;
    for (const Message& m : found) out.push_back(m.at("msg"));
    return out;
  }

  std::string port_;
  std::string dir_;
  tracefiles::TempFolder temp_;
};

// What the engine received equals the trace file: every line, field by field
// (time, process id, thread id, level, text) and in the same order.
TEST_F(SyslogEngine, EachRecordKindArrivesAsItsFileLine) {
  const std::string name = uniqueName("kinds");
  ASSERT_EQ(PLWR_SetForward(spec("facility=local3").c_str()), 1);
  {
    OxaPLWTraceFormatter trace(0, 0, name, temp_.path());
    // Characters with a meaning to lines, JSON or structured data. The length is passed explicitly
    // because the array contains a zero byte.
    const unsigned char bytes[] = {'a', '\r', '\n', '\t', 0, 0x7f, '"', '\\', ']', 'z'};
    trace.enter("Order::submit()");
    trace.enter("Order", "submit");
    trace.arg("id", 1002L);
    trace.arg("customer", std::string("Brook \"B\" [x]"));
    trace.arg("raw", bytes, sizeof bytes);
    trace.call("Stock::reserve");
    trace.call("Stock", "reserve");
    trace.returned("Stock::reserve");
    trace.returned("Stock", "reserve");
    trace.mark("checkpoint\twith tab");
    trace.time("12 ms");
    trace.warn("stock low");
    trace.error("refused");
    trace.exception(OxaCoTraceFormatter::OXALIB, "out of stock");
    trace.exit("Order", "submit");
    trace.exit("Order::submit()");
  }
  const std::string file = fileContent(name);
  // One line for each of the sixteen trace calls above.
  const std::size_t lineCount = 16;
  // Waits for at least this many, so a surplus message ends the wait too and is caught by the
  // equality check below.
  const std::vector<Message> got =
      messages(name, [&](const std::vector<Message>& m) { return m.size() >= lineCount; });
  ASSERT_EQ(got.size(), lineCount);
  std::string rebuilt;
  std::uint64_t sequence = 0;
  for (const Message& m : got) {
    SCOPED_TRACE(m.at("msg"));
    // "2026-12-23T10:58:03.595792+01:00" -> "2026-12-23 10:58:03.595792".
    const std::string& time = m.at("time");
    // 26 characters of date and time with microseconds plus 6 of offset, as in +01:00. It also
    // guards the substr calls below, which throw when they start past the end.
    ASSERT_GE(time.size(), 32u);
    EXPECT_TRUE(std::regex_match(time.substr(26), std::regex("[+-][0-9]{2}:[0-9]{2}|Z")));
    const std::string sd = m.at("sd");
    const int level = std::stoi(sdParam(sd, "level"));
    // Expected syslog severity: up to 0 is notice (5), 1 to 10 error (3), 11 to 20 warning (4), 21
    // to 999 informational (6), from 1000 debug (7).
    const int severity = level <= 0 ? 5 : level <= 10 ? 3 : level <= 20 ? 4 : level < 1000 ? 6 : 7;
    // Priority is facility times 8 plus severity, and local3 is facility 19: a level 20 record
    // gives 152 + 4 = 156.
    EXPECT_EQ(m.at("pri"), std::to_string(19 * 8 + severity));
    EXPECT_EQ(sdParam(sd, "name"), name);
    // Numbers start at 1 and rise by one per frame, so a gap or a swap shows up here.
    EXPECT_EQ(sdParam(sd, "sequenceId"), std::to_string(++sequence));
    EXPECT_NE(sd.find("[origin software=\"oxaplw\" swVersion=\""), std::string::npos);
    // Position 10 is the T, replaced by a blank; the 15 characters after it are the time down to
    // microseconds. The offset is left out because the file line has none.
    rebuilt += time.substr(0, 10) + " " + time.substr(11, 15) + " " + m.at("procid") + " " +
               sdParam(sd, "tid") + " " + sdParam(sd, "level") + " " + m.at("msg") + "\n";
  }
  EXPECT_EQ(rebuilt, file);
}

// A record's stamp is taken once, inside its claim in the journal: the
// engine gets the very stamp of the record's file line, for every record of
// four threads putting at once (no stamp lifted on its way into the file).
TEST_F(SyslogEngine, EveryForwardedStampIsItsFileLinesStamp) {
  const std::string name = uniqueName("stamps");
  const std::uint64_t sent = burst(name, "queue=131072&flush_ms=120000", 50000);
  std::map<std::string, std::string> fileStamps;  // text -> "date time.micros"
  const std::string content = fileContent(name);
  const std::regex line(R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}) \d+ \d+ -?\d+ (.*))");
  std::smatch m;
  std::size_t from = 0;
  for (std::size_t nl; (nl = content.find('\n', from)) != std::string::npos; from = nl + 1) {
    const std::string text = content.substr(from, nl - from);
    if (std::regex_match(text, m, line)) fileStamps[m[2]] = m[1];
  }
  ASSERT_EQ(fileStamps.size(), sent);
  const std::vector<Message> got = messages(
      name, [&](const std::vector<Message>& found) { return found.size() >= sent; }, 60);
  ASSERT_EQ(got.size(), sent);
  std::uint64_t differ = 0;
  for (const Message& message : got) {
    const std::string& time = message.at("time");
    const auto it = fileStamps.find(message.at("msg"));
    ASSERT_NE(it, fileStamps.end()) << message.at("msg");
    if (time.substr(0, 10) + " " + time.substr(11, 15) != it->second) ++differ;
  }
  EXPECT_EQ(differ, 0u) << "of " << sent << " records";
}

TEST_F(SyslogEngine, BurstIntoALargeQueueLosesNothing) {
  const std::string name = uniqueName("large");
  // The drain may take as long as the engine needs to take the burst. The
  // puts of the burst end in a few tens of milliseconds, long before the
  // engine has taken much of it, so the queue holds all of it: 400,000 frames
  // of about 200 bytes, 128 MiB with room to spare.
  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t sent = burst(name, "queue=131072&flush_ms=120000", 100000);
  const auto drained = std::chrono::steady_clock::now();
  const std::uint64_t dropped = noticeSum(fileNotices(name));
  // Drops count towards the goal, so a run that loses records fails promptly at the checks below
  // instead of waiting out the 60 seconds.
  const std::vector<Message> got = messages(
      name, [&](const std::vector<Message>& m) { return m.size() + dropped >= sent; }, 60);
  const double seconds = std::chrono::duration<double>(drained - start).count();
  std::printf("%llu records put and drained in %.2f s: %.0f records/s into the engine\n",
              static_cast<unsigned long long>(sent), seconds, static_cast<double>(sent) / seconds);
  EXPECT_EQ(dropped, 0u);
  ASSERT_EQ(got.size(), sent);
  // Each sequence number once: nothing lost, nothing twice.
  std::vector<bool> seen(sent + 1, false);
  for (const Message& m : got) {
    const std::uint64_t s = std::stoull(sdParam(m.at("sd"), "sequenceId"));
    // The range is tested before `seen` is indexed; slot 0 stays unused because numbering starts
    // at 1.
    ASSERT_TRUE(s >= 1 && s <= sent && !seen[s]) << s;
    seen[s] = true;
  }
  // Notices would be part of `got`, so this excludes one having taken the place of a record.
  EXPECT_EQ(noticeSum(texts(got)), 0u);
}

TEST_F(SyslogEngine, BurstIntoASmallQueueCountsEveryDrop) {
  const std::string name = uniqueName("small");
  const std::uint64_t sent = burst(name, "queue=64", 100000);
  const std::vector<std::string> file = fileNotices(name);
  const std::uint64_t dropped = noticeSum(file);
  const std::vector<Message> got = messages(
      name,
      [&](const std::vector<Message>& m) {
        int notices = 0;
        noticeSum(texts(m), &notices);
        // Notice frames are not records and must be subtracted: 1,003 frames with 3 notices and
        // 399,000 drops give 1,000 + 399,000 = 400,000.
        return m.size() - static_cast<std::size_t>(notices) + dropped >= sent;
      },
      60);
  // Counted afresh from the final messages, since the wait may also have ended by timeout.
  int notices = 0;
  const std::uint64_t noticed = noticeSum(texts(got), &notices);
  const std::uint64_t received = got.size() - static_cast<std::size_t>(notices);
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(received + dropped, sent);
  // Every notice in the file also arrived as a frame: the engine was up.
  EXPECT_EQ(noticed, dropped);
  EXPECT_EQ(static_cast<std::size_t>(notices), file.size());
}

TEST_F(SyslogEngine, UdpDeliversAsFireAndForget) {
  const std::string name = uniqueName("udp");
  ASSERT_EQ(PLWR_SetForward(("udp://127.0.0.1:" + port_).c_str()), 1);
  const PlwrInitRecord r = {0, 0, name.c_str()};
  ASSERT_EQ(PLWR_Initialize(&r, temp_.path().c_str()), 1);
  for (int i = 0; i < 20; ++i) PLWR_PutWithId(20, 0, ("datagram " + std::to_string(i)).c_str());
  ASSERT_EQ(PLWR_Finalize(), 1);
  const std::vector<Message> got = messages(
      name, [](const std::vector<Message>& m) { return m.size() >= 20; }, 5);
  // Loopback datagrams this few are not expected to be lost, but UDP may.
  EXPECT_GE(got.size(), 15u);
  // 12 is 1 * 8 + 4: facility 1, as the spec names none, and warning severity for level 20.
  for (const Message& m : got) EXPECT_EQ(m.at("pri"), "12");
}

#if !defined(_WIN32)
// The engine starts only after the trace has queued and dropped records: the
// queued ones arrive behind one notice that counts the rest.
TEST_F(SyslogEngine, EngineDownThenStartedGetsTheQueueAndOneNotice) {
  const std::string engineScript = env("OXAPLW_SYSLOG_ENGINE");
  if (engineScript.empty()) GTEST_SKIP() << "skipped: OXAPLW_SYSLOG_ENGINE not set";
  const std::string name = uniqueName("late");
  const std::string late = temp_.path() + "/late-engine";
  std::string port;
  {
    // The port must be known before any engine listens on it, because the trace gets its target
    // before the engine starts.
    FILE* p = popen((engineScript + " port").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buffer[32] = {0};
    if (fgets(buffer, sizeof buffer, p)) port = buffer;
    pclose(p);
    while (!port.empty() && (port.back() == '\n' || port.back() == '\r')) port.pop_back();
  }
  ASSERT_FALSE(port.empty());
  ASSERT_EQ(PLWR_SetForward(spec("queue=64&flush_ms=10000", port).c_str()), 1);
  const PlwrInitRecord r = {0, 0, name.c_str()};
  ASSERT_EQ(PLWR_Initialize(&r, temp_.path().c_str()), 1);
  const int sent = 2000;
  // Far more records than the queue's 64, put while nothing is listening, so some must be dropped.
  for (int i = 0; i < sent; ++i) PLWR_PutWithId(0, 0, ("waiting " + std::to_string(i)).c_str());
  ASSERT_EQ(std::system((engineScript + " start " + late + " " + port).c_str()), 0);
  const std::vector<Message> got = messages(
      name,
      [&](const std::vector<Message>& m) {
        // front() needs at least one message.
        if (m.empty()) return false;
        const std::uint64_t dropped = noticeSum({m.front().at("msg")});
        // The first frame is taken as the notice and left out of the count. With 64 records kept,
        // 65 frames and a notice of 1,936 give 64 + 1,936 = 2,000.
        return m.size() - 1 + dropped >= static_cast<std::uint64_t>(sent);
      },
      10, late);
  ASSERT_EQ(PLWR_Finalize(), 1);
  // Stopped before the checks on `got`, so that a failing one doesn't leave the engine running.
  std::system((engineScript + " stop " + late).c_str());
  ASSERT_FALSE(got.empty());
  int notices = 0;
  const std::uint64_t dropped = noticeSum(texts(got), &notices);
  EXPECT_EQ(notices, 1);
  EXPECT_EQ(noticeSum({got.front().at("msg")}), dropped) << "the notice comes first";
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(got.size() - 1 + dropped, static_cast<std::uint64_t>(sent));
  EXPECT_EQ(fileNotices(name), std::vector<std::string>{got.front().at("msg")});
}

// A forked child's frames carry its own process id; the parent's carry the
// parent's.
TEST_F(SyslogEngine, ForkedChildSendsItsOwnProcessId) {
  const std::string name = uniqueName("fork");
  ASSERT_EQ(PLWR_SetForward(spec("").c_str()), 1);
  const PlwrInitRecord r = {0, 0, name.c_str()};
  ASSERT_EQ(PLWR_Initialize(&r, temp_.path().c_str()), 1);
  PLWR_PutWithId(0, 0, "parent before");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child makes no assertions, since their results would stay in its own copy of the test;
  // only its exit status reaches the parent.
  if (child == 0) {
    PLWR_PutWithId(0, 0, "child");
    PLWR_Finalize();
    // Leaves without the exit handlers and without flushing stdio buffers copied from the parent,
    // and keeps the child from running on into the remaining tests.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  PLWR_PutWithId(0, 0, "parent after");
  ASSERT_EQ(PLWR_Finalize(), 1);
  const std::vector<Message> got = messages(
      name, [](const std::vector<Message>& m) { return m.size() >= 3; }, 10);
  ASSERT_EQ(got.size(), 3u);
  std::map<std::string, std::string> pidOf;
  // Keyed by text, so the order in which parent and child frames arrive doesn't matter. A missing
  // text yields an empty string below and fails its comparison.
  for (const Message& m : got) pidOf[m.at("msg")] = m.at("procid");
  EXPECT_EQ(pidOf["parent before"], std::to_string(getpid()));
  EXPECT_EQ(pidOf["parent after"], std::to_string(getpid()));
  EXPECT_EQ(pidOf["child"], std::to_string(child));
}
#endif

}  // namespace
