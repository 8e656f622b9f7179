// The exporter from trace files to Trace Event Format JSON: every output is
// parsed as strict JSON, and its events are compared as one summary line each.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "Json.h"
#include "TraceExport.h"

namespace {

using jsontest::Value;
using plwrt::exporter::Exporter;
using plwrt::exporter::Stats;

// A line of a trace file at second `s`, microsecond `us` of one minute.
std::string line(int s, int us, int pid, int tid, int level, const std::string& text) {
  // The worst case fits exactly: 26 characters of date and time, four blanks and three ints of up
  // to 11 characters make 63, and the terminator is the 64th. This holds while `s` has at most two
  // digits and `us` at most six.
  char prefix[64];
  // The zero padding keeps the stamp at its fixed width: second 5 and microsecond 1 print as
  // "05.000001".
  std::snprintf(prefix, sizeof prefix, "2026-12-22 15:04:%02d.%06d %d %d %d ", s, us, pid, tid,
                level);
  // `text` may hold line feeds of its own, so one call can give a record of several physical
  // lines.
  return prefix + text + "\n";
}

// Fixes process 100 and second 5, so microsecond 1 shows up as 5000001 in the expected summaries.
// The default level 1000 is the one that most instants in the tables carry.
std::string l(int us, int tid, const std::string& text, int level = 1000) {
  return line(5, us, 100, tid, level, text);
}

struct Output {
  std::string json;
  Stats stats;
};

// Exports `files` (name, content) in sequence order, fed in pieces of
// `piece` bytes so that lines and records cross the pieces.
Output exportFiles(std::vector<std::pair<std::string, std::string>> files, std::size_t piece = 7) {
  // The names are sorted apart from the contents, and the loops below find each content again by
  // its name. The names passed in must therefore be distinct: every listed name feeds all files
  // that bear it.
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(f.first);
  names = plwrt::exporter::sequenceOrder(names);
  // Declared before the exporter because the callback holds a reference to it and appends each
  // output piece to `json`.
  Output out;
  Exporter exporter([&](const char* data, std::size_t size) { out.json.append(data, size); });
  for (const std::string& name : names) {
    for (const auto& f : files) {
      if (f.first != name) continue;
      // An empty file still gets its beginFile() and endFile(), with no feed() between them.
      exporter.beginFile(plwrt::exporter::traceNameOf(name));
      // The last piece is cut to what is left: 20 bytes in pieces of 7 go in as 7, 7 and 6.
      // `piece` must not be zero, or `at` would never advance.
      for (std::size_t at = 0; at < f.second.size(); at += piece)
        exporter.feed(f.second.data() + at, std::min(piece, f.second.size() - at));
      exporter.endFile();
    }
  }
  // The JSON text is parsed as a whole document, so finish() has to come before the output is
  // used. The stats are taken after it too, when all files have been read.
  exporter.finish();
  out.stats = exporter.stats();
  return out;
}

// Renders a parsed value compactly and recursively for comparison. Strings get quotes and numbers
// do not, which is how the tables tell z="007" from count=42.
std::string render(const Value& v) {
  switch (v.type) {
    case Value::Type::null:
      return "null";
    case Value::Type::boolean:
      return v.boolean ? "true" : "false";
    case Value::Type::number:
      // The number's own spelling, not a converted double, so that -0 differs from 0 and 1e+21
      // must come out as it was written.
      return v.text;
    case Value::Type::string:
      // Nothing is escaped again: a line feed or quote in the value appears raw in the summary,
      // and the expected lines spell it that way.
      return "\"" + v.text + "\"";
    case Value::Type::array: {
      std::string s = "[";
      // A size above 1 means that something follows the opening bracket, so the comma goes before
      // every item but the first.
      for (const Value& i : v.items) s += (s.size() > 1 ? "," : "") + render(i);
      return s + "]";
    }
    case Value::Type::object: {
      std::string s = "{";
      // Members are rendered in their stored order, so the order of the keys is part of what the
      // tests compare.
      for (const auto& m : v.members)
        s += (s.size() > 1 ? "," : "") + m.first + "=" + render(m.second);
      return s + "}";
    }
  }
  return "";
}

// One line per event: "<ph> <pid>/<tid> <microsecond of the minute> <name>
// <args>"; metadata events as "M <pid>/<tid> <name>=<args.name>".
std::vector<std::string> summary(const std::string& json) {
  Value doc;
  jsontest::Parser parser(json);
  // EXPECT rather than ASSERT, since the ASSERT macros return without a value and cannot be used
  // in a function that returns one.
  EXPECT_TRUE(parser.parse(doc)) << parser.error() << "\n" << json;
  std::vector<std::string> lines;
  const Value& events = doc["traceEvents"];
  EXPECT_EQ(events.type, Value::Type::array);
  for (const Value& e : events.items) {
    const std::string where = e["pid"].text + "/" + e["tid"].text;
    // Metadata events are dealt with before `ts` is read, so they need no time stamp.
    if (e["ph"].text == "M") {
      lines.push_back("M " + where + " " + e["name"].text + "=" + e["args"]["name"].text);
      continue;
    }
    // The remainder keeps only the second and microsecond of the minute: 15:04:05.000001 gives
    // 5000001. Zone offsets of whole minutes drop out, so the expected lines do not depend on the
    // zone of the machine.
    const long long ts = std::stoll(e["ts"].text) % 60000000;
    std::string s = e["ph"].text + " " + where + " " + std::to_string(ts) + " " + e["name"].text;
    // Args are added only if the event has the key, so an expected line without braces also states
    // that the event has no args.
    if (e.has("args")) s += " " + render(e["args"]);
    lines.push_back(s);
  }
  return lines;
}

// Comparing one string of many lines, instead of two vectors, lets a failed EXPECT_EQ print a
// line-by-line diff.
std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& x : lines) s += x + "\n";
  return s;
}

