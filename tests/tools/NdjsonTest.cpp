// The exporter from trace files to JSON lines: each output line is parsed
// as strict JSON on its own, and its members are compared.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Json.h"
#include "TraceExport.h"

namespace {

using jsontest::Value;

// The JSON lines of `files` (trace name, content), fed in pieces of `piece`
// bytes so that lines cross the pieces; each line parsed strictly.
std::vector<Value> exportLines(const std::vector<std::pair<std::string, std::string>>& files,
                               std::size_t piece = 5) {
  std::string out;
  plwrt::exporter::NdjsonExporter exporter(
      [&out](const char* data, std::size_t size) { out.append(data, size); });
  for (const auto& file : files) {
    exporter.beginFile(file.first);
    for (std::size_t at = 0; at < file.second.size(); at += piece)
      exporter.feed(file.second.data() + at, std::min(piece, file.second.size() - at));
    exporter.endFile();
  }
  exporter.finish();
  std::vector<Value> objects;
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t end = out.find('\n', start);
    EXPECT_NE(std::string::npos, end) << "every object ends its line";
    if (end == std::string::npos) break;
    const std::string text = out.substr(start, end - start);
    Value object;
    jsontest::Parser parser(text);
    EXPECT_TRUE(parser.parse(object)) << parser.error() << ": " << text;
    EXPECT_EQ(Value::Type::object, object.type) << text;
    objects.push_back(object);
    start = end + 1;
  }
  return objects;
}

// A value's JSON type and text, as one word: "n:42", "s:Ada".
std::string typed(const Value& v) {
  switch (v.type) {
    case Value::Type::number:
      return "n:" + v.text;
    case Value::Type::string:
      return "s:" + v.text;
    case Value::Type::null:
      return "-";
    default:
      return "?";
  }
}

// Every kind of record, and the values of arg records typed as the timeline
// types them.
TEST(NdjsonTest, TableOfRecords) {
  struct Row {
    std::string text;  // after the prefix
    const char* kind;
    std::string body;  // `text`
    const char* name;  // null: no name or value
    const char* value;
  };
  const Row rows[] = {
      {"enter Order::submit()", "enter", "Order::submit()", nullptr, nullptr},
      {"exit Order::submit()", "exit", "Order::submit()", nullptr, nullptr},
      {"call Stock::reserve()", "call", "Stock::reserve()", nullptr, nullptr},
      {"return Stock::reserve()", "return", "Stock::reserve()", nullptr, nullptr},
      {"msg hello, trace", "msg", "hello, trace", nullptr, nullptr},
      {"msg ", "msg", "", nullptr, nullptr},
      {"error disk full", "error", "disk full", nullptr, nullptr},
      {"warning stock low", "warning", "stock low", nullptr, nullptr},
      {"exception stdlib bad_alloc", "exception", "stdlib bad_alloc", nullptr, nullptr},
      {"plwrt: 3 lines lost (journal full)", "plwrt", "3 lines lost (journal full)", nullptr,
       nullptr},
      {"12:00 nightly run", "time", "12:00 nightly run", nullptr, nullptr},
      {"message without label", "time", "message without label", nullptr, nullptr},
      {"arg id 1001", "arg", "id 1001", "id", "n:1001"},
      {"arg pi -3.5e-7", "arg", "pi -3.5e-7", "pi", "n:-3.5e-7"},
      {"arg big 18446744073709551615", "arg", "big 18446744073709551615", "big",
       "s:18446744073709551615"},
      {"arg ratio -inf", "arg", "ratio -inf", "ratio", "s:-inf"},
      {"arg p 0x7ffd5a3c10", "arg", "p 0x7ffd5a3c10", "p", "s:0x7ffd5a3c10"},
      {"arg user \"Ada \\\"A\\\" L\"", "arg", "user \"Ada \\\"A\\\" L\"", "user",
       "s:Ada \\\"A\\\" L"},
      {"arg none (null)", "arg", "none (null)", "none", "s:(null)"},
      {"arg wire \r\n\t4f 52 00 \r\n\tff ", "arg", "wire \r\n\t4f 52 00 \r\n\tff ", "wire",
       "s:4f 52 00 ff"},
  };
  std::string file;
  for (const Row& row : rows) file += "2027-01-04T15:13:38.000001Z 7 8 1000 " + row.text + "\n";
  const std::vector<Value> objects = exportLines({{"orders", file}});
  ASSERT_EQ(sizeof rows / sizeof rows[0], objects.size());
  for (std::size_t i = 0; i < objects.size(); ++i) {
    const Row& row = rows[i];
    const Value& o = objects[i];
    SCOPED_TRACE(row.text);
    EXPECT_EQ("2027-01-04T15:13:38.000001Z", o["time"].text);
    EXPECT_EQ("n:7", typed(o["pid"]));
    EXPECT_EQ("n:8", typed(o["tid"]));
    EXPECT_EQ("n:1000", typed(o["level"]));
    EXPECT_EQ("s:orders", typed(o["trace"]));
    EXPECT_EQ(row.kind, o["kind"].text);
    EXPECT_EQ(row.body, o["text"].text);
    EXPECT_EQ(row.name != nullptr, o.has("name"));
    EXPECT_EQ(row.name != nullptr, o.has("value"));
    if (row.name) {
      EXPECT_EQ(row.name, o["name"].text);
      EXPECT_EQ(row.value, typed(o["value"]));
    }
  }
}

