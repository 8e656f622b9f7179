// Fuzz target: plwrt-export's converter on arbitrary trace-file bytes.
//
// The input's first byte gives the size of the pieces the bytes are fed in
// (1 to 256) and whether they are split into two files at its middle; the
// rest is the file. Whatever the input, the output must be one strict JSON
// document, and the counts must agree: no more unfinished slices than
// slices, and no more records than lines. The JSON lines of the same input
// must each be one strict JSON object, as many as records and unparsed
// lines.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Json.h"
#include "TraceExport.h"

namespace {

[[noreturn]] void finding(const char* what, const std::string& detail) {
  std::fprintf(stderr, "finding: %s: %s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = static_cast<std::size_t>(data[0] & 0x7f) * 2 + 1;
  const bool twoFiles = (data[0] & 0x80) != 0;
  const char* text = reinterpret_cast<const char*>(data + 1);
  const std::size_t length = size - 1;
  std::string json;
  plwrt::exporter::Exporter exporter([&](const char* out, std::size_t n) { json.append(out, n); });
  std::string lines;
  plwrt::exporter::NdjsonExporter ndjson(
      [&](const char* out, std::size_t n) { lines.append(out, n); });
  const std::size_t split = twoFiles ? length / 2 : length;
  const std::size_t bounds[3] = {0, split, length};
  for (int file = 0; file < (twoFiles ? 2 : 1); ++file) {
    exporter.beginFile("fuzz");
    ndjson.beginFile("fuzz");
    for (std::size_t at = bounds[file]; at < bounds[file + 1]; at += piece) {
      const std::size_t n = bounds[file + 1] - at < piece ? bounds[file + 1] - at : piece;
      exporter.feed(text + at, n);
      ndjson.feed(text + at, n);
    }
    exporter.endFile();
    ndjson.endFile();
  }
  exporter.finish();
  ndjson.finish();
  std::size_t objects = 0;
  for (std::size_t at = 0; at < lines.size(); ++objects) {
    const std::size_t end = lines.find('\n', at);
    if (end == std::string::npos) finding("a JSON line without its line feed", "");
    const std::string line = lines.substr(at, end - at);
    jsontest::Value object;
    jsontest::Parser strict(line);
    if (!strict.parse(object) || object.type != jsontest::Value::Type::object)
      finding("invalid JSON line", strict.error() + ": " + line);
    at = end + 1;
  }
  if (objects != ndjson.records() + ndjson.unparsed()) finding("objects miscounted", "");
  jsontest::Value doc;
  jsontest::Parser parser(json);
  if (!parser.parse(doc)) finding("invalid JSON", parser.error());
  if (doc["traceEvents"].type != jsontest::Value::Type::array) finding("no traceEvents", "");
  const plwrt::exporter::Stats& s = exporter.stats();
  if (s.unfinished > s.slices) finding("more unfinished than slices", "");
  if (s.records > s.lines) finding("more records than lines", "");
  return 0;
}