// The two names differ only in their final number, which puts kFile1 before kFile2 in sequence
// order.
const char* kFile1 = "t_20261222-150405_100_000001.log";
const char* kFile2 = "t_20261222-150405_100_000002.log";

struct Case {
  const char* what;
  std::vector<std::pair<std::string, std::string>> files;
  // Listed in the order that byTrack() leaves: grouped by track, not by time across tracks.
  std::vector<std::string> events;  // without the metadata events
  Stats stats;                      // lines are not compared
};

// The events without the metadata, grouped by track in their order on it:
// a begin waits for its args, so tracks lag behind each other in the output.
std::vector<std::string> byTrack(const std::vector<std::string>& all) {
  std::vector<std::string> kept;
  for (const std::string& s : all)
    if (s.compare(0, 2, "M ") != 0) kept.push_back(s);
  // Takes what lies between the one-letter phase with its blank and the next blank: "B 100/1
  // 5000001 f()" gives "100/1".
  const auto track = [](const std::string& s) { return s.substr(2, s.find(' ', 2) - 2); };
  // The sort must be stable, since the order within a track is under test. Tracks compare as text,
  // so 100/10 would come before 100/2; expected lists have to follow that.
  std::stable_sort(kept.begin(), kept.end(),
                   [&](const std::string& a, const std::string& b) { return track(a) < track(b); });
  return kept;
}

// In the tables, records counts the lines that start with a valid prefix, args included, and
// slices the begun frames. Unfinished counts frames closed without an exit of their own, and
// skipped both stray exits and lines that belong to no record.
Stats stats(std::uint64_t records, std::uint64_t slices, std::uint64_t unfinished,
            std::uint64_t skipped) {
  Stats s;
  s.records = records;
  s.slices = slices;
  s.unfinished = unfinished;
  s.skipped = skipped;
  return s;
}