// Whatever the bytes, each line is strict JSON and reading goes on: lines
// before the first record, a line that follows no CR, a cut prefix, control
// bytes, invalid UTF-8 and a last line without its line feed become
// unparsed objects with their bytes; a row after a CR stays its record's.
TEST(NdjsonTest, DamagedFilesGiveUnparsedLinesAndGoOn) {
  const std::string file = std::string("garbage before\n") +
                           "2027-01-04 15:13:38.000001Z 7 8 0 msg one\r\n" + "\tits second row\n" +
                           "a line of no record\n" +
                           std::string("\0\x01\x1f\x7f bad \xff\xc3\x28 \xed\xa0\x80 \"q\\\n", 21) +
                           "2027-01-04 15:13:3\n" + "2027-01-04T16:13:38.000002+01:00 7 9 -5 " +
                           "msg two \xe2\x82\xac\n" + "2027-01-04T16:13:38.0000";
  const std::vector<Value> objects = exportLines({{"t", file}}, 3);
  std::vector<std::string> kinds;
  for (const Value& o : objects) kinds.push_back(o["kind"].text);
  EXPECT_EQ((std::vector<std::string>{"unparsed", "msg", "unparsed", "unparsed", "unparsed", "msg",
                                      "unparsed"}),
            kinds);
  ASSERT_EQ(7u, objects.size());
  EXPECT_EQ("garbage before", objects[0]["text"].text);
  EXPECT_EQ("one\r\n\tits second row", objects[1]["text"].text);
  EXPECT_EQ("a line of no record", objects[2]["text"].text);
  // Control bytes escaped, each invalid UTF-8 byte one U+FFFD.
  EXPECT_EQ(std::string("\0\x01\x1f\x7f bad \xef\xbf\xbd\xef\xbf\xbd( "
                        "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd \"q\\",
                        30),
            objects[3]["text"].text);
  EXPECT_EQ("2027-01-04 15:13:3", objects[4]["text"].text);
  EXPECT_EQ("2027-01-04T15:13:38.000002Z", objects[5]["time"].text);
  EXPECT_EQ("n:-5", typed(objects[5]["level"]));
  EXPECT_EQ("two \xe2\x82\xac", objects[5]["text"].text);
  EXPECT_EQ("2027-01-04T16:13:38.0000", objects[6]["text"].text);
  for (const Value& o : objects) EXPECT_EQ("t", o["trace"].text);
}

// Files follow each other in the order given, each under its trace name; a
// record does not continue into the next file.
TEST(NdjsonTest, FilesInOrderEachUnderItsTraceName) {
  const std::vector<Value> objects =
      exportLines({{"a", "2027-01-04 15:13:38.000001Z 1 1 0 msg x\r"},
                   {"b", "\tnot a row of x\n2027-01-04 15:13:37.000001Z 2 2 0 msg y\n"}});
  ASSERT_EQ(3u, objects.size());
  EXPECT_EQ("a", objects[0]["trace"].text);
  EXPECT_EQ("x\r", objects[0]["text"].text);
  EXPECT_EQ("unparsed", objects[1]["kind"].text);
  EXPECT_EQ("b", objects[1]["trace"].text);
  EXPECT_EQ("y", objects[2]["text"].text);
}

}  // namespace
