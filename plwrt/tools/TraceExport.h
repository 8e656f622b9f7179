// TraceExport.h - trace files to Trace Event Format JSON, as a stream.
//
// A record is one line "<date> <time>.<micros> <pid> <tid> <level> <text>";
// its text may hold CR, LF and TAB (a hex dump's rows), so a physical line
// that does not start with that prefix continues the record before it.
//
// Each (pid, tid) is one track. enter/exit and call/return become nested
// duration events ("B"/"E"); the arg records that follow an enter or a call
// on the same thread become its "args", keyed by the arg's name (a number, a
// string without its quotes, or a hex dump as "4f 52 00"). Every other record
// (msg, time, error, warning, exception) becomes an instant event ("i") with
// args.level; so does an arg that follows no enter or call. An exit or return
// that closes no open enter or call is counted and skipped; one that closes
// a frame below the innermost first closes the frames above it as
// unfinished. finish() closes what is still open at the thread's last time
// stamp with args.unfinished: true, so a cut-off trace is still valid JSON.
//
// The lines of a flight recorder's dump, between "plwrt: recorder: N lines
// below the trace's level" and "plwrt: recorder: end", carry their own
// times, earlier than the lines before them: they are read at those times,
// each thread's frames there apart from its frames outside (a frame the
// dump leaves open ends at the thread's last line in it, unfinished), and
// their instants carry args.recorded: true.
//
// Memory grows with the call depth of each thread and the length of the
// longest record, not with the size of the input: a record is held once
// while it is read, and a long text is escaped into the output in pieces.
#ifndef PLWRT_TRACE_EXPORT_H
#define PLWRT_TRACE_EXPORT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "format/LinePrefix.h"

namespace plwrt {
namespace exporter {

struct Stats {
  std::uint64_t lines = 0;       // physical lines read
  std::uint64_t records = 0;     // records read
  std::uint64_t slices = 0;      // duration events begun
  std::uint64_t unfinished = 0;  // of them closed by the end of the input
  std::uint64_t skipped = 0;  // exits and returns with no open frame, and lines before any record
};

// The fields of a record's prefix.
using lineprefix::Prefix;

// A line's time on the two scales the exports use. A line that names its
// zone ("Z", "+01:00") tells its instant; a classic local line tells the
// local time of the machine that wrote it, which is taken to be the reading
// machine's zone (TZ). Each conversion of the C library is kept for the
// lines of the same second.
class ReaderZone {
 public:
  // Seconds since 1970 UTC.
  std::int64_t utcSecond(const Prefix& prefix);
  // The reading machine's local date and time, counted as if UTC: the
  // timeline's scale, on which a classic local line keeps its written time.
  std::int64_t localSecond(const Prefix& prefix);

 private:
  std::int64_t localIn_ = 0, utcOut_ = 0;
  bool haveUtc_ = false;
  std::int64_t utcIn_ = 0, localOut_ = 0;
  bool haveLocal_ = false;
};

class Exporter {
 public:
  // `sink` receives the JSON text in pieces, in order.
  explicit Exporter(std::function<void(const char*, std::size_t)> sink);
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  // Starts the lines of one file of trace `traceName` (the process name of
  // the pids first seen in it).
  void beginFile(const std::string& traceName);
  // The next bytes of the current file, in any pieces.
  void feed(const char* data, std::size_t size);
  // Ends the current file; a last line without its line feed is a record.
  void endFile();
  // Closes every open frame and the JSON document. Call once, at the end.
  void finish();

  const Stats& stats() const { return stats_; }

 private:
  enum class Kind { enter, call };
  struct Frame {
    Kind kind;
    std::string name;
  };
  struct Thread {
    std::uint64_t pid = 0;
    std::uint64_t tid = 0;
    std::int64_t lastTs = 0;
    std::vector<Frame> stack;
    // A begun frame whose "B" event waits for its arg records.
    bool pending = false;
    std::int64_t pendingTs = 0;
    std::string pendingArgs;  // "\"name\":value,..." without braces
    // The pending args' keys, quoted, and for each arg name the next " (N)"
    // to try for it: a name repeated k times costs k lookups in all.
    std::unordered_set<std::string> argKeys;
    std::unordered_map<std::string, int> nextCopy;
  };