TEST(ExportTest, TableOfTraceFiles) {
  // Seventeen bytes in two rows, 16 and 1. Each row starts with CR LF TAB and ends with a blank;
  // the expected value joins them with single blanks and has none at the end.
  const std::string hex17 =
      "arg buf \r\n\t00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e ff \r\n\t1f ";
  // The last line of a crashed writer, without its line feed.
  const std::string cutLine = l(10, 2, "arg cut 5").substr(0, l(10, 2, "arg cut 5").size() - 1);
  // An arg belongs to the enter or call right before it. Once g() has returned, "arg late 3" no
  // longer reaches f() and becomes an instant; one named "level" then meets the instant's own
  // level key and is written as "level (2)". In the cut-off case all 7 lines are records: a(), b()
  // and c() are the 3 slices, all unfinished, and the 2 stray exits are the skipped ones.
  const std::vector<Case> cases = {
      {"nesting of enter/exit and call/return",
       {{kFile1, l(1, 1, "enter Order::submit()") + l(2, 1, "call Db::open()") +
                     l(3, 1, "return Db::open()") + l(4, 1, "exit Order::submit()")}},
       {"B 100/1 5000001 Order::submit()", "B 100/1 5000002 Db::open()",
        "E 100/1 5000003 Db::open()", "E 100/1 5000004 Order::submit()"},
       stats(4, 2, 0, 0)},
      {"args of an enter and of a call, a repeated name, an orphan arg",
       {{kFile1, l(1, 1, "enter f()") + l(2, 1, "arg count 42") + l(3, 1, "arg user \"bob k\"") +
                     l(4, 1, "arg user \"\"") + l(5, 1, "arg neg -7") + l(6, 1, "arg p (null)") +
                     l(6, 1, "arg z 007") + l(6, 1, "arg m -0") + l(7, 1, "call g()") +
                     l(8, 1, "arg id 1") + l(9, 1, "return g()") + l(10, 1, "arg late 3") +
                     l(10, 1, "arg level 4") + l(11, 1, "exit f()")}},
       {"B 100/1 5000001 f() {count=42,user=\"bob k\",user "
        "(2)=\"\",neg=-7,p=\"(null)\",z=\"007\",m=-0}",
        "B 100/1 5000007 g() {id=1}", "E 100/1 5000009 g()",
        "i 100/1 5000010 arg late {level=1000,late=3}",
        "i 100/1 5000010 arg level {level=1000,level (2)=4}", "E 100/1 5000011 f()"},
       stats(14, 2, 0, 0)},
      {"integer values: numbers up to 2^53 in magnitude, strings beyond",
       {{kFile1, l(1, 1, "enter f()") + l(2, 1, "arg a 9007199254740992") +
                     l(2, 1, "arg b -9007199254740992") + l(2, 1, "arg c 9007199254740993") +
                     l(2, 1, "arg u 18446744073709551615") + l(2, 1, "arg v -9223372036854775808") +
                     l(2, 1, "arg w 0") + l(3, 1, "exit f()")}},
       {"B 100/1 5000001 f() {a=9007199254740992,b=-9007199254740992,c=\"9007199254740993\","
        "u=\"18446744073709551615\",v=\"-9223372036854775808\",w=0}",
        "E 100/1 5000003 f()"},
       stats(8, 1, 0, 0)},
      {"floating values: finite doubles are numbers as written",
       {{kFile1, l(1, 1, "enter f()") + l(2, 1, "arg pi 3.14159") + l(2, 1, "arg tiny 1e-300") +
                     l(2, 1, "arg e 1.2345678901234568e+17") + l(2, 1, "arg big 1e+21") +
                     l(2, 1, "arg z -0") + l(2, 1, "arg ld 1e+4000") + l(2, 1, "arg dot 1.") +
                     l(3, 1, "exit f()")}},
       {"B 100/1 5000001 f() {pi=3.14159,tiny=1e-300,e=1.2345678901234568e+17,big=1e+21,z=-0,"
        "ld=\"1e+4000\",dot=\"1.\"}",
        "E 100/1 5000003 f()"},
       stats(9, 1, 0, 0)},
      {"values JSON has no number for: inf, -inf and nan are strings",
       {{kFile1, l(1, 1, "enter f()") + l(2, 1, "arg i inf") + l(2, 1, "arg n -inf") +
                     l(2, 1, "arg q nan") + l(3, 1, "exit f()")}},
       {"B 100/1 5000001 f() {i=\"inf\",n=\"-inf\",q=\"nan\"}", "E 100/1 5000003 f()"},
       stats(5, 1, 0, 0)},
      {"pointers are strings",
       {{kFile1, l(1, 1, "enter f()") + l(2, 1, "arg p 0x7ffd5a3c10") + l(2, 1, "arg q 0x0") +
                     l(3, 1, "exit f()")}},
       {"B 100/1 5000001 f() {p=\"0x7ffd5a3c10\",q=\"0x0\"}", "E 100/1 5000003 f()"},
       stats(4, 1, 0, 0)},
      {"hex dumps: rows on lines of their own, empty, null data, no name",
       {{kFile1, l(1, 1, "enter f()") + l(2, 1, hex17) + l(3, 1, "arg e ") +
                     l(4, 1, "arg n (null)") + l(5, 1, "arg \r\n\tab cd ") + l(6, 1, "exit f()")}},
       {"B 100/1 5000001 f() {buf=\"00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e ff 1f\","
        "e=\"\",n=\"(null)\",=\"ab cd\"}",
        "E 100/1 5000006 f()"},
       stats(6, 1, 0, 0)},
      {"instants carry their level",
       {{kFile1, l(1, 1, "msg checkpoint", 0) + l(2, 1, "12:00:01") +
                     l(3, 1, "error disk full", 10) + l(4, 1, "warning low memory", 20) +
                     l(5, 1, "exception oxalib bad cast", 0) + l(6, 1, "msg below", -1)}},
       {"i 100/1 5000001 msg checkpoint {level=0}", "i 100/1 5000002 12:00:01 {level=1000}",
        "i 100/1 5000003 error disk full {level=10}",
        "i 100/1 5000004 warning low memory {level=20}",
        "i 100/1 5000005 exception oxalib bad cast {level=0}",
        "i 100/1 5000006 msg below {level=-1}"},
       stats(6, 0, 0, 0)},
      {"threads and processes interleaved, each its own track",
       {{kFile1, l(1, 1, "enter a()") + l(2, 2, "enter a()") + l(3, 2, "arg x 2") +
                     l(4, 1, "arg x 1") + line(5, 5, 101, 1, 1000, "enter a()") +
                     l(6, 1, "exit a()") + line(5, 7, 101, 1, 1000, "exit a()") +
                     l(8, 2, "exit a()")}},
       {"B 100/1 5000001 a() {x=1}", "E 100/1 5000006 a()", "B 100/2 5000002 a() {x=2}",
        "E 100/2 5000008 a()", "B 101/1 5000005 a()", "E 101/1 5000007 a()"},
       stats(8, 3, 0, 0)},
      {"cut off: open frames close at the thread's last stamp, a stray exit is skipped",
       {{kFile1, l(1, 1, "exit gone()") + l(2, 1, "enter a()") + l(3, 2, "enter b()") +
                     l(4, 1, "call c()") + l(5, 1, "msg last of 1", 0) + l(9, 2, "return never()") +
                     cutLine}},
       {"B 100/1 5000002 a()", "B 100/1 5000004 c()", "i 100/1 5000005 msg last of 1 {level=0}",
        "E 100/1 5000005 c() {unfinished=true}", "E 100/1 5000005 a() {unfinished=true}",
        "B 100/2 5000003 b() {cut=5}", "E 100/2 5000010 b() {unfinished=true}"},
       stats(7, 3, 3, 2)},
      {"an exit that skips a frame closes it unfinished",
       {{kFile1,
         l(1, 1, "enter a()") + l(2, 1, "enter b()") + l(3, 1, "call b()") + l(4, 1, "exit a()")}},
       {"B 100/1 5000001 a()", "B 100/1 5000002 b()", "B 100/1 5000003 b()",
        "E 100/1 5000004 b() {unfinished=true}", "E 100/1 5000004 b() {unfinished=true}",
        "E 100/1 5000004 a()"},
       stats(4, 3, 2, 0)},
      {"rotation: files in sequence order whatever the order given",
       {{kFile2, l(3, 1, "return c()") + l(4, 1, "exit a()")},
        {kFile1, l(1, 1, "enter a()") + l(2, 1, "call c()")}},
       {"B 100/1 5000001 a()", "B 100/1 5000002 c()", "E 100/1 5000003 c()", "E 100/1 5000004 a()"},
       stats(4, 2, 0, 0)},
      {"CR LF TAB, quotes, backslashes and bad UTF-8 inside texts",
       {{kFile1, l(1, 1, "msg a\r\n\tb\nc", 0) + l(2, 1, "enter q\"\\()") +
                     l(3, 1, "arg s \"x\ny\t\"") + l(4, 1, "exit q\"\\()") +
                     l(5, 1, "msg caf\xc3\xa9 \xff\xc3", 0)}},
       {"i 100/1 5000001 msg a\r\n\tb\nc {level=0}", "B 100/1 5000002 q\"\\() {s=\"x\ny\t\"}",
        "E 100/1 5000004 q\"\\()",
        "i 100/1 5000005 msg caf\xc3\xa9 \xef\xbf\xbd\xef\xbf\xbd {level=0}"},
       stats(5, 1, 0, 0)},
      {"lines before the first record and empty input",
       {{kFile1, "garbage\n\n"}, {kFile2, ""}},
       {},
       stats(0, 0, 0, 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The same result is expected whatever the piece size. One byte splits every stamp, CR LF TAB
    // and UTF-8 sequence, 7 bytes split at shifting places, and 1 MiB holds any of these files
    // whole.
    for (const std::size_t piece : {std::size_t(1), std::size_t(7), std::size_t(1) << 20}) {
      SCOPED_TRACE("piece " + std::to_string(piece));
      const Output out = exportFiles(c.files, piece);
      EXPECT_EQ(joined(byTrack(summary(out.json))), joined(c.events));
      EXPECT_EQ(out.stats.records, c.stats.records);
      EXPECT_EQ(out.stats.slices, c.stats.slices);
      EXPECT_EQ(out.stats.unfinished, c.stats.unfinished);
      EXPECT_EQ(out.stats.skipped, c.stats.skipped);
    }
  }
}

// The events of `json`, which must be strict JSON.
std::vector<Value> eventsOf(const std::string& json) {
  Value doc;
  jsontest::Parser parser(json);
  // The text is left out of the message, unlike in summary(), because outputs passed here can be
  // megabytes long.
  EXPECT_TRUE(parser.parse(doc)) << parser.error();
  return doc["traceEvents"].items;
}

// Thousands of args of one name on one enter: each gets its own key, in
// order. Two names whose bytes differ but quote alike (bytes that are not
// UTF-8 become U+FFFD) take turns, so each name's copies must also pass by
// the other's.
TEST(ExportTest, ThousandsOfRepeatedArgNamesKeepDistinctKeys) {
  constexpr int kArgs = 8000;
  std::string trace = l(1, 1, "enter f()");
  // Even numbers use the byte FF and odd ones FE, neither of which can occur in UTF-8. Args 0 and
  // 1 thus have different names in the trace but the same one once replaced.
  for (int i = 0; i < kArgs; ++i)
    trace += l(2, 1, std::string(i % 2 ? "arg \xfe " : "arg \xff ") + std::to_string(i));
  trace += l(3, 1, "exit f()");
  // The whole trace is under 1 MiB, so it goes in as a single piece.
  const Output out = exportFiles({{kFile1, trace}}, 1 << 20);
  // The UTF-8 bytes of U+FFFD.
  const std::string replaced = "\xef\xbf\xbd";
  // Counted because the checks sit inside the loop: with no begin event they would all be passed
  // over and the test would still succeed.
  int begun = 0;
  for (const Value& event : eventsOf(out.json)) {
    if (event["ph"].text != "B") continue;
    ++begun;
    const std::vector<std::pair<std::string, Value>>& args = event["args"].members;
    // An ASSERT, since the loop below indexes `args` up to kArgs.
    ASSERT_EQ(static_cast<std::size_t>(kArgs), args.size());
    for (int i = 0; i < kArgs; ++i) {
      SCOPED_TRACE(i);
      // The first copy keeps the bare name and later ones count from 2 across both source names: i
      // = 1 expects " (2)" and i = 7999 expects " (8000)".
      EXPECT_EQ(i == 0 ? replaced : replaced + " (" + std::to_string(i + 1) + ")", args[i].first);
      EXPECT_EQ(std::to_string(i), args[i].second.text);
    }
  }
  EXPECT_EQ(1, begun);
}

// A text longer than the output's pieces is escaped in pieces: no UTF-8
// sequence is split (which would show as U+FFFD), nothing is lost.
TEST(ExportTest, ATextLongerThanTheOutputPiecesStaysWhole) {
  // The repeated unit holds sequences of two, three and four bytes and quotes that need escaping.
  // It is 18 bytes long, so successive boundaries at a power of two fall on different places in
  // it.
  std::string text = "msg ";
  while (text.size() < (3u << 20)) text += "caf\xc3\xa9 \xe2\x82\xac\xf0\x9f\x98\x80 \"q\" ";
  // Both sizes are below the 3 MiB of text, so the one record also spans several feed() calls.
  for (const std::size_t piece : {std::size_t(1) << 16, std::size_t(1) << 20}) {
    SCOPED_TRACE("piece " + std::to_string(piece));
    const Output out = exportFiles({{kFile1, l(1, 1, text, 0)}}, piece);
    const std::vector<Value> events = eventsOf(out.json);
    ASSERT_FALSE(events.empty());
    // With a single record, the instant is the last event, after the metadata of its track. Its
    // name is the full text, including "msg ".
    EXPECT_EQ(text, events.back()["name"].text);
  }
}

// Every track is named once, before its first event: the process by the
// trace name, the thread by its id.
TEST(ExportTest, NamesEachTrackOnce) {
  const Output out = exportFiles({{"orders_20261222-150405_100_000001.log",
                                   l(1, 1, "msg a", 0) + l(2, 2, "msg b", 0) + l(3, 1, "msg c", 0) +
                                       line(5, 4, 101, 1, 0, "msg d")}});
  // Thread 2 gets no process_name, since process 100 was named with its first track. Process 101
  // is named anew, and so is its thread 1, because a thread id counts only within its process.
  const std::vector<std::string> expected = {
      "M 100/1 process_name=orders",     "M 100/1 thread_name=thread 1",
      "i 100/1 5000001 msg a {level=0}", "M 100/2 thread_name=thread 2",
      "i 100/2 5000002 msg b {level=0}", "i 100/1 5000003 msg c {level=0}",
      "M 101/1 process_name=orders",     "M 101/1 thread_name=thread 1",
      "i 101/1 5000004 msg d {level=0}"};
  // Compared without byTrack(), which would drop the metadata and lose the order between tracks.
  EXPECT_EQ(joined(summary(out.json)), joined(expected));
}

TEST(ExportTest, SequenceOrder) {
  const std::vector<std::string> given = {"d/o_20261222-150405_7_1000000.log",
                                          "d/o_20261222-150405_7_000010.log",
                                          "notes.txt",
                                          "d/o_20261222-150405_7_000009.log",
                                          "d/o_20261222-140000_9_000002.log",
                                          "d/o_20261222-150405_12_000001.log"};
  // The time in the name decides first, then the process as a number (7 before 12, though "12" is
  // smaller as text), then the sequence number. A name of another shape goes to the front.
  const std::vector<std::string> expected = {"notes.txt",
                                             "d/o_20261222-140000_9_000002.log",
                                             "d/o_20261222-150405_7_000009.log",
                                             "d/o_20261222-150405_7_000010.log",
                                             "d/o_20261222-150405_7_1000000.log",
                                             "d/o_20261222-150405_12_000001.log"};
  EXPECT_EQ(plwrt::exporter::sequenceOrder(given), expected);
  // The folder is dropped, and the trace name may itself contain underscores.
  EXPECT_EQ(plwrt::exporter::traceNameOf("x/a_b_20261222-150405_7_000001.log"), "a_b");
  EXPECT_EQ(plwrt::exporter::traceNameOf("x/notes.txt"), "notes.txt");
}

// The prefix of each time form, and near misses of them, which start no
// record: the written time and its zone, and where the text begins.
TEST(ExportTest, PrefixesOfEveryTimeForm) {
  using plwrt::lineprefix::kClassicLocal;
  using plwrt::lineprefix::kIso;
  using plwrt::lineprefix::kUtc;
  struct Case {
    const char* line;
    bool parses;
    // A set of bits: the ISO form with a 'Z' has both kIso and kUtc.
    unsigned form;
    bool zoned;
    // Seconds east of UTC: -04:30 is -(4 * 3600 + 30 * 60) = -16200.
    int offset;
    int hour;  // of the written time
  };
  const Case cases[] = {
      {"2027-01-04 16:13:38.267657 7 8 20 msg a", true, kClassicLocal, false, 0, 16},
      {"2027-01-04 15:13:38.267657Z 7 8 20 msg a", true, kUtc, true, 0, 15},
      {"2027-01-04T16:13:38.267657+01:00 7 8 20 msg a", true, kIso, true, 3600, 16},
      {"2027-01-04T10:43:38.267657-04:30 7 8 20 msg a", true, kIso, true, -16200, 10},
      {"2027-01-04T15:13:38.267657Z 7 8 20 msg a", true, kIso | kUtc, true, 0, 15},
      // A 'T' needs a zone, an offset needs the 'T', and the shapes are whole.
      {"2027-01-04T16:13:38.267657 7 8 20 msg a", false, 0, false, 0, 0},
      {"2027-01-04 16:13:38.267657+01:00 7 8 20 msg a", false, 0, false, 0, 0},
      {"2027-01-04T16:13:38.267657+0100 7 8 20 msg a", false, 0, false, 0, 0},
      {"2027-01-04T16:13:38.267657+24:00 7 8 20 msg a", false, 0, false, 0, 0},
      {"2027-01-04T16:13:38.267657+01:60 7 8 20 msg a", false, 0, false, 0, 0},
      {"2027-01-04 16:13:38.267657ZZ 7 8 20 msg a", false, 0, false, 0, 0},
      {"2027-01-04 16:13:38.267657z 7 8 20 msg a", false, 0, false, 0, 0},
      {"2027-01-04t16:13:38.267657Z 7 8 20 msg a", false, 0, false, 0, 0},
      {"2027-01-04T16:13:38.267657+01:00 7 8", false, 0, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string text = c.line;
    // A new cache for every line, so that no result can rest on an earlier one.
    plwrt::lineprefix::SecondCache cache;
    plwrt::lineprefix::Prefix p;
    ASSERT_EQ(c.parses, plwrt::lineprefix::parse(text.data(), text.data() + text.size(), p, cache));
    // For a rejected line only the refusal is checked; the contents of `p` are not looked at.
    if (!c.parses) continue;
    EXPECT_EQ(c.form, p.form);
    EXPECT_EQ(c.zoned, p.zoned);
    EXPECT_EQ(c.offset, p.offset);
    // `second` counts the clock as written, before the offset is taken off: the +01:00 line gives
    // hour 16 although its UTC hour is 15.
    EXPECT_EQ(c.hour, p.second / 3600 % 24);
    EXPECT_EQ(267657, p.micros);
    EXPECT_EQ(7u, p.pid);
    EXPECT_EQ(8u, p.tid);
    EXPECT_EQ(20, p.level);
    // `textAt` counts from the start of the line, so it moves with the time form: 34 for the first
    // line, 35 with a 'Z' and 40 with an offset.
    EXPECT_EQ("msg a", text.substr(p.textAt));
  }
}

// Lines of every form in one file (processes of other settings wrote it)
// are records alike; a zoned line's instant is its written time less its
// offset, so the three zoned forms of one instant give one UTC second.
TEST(ExportTest, OneFileOfEveryTimeForm) {
  // The classic local form is not in this list, since its UTC second depends on the reader's zone.
  // It joins the file further down, where only records are counted.
  const std::string lines[] = {"2027-01-04 15:13:38.000001Z 7 8 0 msg a",
                               "2027-01-04T16:13:38.000002+01:00 7 8 0 msg b",
                               "2027-01-04T15:13:38.000003Z 7 8 0 msg c"};
  plwrt::exporter::ReaderZone zone;
  // Shared by all lines here, so a second kept from one form must not be given out for another
  // whose written hour differs.
  plwrt::lineprefix::SecondCache cache;
  std::string file;
  for (const std::string& text : lines) {
    plwrt::lineprefix::Prefix p;
    ASSERT_TRUE(plwrt::lineprefix::parse(text.data(), text.data() + text.size(), p, cache));
    // For the +01:00 line the written clock is 1799079218, and less 3600 that is 1799075618, the
    // same as for the two 'Z' lines.
    EXPECT_EQ(1799075618, zone.utcSecond(p)) << text;
    file += text + "\n";
  }
  const Output out = exportFiles(
      {{"o_20270104-151338_7_000001.log", file + "2027-01-04 16:13:38.000004 7 8 0 msg d\n"}});
  // A line whose prefix was not recognised would be taken as more text of the record before it, so
  // it would show as a lower record count.
  EXPECT_EQ(4u, out.stats.records);
  EXPECT_EQ(0u, out.stats.skipped);
}

}  // namespace

namespace {

// A flight recorder's dump: its lines are read at their own times, earlier
// than the line before the block; each thread's frames in it stay apart
// from its frames outside (an exit after the block closes the frame
// outside, not one the block opened), and its instants say they were
// recorded. The JSON lines mark them too.
TEST(ExportTest, ARecorderDumpIsReadAtItsOwnTimes) {
  // Thread 0 writes the two marker lines, and the block between them goes back to microseconds 20
  // to 40. B::step() is left open there, so the later exit of A::run() must pass it by.
  const std::string file = l(10, 1, "enter A::run()") + l(50, 1, "warning slow", 20) +
                           l(60, 0, "plwrt: recorder: 3 lines below the trace's level", 0) +
                           l(20, 1, "enter B::step()") + l(30, 1, "msg detail") +
                           l(40, 2, "msg other thread") + l(60, 0, "plwrt: recorder: end", 0) +
                           l(60, 1, "error failed", 10) + l(70, 1, "exit A::run()");
  const Output out = exportFiles({{kFile1, file}});
  // B::step() ends at 5000030, the last stamp of its thread inside the block, not at a later one
  // outside. Within a track the order is that of the file, so it follows the warning of 5000050.
  const std::vector<std::string> expected = {
      "i 100/0 5000060 plwrt: recorder: 3 lines below the trace's level {level=0}",
      "i 100/0 5000060 plwrt: recorder: end {level=0}",
      "B 100/1 5000010 A::run()",
      "i 100/1 5000050 warning slow {level=20}",
      "B 100/1 5000020 B::step()",
      "i 100/1 5000030 msg detail {level=1000,recorded=true}",
      "E 100/1 5000030 B::step() {unfinished=true}",
      "i 100/1 5000060 error failed {level=10}",
      "E 100/1 5000070 A::run()",
      "i 100/2 5000040 msg other thread {level=1000,recorded=true}",
  };
  EXPECT_EQ(joined(expected), joined(byTrack(summary(out.json))));

  std::string lines;
  plwrt::exporter::NdjsonExporter ndjson(
      [&lines](const char* data, std::size_t size) { lines.append(data, size); });
  // The same call order as for Exporter: beginFile(), feed(), endFile(), then finish().
  ndjson.beginFile("t");
  ndjson.feed(file.data(), file.size());
  ndjson.endFile();
  ndjson.finish();
  std::vector<bool> recorded;
  // One entry for each output line; the step at the end of the body relies on every line ending in
  // a line feed.
  for (std::size_t at = 0; at < lines.size();) {
    const std::size_t end = lines.find('\n', at);
    recorded.push_back(lines.substr(at, end - at).find("\"recorded\":true") != std::string::npos);
    at = end + 1;
  }
  // The markers themselves are not recorded lines, so only the three between them are true. The
  // outer parentheses keep the commas of the list from splitting the macro's arguments.
  EXPECT_EQ((std::vector<bool>{false, false, false, true, true, true, false, false, false}),
            recorded);
}

}  // namespace
