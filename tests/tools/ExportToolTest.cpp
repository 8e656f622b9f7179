// plwrt-export as a program: its output, --stats, and its exit statuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "Json.h"
#include "TraceFiles.h"

namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class ExportToolTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(temp_.path().empty()); }

  void write(const std::string& name, const std::string& content) {
    std::ofstream(temp_.path() + "/" + name, std::ios::binary) << content;
  }
  // Runs plwrt-export in the folder with `args` (blank-separated, file
  // names relative to the folder); returns its exit status, with its stdout
  // and stderr in out_ and err_.
  int run(const std::string& args) {
    std::vector<std::string> words;
    std::istringstream in(args);
    for (std::string word; in >> word;) words.push_back(word);
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(temp_.path());
    const int status = childprocess::run(PLWRT_EXPORT_PATH, words, {}, temp_.path() + "/out.json",
                                         temp_.path() + "/err.txt");
    std::filesystem::current_path(before);
    out_ = readAll(temp_.path() + "/out.json");
    err_ = readAll(temp_.path() + "/err.txt");
    return status;
  }

  tracefiles::TempFolder temp_;
  std::string out_;
  std::string err_;
};

const char* kLine1 = "2026-12-22 15:04:05.000001 7 8 1000 enter a()\n";
const char* kLine2 = "2026-12-22 15:04:05.000002 7 8 1000 exit a()\n";

TEST_F(ExportToolTest, ExportsFilesInSequenceOrderAndPrintsStats) {
  write("t_20261222-150405_7_000002.log", std::string(kLine2) + kLine2);
  write("t_20261222-150405_7_000001.log", kLine1);
  ASSERT_EQ(0, run("--stats t_20261222-150405_7_000002.log t_20261222-150405_7_000001.log"));
  EXPECT_EQ("records 3\nslices 1\nunfinished 0\nskipped 1\n", err_);
  jsontest::Value doc;
  jsontest::Parser parser(out_);
  ASSERT_TRUE(parser.parse(doc)) << parser.error();
  EXPECT_EQ(doc["traceEvents"].type, jsontest::Value::Type::array);
  // Without --stats nothing goes to stderr.
  ASSERT_EQ(0, run("t_20261222-150405_7_000001.log"));
  EXPECT_EQ("", err_);
}

TEST_F(ExportToolTest, ExitStatuses) {
  write("t_20261222-150405_7_000001.log", kLine1);
  write("u_20261222-150405_7_000001.log", kLine1);
  SCOPED_TRACE(err_);
  EXPECT_EQ(2, run(""));
  EXPECT_EQ(2, run("--bogus t_20261222-150405_7_000001.log"));
  // Two trace names would share their tracks.
  EXPECT_EQ(2, run("t_20261222-150405_7_000001.log u_20261222-150405_7_000001.log"));
  EXPECT_NE(std::string::npos, err_.find("two traces")) << err_;
  // A missing file: the others are still exported.
  EXPECT_EQ(1, run("t_20261222-150405_7_000001.log t_20261222-150405_7_000002.log"));
  EXPECT_NE(std::string::npos, err_.find("cannot read")) << err_;
  jsontest::Value doc;
  jsontest::Parser parser(out_);
  EXPECT_TRUE(parser.parse(doc)) << parser.error();
}

// JSON lines: the files of any trace names, each in sequence order; --stats
// counts records and unparsed lines; an unknown format is a usage error.
TEST_F(ExportToolTest, JsonLinesOfTwoTraces) {
  write("t_20261222-150405_7_000002.log", kLine2);
  write("t_20261222-150405_7_000001.log", std::string("junk\n") + kLine1);
  write("u_20261222-150405_7_000001.log", kLine1);
  ASSERT_EQ(0, run("--format ndjson --stats u_20261222-150405_7_000001.log "
                   "t_20261222-150405_7_000002.log t_20261222-150405_7_000001.log"));
  EXPECT_EQ("records 3\nunparsed 1\n", err_);
  std::vector<std::string> seen;
  std::size_t start = 0;
  while (start < out_.size()) {
    const std::size_t end = out_.find('\n', start);
    ASSERT_NE(std::string::npos, end);
    const std::string text = out_.substr(start, end - start);
    jsontest::Value object;
    jsontest::Parser parser(text);
    ASSERT_TRUE(parser.parse(object)) << parser.error();
    seen.push_back(object["trace"].text + " " + object["kind"].text + " " + object["text"].text);
    start = end + 1;
  }
  EXPECT_EQ(
      (std::vector<std::string>{"t unparsed junk", "t enter a()", "t exit a()", "u enter a()"}),
      seen);
  EXPECT_EQ(2, run("--format xml t_20261222-150405_7_000001.log"));
  EXPECT_EQ(2, run("--format"));
}

}  // namespace