  // A physical line; `owner`, when given, holds exactly its bytes and may
  // be taken over instead of copied (a long line cut by the pieces).
  void line(const char* begin, const char* end, std::string* owner = nullptr);
  void record(const std::string& text);
  Thread& thread(std::uint64_t pid, std::uint64_t tid);
  void flushPending(Thread& t);
  void begin(Thread& t, Kind kind, const char* name, std::size_t length, std::int64_t ts);
  void close(Thread& t, Kind kind, const char* name, std::size_t length, std::int64_t ts);
  // How a frame ends: by its exit, or cut short (its exit never came).
  enum class Ending { exited, unfinished };
  void endEvent(Thread& t, const Frame& frame, std::int64_t ts, Ending ending);
  void instant(Thread& t, const char* text, std::size_t length, std::int64_t ts, int level,
               const std::string& args);
  void eventHead(const char* phase, const Thread& t, std::int64_t ts);
  void emit(const char* text, std::size_t length);
  void emit(const char* text);
  void emitNumber(std::int64_t value);
  void emitString(const char* text, std::size_t length);
  // The output so far to the sink: once it holds a chunk, or all of it.
  enum class Drain { whenFull, all };
  void drain(Drain how);
  // The end of a recorder's dump: its threads' open frames end.
  void endBlock();

  std::function<void(const char*, std::size_t)> sink_;
  std::string out_;
  bool firstEvent_ = true;
  bool inBlock_ = false;  // between a recorder dump's markers
  std::map<std::pair<std::uint64_t, std::uint64_t>, Thread> blockThreads_;
  std::string traceName_;
  std::string record_;  // the record being read, lines joined by LF
  Prefix recordPrefix_;
  bool haveRecord_ = false;
  std::string partial_;  // a physical line cut by the end of a piece
  lineprefix::SecondCache secondCache_;
  ReaderZone zone_;
  std::map<std::pair<std::uint64_t, std::uint64_t>, Thread> threads_;  // by pid, tid
  std::set<std::uint64_t> processes_;
  Thread* lastThread_ = nullptr;
  Stats stats_;
};

// Trace files to JSON lines: one object per record, in the order of the
// files and their lines:
//   {"time":"2027-01-04T15:13:38.267657Z","pid":7,"tid":8,"level":1000,
//    "trace":"orders","kind":"arg","text":"id 1001","name":"id","value":1001}
// `time` is the instant in UTC (ReaderZone), `kind` the record's label
// (enter, exit, call, return, arg, msg, error, warning, exception), "plwrt"
// for the runtime's own lines, "time" for any other text (a time record is
// its caller's text alone); `text` is the text after the label and its
// blank. An arg record adds its `name` and `value`, typed as argValueJson
// types it. A physical line is a record's further row when it follows a
// line that ended in CR (a text's CR LF, as in a hex dump's rows); any other
// line without a prefix becomes {"trace":...,"kind":"unparsed","text":...}
// with its bytes. A line of a flight recorder's dump (between its markers)
// adds "recorded":true. Strings are escaped for strict JSON, bytes that are not
// UTF-8 as U+FFFD. Memory grows with the longest record only.
class NdjsonExporter {
 public:
  explicit NdjsonExporter(std::function<void(const char*, std::size_t)> sink);
  NdjsonExporter(const NdjsonExporter&) = delete;
  NdjsonExporter& operator=(const NdjsonExporter&) = delete;

  void beginFile(const std::string& traceName);
  void feed(const char* data, std::size_t size);
  void endFile();
  // Hands the rest to the sink. Call once, at the end.
  void finish();

  std::uint64_t records() const { return records_; }
  std::uint64_t unparsed() const { return unparsed_; }

 private:
  void line(const char* begin, const char* end);
  void record();
  void unparsedLine(const char* begin, const char* end);
  // The output so far to the sink: once it holds a chunk, or all of it.
  enum class Drain { whenFull, all };
  void drain(Drain how);

  std::function<void(const char*, std::size_t)> sink_;
  std::string out_;
  std::string traceName_;
  std::string record_;  // the record being read, its rows joined by LF
  Prefix recordPrefix_;
  bool haveRecord_ = false;
  bool afterCr_ = false;  // the last physical line ended in CR
  bool inBlock_ = false;  // between a recorder dump's markers
  std::string partial_;
  lineprefix::SecondCache secondCache_;
  ReaderZone zone_;
  std::uint64_t records_ = 0;
  std::uint64_t unparsed_ = 0;
};

// The value of the text of an arg record after "arg <name> ", as JSON: a
// number, a string, or a hex dump's bytes as a string of hex pairs.
std::string argValueJson(const char* value, std::size_t length);

// `paths` with the trace files of each process in sequence order: files whose
// names have the trace-file shape sort by trace name, start time, pid and
// sequence number; any other file sorts among them by its file name.
std::vector<std::string> sequenceOrder(std::vector<std::string> paths);

// The trace name of a trace file's path, or its file name when it has not the
// trace-file shape.
std::string traceNameOf(const std::string& path);

}  // namespace exporter
}  // namespace plwrt

#endif  // PLWRT_TRACE_EXPORT_H
