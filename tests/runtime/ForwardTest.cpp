// ForwardTest.cpp - forwarding without an engine: the frame encoder as a
// table, the spec parser, and a trace whose engine never answers.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "forward/Forward.h"
#include "RuntimeFixture.h"
#include "plwrtForward.h"

namespace {

using plwrt::ForwardSpec;
using plwrt::FrameEncoder;
using plwrt::FrameRecord;

// Checks forwarding in three layers. FrameEncoder turns a FrameRecord into a length-prefixed
// syslog message and predicts its size for the queue; parseForwardSpec turns a URL-like text into
// a ForwardSpec; and the ForwardTrace tests drive whole traces. There, a spec acts on traces made
// after PLWR_SetForward: records go to the file and to the queue, and closing the trace drains the
// queue for at most flush_ms before the loss is noted in the file. The spec is shared by the whole
// process, so the fixture resets it.
const std::string kVersion = PLWRT_VERSION;

// Makes the record the frame tests start from; they then change the fields a case is about. Day,
// hour, minute, second and microseconds are small, so a missing zero would show: 3 must become 03
// and 42 must become 000042.
FrameRecord sample(int level, const std::string& text) {
  FrameRecord r;
  r.local.year = 2026;
  r.local.month = 12;
  r.local.day = 3;
  r.local.hour = 9;
  r.local.minute = 5;
  r.local.second = 7;
  r.micros = 42;
  r.offsetMinutes = 60;
  r.pid = 4242;
  r.tid = 4243;
  r.level = level;
  r.sequence = 1;
  r.text = text.data();
  r.textLength = text.size();
  return r;
}

std::string encode(const FrameEncoder& encoder, const FrameRecord& r) {
  std::string scratch, out;
  encoder.append(r, scratch, out);
  return out;
}

// The message behind "LEN SP", checked against LEN.
std::string messageOf(const std::string& frame) {
  const std::size_t space = frame.find(' ');
  EXPECT_NE(space, std::string::npos);
  const std::string message = frame.substr(space + 1);
  // LEN counts the bytes after the space, not itself or the space, so "5 hello" would be a right
  // frame.
  EXPECT_EQ(frame.substr(0, space), std::to_string(message.size()));
  return message;
}

// Spells out one message byte for byte, so a change in field order, spacing or quoting shows here.
// The priority is facility 1 times 8 plus severity 7, which is 15.
TEST(ForwardFrame, WholeFrameOfARecord) {
  const FrameEncoder encoder("orders", "host1", "trace@32473", 1);
  const std::string frame = encode(encoder, sample(1000, "enter Order::submit()"));
  const std::string message =
      "<15>1 2026-12-03T09:05:07.000042+01:00 host1 orders 4242 - "
      "[trace@32473 name=\"orders\" tid=\"4243\" level=\"1000\"][meta sequenceId=\"1\"]"
      "[origin software=\"oxaplw\" swVersion=\"" +
      kVersion + "\"] enter Order::submit()";
  EXPECT_EQ(frame, std::to_string(message.size()) + " " + message);
}

// The priority is facility * 8 + severity, with the severity taken from the level: 0 and below
// give 5, 1 to 10 give 3, 11 to 20 give 4, 21 to 999 give 6, and 1000 and above give 7. Level 10
// with facility 16 is thus 16 * 8 + 3 = 131.
TEST(ForwardFrame, PriorityFromFacilityAndLevel) {
  struct Case {
    int level;
    int facility;
    const char* pri;
  } cases[] = {
      {INT_MIN, 1, "<13>"}, {-1, 1, "<13>"},     {0, 1, "<13>"},       {1, 1, "<11>"},
      {10, 1, "<11>"},      {11, 1, "<12>"},     {20, 1, "<12>"},      {21, 1, "<14>"},
      {999, 1, "<14>"},     {1000, 1, "<15>"},   {INT_MAX, 1, "<15>"}, {0, 16, "<133>"},
      {10, 16, "<131>"},    {1000, 23, "<191>"}, {20, 23, "<188>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("level " + std::to_string(c.level) + " facility " + std::to_string(c.facility));
    const FrameEncoder encoder("t", "h", "trace@32473", c.facility);
    const std::string message = messageOf(encode(encoder, sample(c.level, "x")));
    EXPECT_EQ(message.substr(0, message.find('>') + 1), c.pri);
    EXPECT_NE(message.find(" level=\"" + std::to_string(c.level) + "\""), std::string::npos);
  }
}

// Each row lists pieces that must occur in the message. Many pieces take in the neighbouring
// separators, so a value in the wrong field or one that is cut short does not match.
TEST(ForwardFrame, FieldsAndTexts) {
  const std::string longName(64, 'n');
  const std::string kiB(1024, 'k');
  const std::string big = std::string(70000, 'b') + "end";
  struct Case {
    const char* what;
    std::string name, host, sdid, text;
    int offset;
    // Sent as a number from 1 to 2147483647: that last value goes out as it is, and 2147483648
    // becomes 1 again, not 0.
    std::uint64_t sequence;
    std::vector<std::string> expected;  // pieces the message holds
  } cases[] = {
      {"escaped SD values",
       "a\"b\\c]d",
       "h",
       "trace@32473",
       "x",
       0,
       1,
       {" a\"b\\c]d 4242 - ", "name=\"a\\\"b\\\\c\\]d\""}},
      {"APP-NAME cut to 48, name whole",
       longName,
       "h",
       "trace@32473",
       "x",
       0,
       1,
       {" h " + std::string(48, 'n') + " 4242 ", "name=\"" + longName + "\""}},
      {"control characters kept", "t", "h", "trace@32473", "a\r\nb\tc\n", 0, 1, {"] a\r\nb\tc\n"}},
      {"bytes counted, not characters",
       "t",
       "h",
       "trace@32473",
       "caf\xc3\xa9 \xe2\x82\xac",
       0,
       1,
       {"] caf\xc3\xa9 \xe2\x82\xac"}},
      {"1024 characters whole", "t", "h", "trace@32473", kiB, 0, 1, {"] " + kiB}},
      {"70003 characters whole", "t", "h", "trace@32473", big, 0, 1, {"] " + big}},
      {"negative offset", "t", "h", "trace@32473", "x", -330, 1, {"T09:05:07.000042-05:30 "}},
      {"zero offset", "t", "h", "trace@32473", "x", 0, 1, {".000042+00:00 h t "}},
      {"own SD-ID", "t", "h", "ours@1", "x", 0, 1, {"- [ours@1 name=\"t\" tid=\"4243\""}},
      {"sequence wraps at 2^31-1",
       "t",
       "h",
       "trace@32473",
       "x",
       0,
       2147483648u,
       {"[meta sequenceId=\"1\"]"}},
      {"sequence",
       "t",
       "h",
       "trace@32473",
       "x",
       0,
       2147483647u,
       {"[meta sequenceId=\"2147483647\"]"}},
      {"host without spaces", "t", "my host", "trace@32473", "x", 0, 1, {" my_host t 4242 "}},
      {"no host", "t", "", "trace@32473", "x", 0, 1, {"+00:00 - t 4242 "}},
      {"empty text", "t", "h", "trace@32473", "", 0, 1, {kVersion + "\"] "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FrameEncoder encoder(c.name, c.host, c.sdid, 1);
    FrameRecord r = sample(0, c.text);
    r.offsetMinutes = c.offset;
    r.sequence = c.sequence;
    const std::string message = messageOf(encode(encoder, r));
    for (const std::string& piece : c.expected)
      EXPECT_NE(message.find(piece), std::string::npos) << piece.substr(0, 80);
    // The text is the message's end, whole.
    ASSERT_GE(message.size(), c.text.size());
    EXPECT_EQ(message.substr(message.size() - c.text.size()), c.text);
    // The queue's charge for the frame: its size, or at most 12 bytes more.
    const std::size_t frame = encode(encoder, r).size();
    const std::size_t charge = encoder.frameBytes(r.pid, r.tid, r.level, c.text.size());
    EXPECT_GE(charge, frame);
    EXPECT_LE(charge, frame + 12);
  }
}

// What a record counts against the queue's bound: never less than its frame
// (the sequence number is counted at 10 digits, so at most 12 bytes more).
TEST(ForwardFrame, ChargeCoversTheFrame) {
  const FrameEncoder encoder("t", "h", "trace@32473", 1);
  // The ids lie next to a change in digit count (9 and 10, 99999 and 100000) and go up to the 20
  // digits of UINT64_MAX; the levels add the minus sign to the same idea.
  const std::uint64_t ids[] = {0, 9, 10, 99999, 100000, UINT64_MAX};
  const int levels[] = {INT_MIN, -10, -1, 0, 9, 10, 1000, INT_MAX};
  for (std::uint64_t id : ids) {
    for (int level : levels) {
      for (std::uint64_t sequence : {std::uint64_t(1), std::uint64_t(2147483647)}) {
        SCOPED_TRACE("id " + std::to_string(id) + " level " + std::to_string(level));
        FrameRecord r = sample(level, "x");
        r.pid = id;
        r.tid = id;
        r.sequence = sequence;
        const std::size_t frame = encode(encoder, r).size();
        const std::size_t charge = encoder.frameBytes(id, id, level, 1);
        EXPECT_GE(charge, frame);
        EXPECT_LE(charge, frame + 12);
      }
    }
  }
}

// The offset is local time minus UTC in minutes. At epoch second 0 a local clock at 01:00 is 3600
// seconds ahead, which gives 60; midnight against 05:30 UTC gives -330.
TEST(ForwardFrame, OffsetFromLocalTime) {
  plwrt::os::Civil local;
  local.year = 1970;
  local.month = 1;
  local.day = 1;
  local.hour = 1;
  EXPECT_EQ(plwrt::utcOffsetMinutes(0, local), 60);
  local.year = 2026;
  local.month = 3;
  local.day = 1;
  local.hour = 0;
  // 2026-03-01 00:00 local at 2026-03-01 05:30 UTC.
  EXPECT_EQ(plwrt::utcOffsetMinutes(1772343000, local), -330);
  EXPECT_EQ(plwrt::formatOffset(-330), "-05:30");
  EXPECT_EQ(plwrt::formatOffset(345), "+05:45");
}

// The first spec names no option, so its values are the defaults; the second sets each option to
// something other than its default.
TEST(ForwardSpecParser, GoodSpecs) {
  ForwardSpec spec;
  std::string why;
  ASSERT_TRUE(plwrt::parseForwardSpec("tcp://127.0.0.1:514", spec, why)) << why;
  EXPECT_FALSE(spec.udp);
  EXPECT_EQ(spec.host, "127.0.0.1");
  EXPECT_EQ(spec.port, 514);
  EXPECT_EQ(spec.threshold, INT_MAX);
  EXPECT_EQ(spec.queueBytes, 4096u * 1024);
  EXPECT_EQ(spec.facility, 1);
  EXPECT_EQ(spec.flushMs, 2000u);
  EXPECT_EQ(spec.sdid, "trace@32473");

  ASSERT_TRUE(plwrt::parseForwardSpec(
      "udp://relay.local:65535?threshold=-5&queue=64&facility=local7&flush_ms=0&sdid=ours@99", spec,
      why))
      << why;
  EXPECT_TRUE(spec.udp);
  EXPECT_EQ(spec.host, "relay.local");
  EXPECT_EQ(spec.port, 65535);
  EXPECT_EQ(spec.threshold, -5);
  EXPECT_EQ(spec.queueBytes, 64u * 1024);
  EXPECT_EQ(spec.facility, 23);
  EXPECT_EQ(spec.flushMs, 0u);
  EXPECT_EQ(spec.sdid, "ours@99");

  ASSERT_TRUE(plwrt::parseForwardSpec("tcp://[::1]:6514?facility=local0", spec, why)) << why;
  // The brackets keep the colons of an IPv6 address apart from the port and are not part of the
  // host.
  EXPECT_EQ(spec.host, "::1");
  EXPECT_EQ(spec.facility, 16);
}

// The rows include values one step outside a range, such as port 65536 and threshold 2147483648
// (INT_MAX + 1), and mistakes of form: an IPv6 address without its brackets, a ? with nothing
// after it, an empty option between two & signs, an unknown option and one given twice.
TEST(ForwardSpecParser, BadSpecs) {
  const char* bad[] = {
      "",
      "127.0.0.1:514",
      "http://127.0.0.1:514",
      "tcp://127.0.0.1",
      "tcp://:514",
      "tcp://127.0.0.1:0",
      "tcp://127.0.0.1:65536",
      "tcp://127.0.0.1:51x",
      "tcp://::1:514",
      "tcp://[::1:514",
      "tcp://127.0.0.1:514?",
      "tcp://127.0.0.1:514?queue",
      "tcp://127.0.0.1:514?queue=0",
      "tcp://127.0.0.1:514?queue=1048577",
      "tcp://127.0.0.1:514?queue=-1",
      "tcp://127.0.0.1:514?threshold=2147483648",
      "tcp://127.0.0.1:514?threshold=ten",
      "tcp://127.0.0.1:514?facility=local8",
      "tcp://127.0.0.1:514?facility=kern",
      "tcp://127.0.0.1:514?flush_ms=600001",
      "tcp://127.0.0.1:514?sdid=trace",
      "tcp://127.0.0.1:514?sdid=a b@1",
      "tcp://127.0.0.1:514?sdid=x@y",
      "tcp://127.0.0.1:514?sdid=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa@1",
      "tcp://127.0.0.1:514?color=red",
      "tcp://127.0.0.1:514?queue=64&queue=128",
      "tcp://127.0.0.1:514?queue=64&&threshold=1",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    ForwardSpec spec;
    std::string why;
    EXPECT_FALSE(plwrt::parseForwardSpec(text, spec, why));
    EXPECT_FALSE(why.empty());
  }
}

class ForwardTrace : public runtimetest::RuntimeTest {
 protected:
  // Runs even after a failed ASSERT, so a spec set by one test is not left for the traces of the
  // next.
  void TearDown() override {
    PLWR_SetForward(nullptr);
    RuntimeTest::TearDown();
  }
};

TEST_F(ForwardTrace, InvalidSpecIsRefusedAndLeavesTheTraceWorking) {
  EXPECT_EQ(PLWR_SetForward("tcp://127.0.0.1"), 0);
  EXPECT_EQ(runtimetest::lastError(), PLWR_E_BAD_ARGUMENT);
  EXPECT_EQ(PLWR_SetForward("udp://127.0.0.1:9?queue=1"), 1);
  EXPECT_EQ(runtimetest::lastError(), PLWR_E_NONE);
  EXPECT_EQ(PLWR_SetForward(""), 1);

  // An invalid PLWRT_FORWARD turns forwarding off; the trace still works.
#if defined(_WIN32)
  _putenv_s("PLWRT_FORWARD", "tcp://127.0.0.1:514?queue=big");
#else
  setenv("PLWRT_FORWARD", "tcp://127.0.0.1:514?queue=big", 1);
#endif
  // Null drops the spec set above, so PLWRT_FORWARD decides for the next trace.
  PLWR_SetForward(nullptr);
  const PlwrInitRecord r = runtimetest::record("fwdbad");
  ASSERT_EQ(PLWR_Initialize(&r, folder().c_str()), 1);
  EXPECT_EQ(PLWR_PutWithId(0, 0, "still written"), 1);
  EXPECT_EQ(PLWR_Finalize(), 1);
#if defined(_WIN32)
  // An empty value removes the variable on Windows, as unsetenv does elsewhere, so later tests do
  // not meet the bad spec.
  _putenv_s("PLWRT_FORWARD", "");
#else
  unsetenv("PLWRT_FORWARD");
#endif
  EXPECT_EQ(texts("fwdbad"), std::vector<std::string>{"still written"});
}

// Port 1 on the loopback address: nothing listens there, so every connection
// is refused at once and the records wait in the queue until the drain ends.
TEST_F(ForwardTrace, EngineNeverUpFinalizeEndsInTimeAndNotesTheLoss) {
  // With threshold=20 the ten records at level 0 are queued and the one at 1000 is not;
  // flush_ms=300 is the time the drain may take.
  ASSERT_EQ(PLWR_SetForward("tcp://127.0.0.1:1?flush_ms=300&threshold=20"), 1);
  const PlwrInitRecord r = runtimetest::record("fwddown");
  ASSERT_EQ(PLWR_Initialize(&r, folder().c_str()), 1);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(PLWR_PutWithId(0, 0, "queued"), 1);
  // Above the threshold: written, not forwarded, not counted.
  ASSERT_EQ(PLWR_PutWithId(1000, 0, "not forwarded"), 1);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(PLWR_Finalize(), 1);
  const auto took = std::chrono::steady_clock::now() - start;
  // The 1000 ms are slack for a busy machine. The lower bound then shows that the drain kept
  // trying for about the 300 ms and did not give up at the first refusal.
  EXPECT_LT(took, std::chrono::milliseconds(300 + 1000));
  EXPECT_GE(took, std::chrono::milliseconds(250));
  const std::vector<std::string> lines = this->lines("fwddown");
  // Ten queued records, the one above the threshold and the note about the loss: a record that
  // could not be forwarded is still in the file.
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(tracefiles::lineText(lines.back()), "plwrt: 10 records dropped");
  EXPECT_NE(lines.back().find(" 0 plwrt: "), std::string::npos);
}

// The process-wide trace is made before the spec is set and the instance after it. Both are
// written to after that, yet only the instance notes a dropped record, so a trace takes the spec
// when it is made.
TEST_F(ForwardTrace, TracesKeepTheSpecTheyWereMadeWith) {
  const PlwrInitRecord plain = runtimetest::record("fwdplain");
  ASSERT_EQ(PLWR_Initialize(&plain, folder().c_str()), 1);
  ASSERT_EQ(PLWR_SetForward("tcp://127.0.0.1:1?flush_ms=0"), 1);
  PlwrHandle handle = 0;
  const PlwrInitRecord forwarded = runtimetest::record("fwdinst");
  ASSERT_EQ(PLWR_CreateInstance(&handle, &forwarded, folder().c_str()), 1);
  ASSERT_EQ(PLWR_PutWithId(0, 0, "plain"), 1);
  ASSERT_EQ(PLWR_PutInstanceWithId(handle, 0, 0, "forwarded"), 1);
  ASSERT_EQ(PLWR_DeleteInstance(handle), 1);
  ASSERT_EQ(PLWR_Finalize(), 1);
  EXPECT_EQ(texts("fwdplain"), std::vector<std::string>{"plain"});
  EXPECT_EQ(texts("fwdinst"), (std::vector<std::string>{"forwarded", "plwrt: 1 records dropped"}));
}

#if !defined(_WIN32)
// A process that ends by exit() without finalizing: the exit handlers drain
// for at most flush_ms, then the loss is in the file.
TEST_F(ForwardTrace, ProcessExitDrainsForAtMostFlushMs) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    PLWR_SetForward("tcp://127.0.0.1:1?flush_ms=300");
    const PlwrInitRecord r = runtimetest::record("fwdexit");
    int ok = PLWR_Initialize(&r, folder().c_str());
    for (int i = 0; i < 5; ++i) ok &= PLWR_PutWithId(0, 0, "at exit");
    // std::exit runs the exit handlers that drain and close the trace; _exit would skip them, and
    // the note about the loss would be missing.
    std::exit(ok ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_LT(took, std::chrono::milliseconds(300 + 1000));
  std::vector<std::string> lines;
  const std::regex pattern = runtimetest::fileNamePattern("fwdexit", child);
  for (const std::string& entry : tracefiles::entries(folder()))
    if (std::regex_match(entry, pattern))
      for (const std::string& line : runtimetest::splitLines(runtimetest::readFile(path(entry))))
        lines.push_back(tracefiles::lineText(line));
  EXPECT_EQ(lines, (std::vector<std::string>{"at exit", "at exit", "at exit", "at exit", "at exit",
                                             "plwrt: 5 records dropped"}));
}
#endif

}  // namespace
