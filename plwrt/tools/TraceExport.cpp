// TraceExport.cpp - trace files to Trace Event Format JSON, as a stream.
#include "TraceExport.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>
#include <tuple>

#include "format/Names.h"

namespace plwrt {
namespace exporter {

namespace {

// Output is handed to the sink in pieces of about this size.
constexpr std::size_t kOutChunk = 1 << 20;

template <std::size_t N>
bool startsWith(const char* text, std::size_t length, const char (&word)[N], std::size_t& rest) {
  if (length < N - 1 || std::memcmp(text, word, N - 1) != 0) return false;
  rest = N - 1;
  return true;
}

// A flight recorder's dump: its first and its last line.
enum class Marker { none, begin, end };
Marker recorderMarker(const char* text, std::size_t length) {
  static const char kHead[] = "plwrt: recorder: ";
  static const char kEnd[] = "plwrt: recorder: end";
  static const char kTail[] = " lines below the trace's level";
  std::size_t rest = 0;
  if (!startsWith(text, length, kHead, rest)) return Marker::none;
  if (length == sizeof kEnd - 1 && std::memcmp(text, kEnd, length) == 0) return Marker::end;
  std::size_t digits = rest;
  while (digits < length && text[digits] >= '0' && text[digits] <= '9') ++digits;
  const std::size_t tail = sizeof kTail - 1;
  if (digits == rest || length < digits + tail || std::memcmp(text + digits, kTail, tail) != 0)
    return Marker::none;
  return Marker::begin;
}

// Appends `text` to `out` as the inside of a JSON string: quotes, backslashes
// and control characters escaped, invalid UTF-8 replaced by U+FFFD.
void appendEscaped(std::string& out, const char* text, std::size_t length) {
  static const char kHex[] = "0123456789abcdef";
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* end = p + length;
  while (p < end) {
    const unsigned char* run = p;
    while (p < end && *p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\') ++p;
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p == end) break;
    const unsigned char c = *p;
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
      }
      ++p;
      continue;
    }
    // A UTF-8 sequence: its length by the lead byte, then continuation bytes,
    // no overlong forms, no surrogates, nothing above U+10FFFF.
    std::size_t n = 0;
    std::uint32_t min = 0;
    std::uint32_t cp = 0;
    if (c >= 0xc2 && c <= 0xdf) {
      n = 2, min = 0x80, cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      n = 3, min = 0x800, cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 4, min = 0x10000, cp = c & 0x07;
    }
    bool valid = n != 0 && static_cast<std::size_t>(end - p) >= n;
    for (std::size_t i = 1; valid && i < n; ++i) {
      if ((p[i] & 0xc0) != 0x80) valid = false;
      cp = (cp << 6) | (p[i] & 0x3f);
    }
    if (valid && (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))) valid = false;
    if (valid) {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
    } else {
      out += "\\ufffd";
      ++p;
    }
  }
}

void appendQuoted(std::string& out, const char* text, std::size_t length) {
  out += '"';
  appendEscaped(out, text, length);
  out += '"';
}

// The file-name fields of a trace file "<name>_<YYYYMMDD>-<HHMMSS>_<pid>_<seq>.log".
struct FileKey {
  bool trace = false;
  std::string name;
  std::string start;
  std::uint64_t pid = 0;
  std::uint64_t sequence = 0;
};

FileKey fileKey(const std::string& path) {
  FileKey key;
  const std::size_t slash = path.find_last_of("/\\");
  const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
  key.name = file;
  TraceFileName parsed;
  if (!parseTraceFileName(file, parsed) || parsed.traceName.empty()) return key;
  key.trace = true;
  key.name = parsed.traceName;
  key.start = parsed.start;
  key.pid = parsed.pid;
  key.sequence = parsed.sequence;
  return key;
}

// True when [text, text + length) is a number in JSON's grammar:
// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?; `integral` when it has
// neither a fraction nor an exponent.
bool isJsonNumber(const char* text, std::size_t length, bool& integral) {
  const char* p = text;
  const char* end = text + length;
  const auto digits = [&p, end] {
    const char* start = p;
    while (p < end && *p >= '0' && *p <= '9') ++p;
    return p > start;
  };
  if (p < end && *p == '-') ++p;
  if (p < end && *p == '0') {
    ++p;
  } else if (!digits()) {
    return false;
  }
  integral = true;
  if (p < end && *p == '.') {
    ++p;
    if (!digits()) return false;
    integral = false;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (!digits()) return false;
    integral = false;
  }
  return p == end;
}

// True when a JSON number's value survives a reader that keeps numbers as
// doubles: an integer of at most 2^53 in magnitude, or any other number
// within the range of a double.
bool holdsExactly(const char* text, std::size_t length, bool integral) {
  const char* digits = text[0] == '-' ? text + 1 : text;
  const char* end = text + length;
  if (integral) {
    std::uint64_t magnitude = 0;
    const auto parsed = std::from_chars(digits, end, magnitude);
    return parsed.ec == std::errc() && magnitude <= (std::uint64_t{1} << 53);
  }
  double number = 0;
  const auto parsed = std::from_chars(text, end, number);
  return parsed.ec == std::errc() && parsed.ptr == end;
}

}  // namespace

std::int64_t ReaderZone::utcSecond(const Prefix& prefix) {
  if (prefix.zoned) return prefix.second - prefix.offset;
  if (!haveUtc_ || localIn_ != prefix.second) {
    // The written local time through the C library's zone; a time that the
    // zone skips or repeats takes the conversion's choice, and one it cannot
    // convert is taken as UTC.
    const Civil c = civilFromSeconds(prefix.second);
    std::tm tm{};
    tm.tm_year = c.year - 1900;
    tm.tm_mon = c.month - 1;
    tm.tm_mday = c.day;
    tm.tm_hour = c.hour;
    tm.tm_min = c.minute;
    tm.tm_sec = c.second;
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    utcOut_ = t == static_cast<std::time_t>(-1) ? prefix.second : static_cast<std::int64_t>(t);
    localIn_ = prefix.second;
    haveUtc_ = true;
  }
  return utcOut_;
}

std::int64_t ReaderZone::localSecond(const Prefix& prefix) {
  if (!prefix.zoned) return prefix.second;
  const std::int64_t utc = prefix.second - prefix.offset;
  if (!haveLocal_ || utcIn_ != utc) {
    const std::time_t t = static_cast<std::time_t>(utc);
    std::tm tm{};
#if defined(_WIN32)
    const bool converted = localtime_s(&tm, &t) == 0;
#else
    const bool converted = localtime_r(&t, &tm) != nullptr;
#endif
    localOut_ = converted ? daysFromCivil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                                          static_cast<unsigned>(tm.tm_mday)) *
                                    86400 +
                                tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec
                          : utc;
    utcIn_ = utc;
    haveLocal_ = true;
  }
  return localOut_;
}

std::string traceNameOf(const std::string& path) { return fileKey(path).name; }

std::vector<std::string> sequenceOrder(std::vector<std::string> paths) {
  std::vector<std::pair<FileKey, std::string>> keyed;
  keyed.reserve(paths.size());
  for (std::string& path : paths) {
    FileKey key = fileKey(path);
    keyed.emplace_back(std::move(key), std::move(path));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return std::tie(a.first.name, a.first.start, a.first.pid, a.first.sequence) <
           std::tie(b.first.name, b.first.start, b.first.pid, b.first.sequence);
  });
  std::vector<std::string> sorted;
  sorted.reserve(keyed.size());
  for (auto& entry : keyed) sorted.push_back(std::move(entry.second));
  return sorted;
}

std::string argValueJson(const char* value, std::size_t length) {
  std::string out;
  // A hex dump: nothing, or rows each led by CR LF TAB.
  if (length == 0 || value[0] == '\r' || value[0] == '\n' || value[0] == '\t') {
    out += '"';
    const char* p = value;
    const char* end = value + length;
    bool first = true;
    while (p < end) {
      while (p < end && (*p == ' ' || *p == '\r' || *p == '\n' || *p == '\t')) ++p;
      const char* word = p;
      while (p < end && *p != ' ' && *p != '\r' && *p != '\n' && *p != '\t') ++p;
      if (p == word) break;
      if (!first) out += ' ';
      appendEscaped(out, word, static_cast<std::size_t>(p - word));
      first = false;
    }
    out += '"';
    return out;
  }
  // A quoted string.
  if (length >= 2 && value[0] == '"' && value[length - 1] == '"') {
    appendQuoted(out, value + 1, length - 2);
    return out;
  }
  // A number, where JSON holds its value exactly: an integer of at most 2^53
  // in magnitude, or a finite double. Larger integers (an unsigned 64-bit
  // value, a size) are strings, so that no reader rounds them; so are "inf",
  // "nan", pointers ("0x7ffd...") and anything that is not a JSON number as
  // it stands, such as "007".
  bool integral = false;
  if (isJsonNumber(value, length, integral) && holdsExactly(value, length, integral)) {
    out.assign(value, length);
    return out;
  }
  // Anything else, such as "(null)", as it stands.
  appendQuoted(out, value, length);
  return out;
}

Exporter::Exporter(std::function<void(const char*, std::size_t)> sink) : sink_(std::move(sink)) {
  out_.reserve(kOutChunk + 4096);
  emit("{\"displayTimeUnit\":\"ms\",\"traceEvents\":[\n");
}

void Exporter::emit(const char* text, std::size_t length) { out_.append(text, length); }
void Exporter::emit(const char* text) { out_.append(text); }

void Exporter::emitNumber(std::int64_t value) {
  char digits[24];
  const auto done = std::to_chars(digits, digits + sizeof digits, value);
  out_.append(digits, static_cast<std::size_t>(done.ptr - digits));
}

void Exporter::emitString(const char* text, std::size_t length) {
  if (length <= kOutChunk) {
    appendQuoted(out_, text, length);
    return;
  }
  // A long text goes out in pieces of about kOutChunk bytes, each cut before
  // a UTF-8 lead byte so that no sequence is split, handing each to the
  // sink: the output buffer never holds the whole of it.
  out_ += '"';
  while (length > 0) {
    std::size_t piece = length <= kOutChunk ? length : kOutChunk;
    for (int back = 0;
         piece < length && back < 3 && (static_cast<unsigned char>(text[piece]) & 0xc0) == 0x80;
         ++back)
      --piece;
    appendEscaped(out_, text, piece);
    text += piece;
    length -= piece;
    drain(Drain::whenFull);
  }
  out_ += '"';
}

void Exporter::drain(Drain how) {
  if (out_.size() >= kOutChunk || (how == Drain::all && !out_.empty())) {
    sink_(out_.data(), out_.size());
    out_.clear();
  }
}

void Exporter::beginFile(const std::string& traceName) {
  traceName_ = traceName;
  partial_.clear();
}

void Exporter::feed(const char* data, std::size_t size) {
  const char* p = data;
  const char* end = data + size;
  if (!partial_.empty()) {
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', size));
    if (!lf) {
      partial_.append(p, size);
      return;
    }
    partial_.append(p, static_cast<std::size_t>(lf - p));
    line(partial_.data(), partial_.data() + partial_.size(), &partial_);
    partial_.clear();
    p = lf + 1;
  }
  while (p < end) {
    const char* lf =
        static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (!lf) {
      partial_.assign(p, static_cast<std::size_t>(end - p));
      break;
    }
    line(p, lf);
    p = lf + 1;
  }
  drain(Drain::whenFull);
}

void Exporter::endFile() {
  if (!partial_.empty()) {
    line(partial_.data(), partial_.data() + partial_.size(), &partial_);
    partial_.clear();
  }
  // A record does not continue into the next file.
  if (haveRecord_) record(record_);
  haveRecord_ = false;
  drain(Drain::whenFull);
}

void Exporter::line(const char* begin, const char* end, std::string* owner) {
  ++stats_.lines;
  Prefix prefix;
  if (lineprefix::parse(begin, end, prefix, secondCache_)) {
    if (haveRecord_) record(record_);
    recordPrefix_ = prefix;
    if (owner)
      record_.swap(*owner);
    else
      record_.assign(begin, static_cast<std::size_t>(end - begin));
    haveRecord_ = true;
    return;
  }
  if (!haveRecord_) {
    ++stats_.skipped;
    return;
  }
  // A continuation: the record's text held a line feed here.
  record_ += '\n';
  record_.append(begin, static_cast<std::size_t>(end - begin));
}

Exporter::Thread& Exporter::thread(std::uint64_t pid, std::uint64_t tid) {
  if (lastThread_ && lastThread_->pid == pid && lastThread_->tid == tid) return *lastThread_;
  const auto key = std::make_pair(pid, tid);
  auto it = threads_.find(key);
  if (it == threads_.end()) {
    it = threads_.emplace(key, Thread()).first;
    it->second.pid = pid;
    it->second.tid = tid;
    // Names for the viewers' track headings.
    if (processes_.insert(pid).second) {
      eventHead("M", it->second, 0);
      emit(",\"name\":\"process_name\",\"args\":{\"name\":");
      emitString(traceName_.data(), traceName_.size());
      emit("}}");
    }
    eventHead("M", it->second, 0);
    emit(",\"name\":\"thread_name\",\"args\":{\"name\":");
    const std::string name = "thread " + std::to_string(tid);
    emitString(name.data(), name.size());
    emit("}}");
  }
  lastThread_ = &it->second;
  return it->second;
}

void Exporter::eventHead(const char* phase, const Thread& t, std::int64_t ts) {
  if (!firstEvent_) emit(",\n");
  firstEvent_ = false;
  emit("{\"ph\":\"");
  emit(phase);
  emit("\",\"pid\":");
  emitNumber(static_cast<std::int64_t>(t.pid));
  emit(",\"tid\":");
  emitNumber(static_cast<std::int64_t>(t.tid));
  emit(",\"ts\":");
  emitNumber(ts);
}

void Exporter::flushPending(Thread& t) {
  if (!t.pending) return;
  t.pending = false;
  const Frame& frame = t.stack.back();
  eventHead("B", t, t.pendingTs);
  emit(frame.kind == Kind::enter ? ",\"cat\":\"enter\",\"name\":" : ",\"cat\":\"call\",\"name\":");
  emitString(frame.name.data(), frame.name.size());
  if (!t.pendingArgs.empty()) {
    emit(",\"args\":{");
    emit(t.pendingArgs.data(), t.pendingArgs.size());
    emit("}");
  }
  emit("}");
  t.pendingArgs.clear();
  t.argKeys.clear();
  t.nextCopy.clear();
}

void Exporter::begin(Thread& t, Kind kind, const char* name, std::size_t length, std::int64_t ts) {
  flushPending(t);
  t.stack.push_back(Frame{kind, std::string(name, length)});
  t.pending = true;
  t.pendingTs = ts;
  ++stats_.slices;
}

void Exporter::endEvent(Thread& t, const Frame& frame, std::int64_t ts, Ending ending) {
  eventHead("E", t, ts);
  emit(frame.kind == Kind::enter ? ",\"cat\":\"enter\",\"name\":" : ",\"cat\":\"call\",\"name\":");
  emitString(frame.name.data(), frame.name.size());
  if (ending == Ending::unfinished) {
    emit(",\"args\":{\"unfinished\":true}");
    ++stats_.unfinished;
  }
  emit("}");
}

void Exporter::close(Thread& t, Kind kind, const char* name, std::size_t length, std::int64_t ts) {
  std::size_t depth = t.stack.size();
  while (depth > 0) {
    const Frame& frame = t.stack[depth - 1];
    if (frame.kind == kind && frame.name.size() == length &&
        std::memcmp(frame.name.data(), name, length) == 0)
      break;
    --depth;
  }
  if (depth == 0) {
    ++stats_.skipped;
    return;
  }
  flushPending(t);
  // Frames above the one closed lost their exit: they end here, unfinished.
  while (t.stack.size() > depth) {
    endEvent(t, t.stack.back(), ts, Ending::unfinished);
    t.stack.pop_back();
  }
  endEvent(t, t.stack.back(), ts, Ending::exited);
  t.stack.pop_back();
}

void Exporter::instant(Thread& t, const char* text, std::size_t length, std::int64_t ts, int level,
                       const std::string& args) {
  flushPending(t);
  eventHead("i", t, ts);
  emit(",\"s\":\"t\",\"name\":");
  emitString(text, length);
  emit(",\"args\":{\"level\":");
  emitNumber(level);
  if (!args.empty()) {
    emit(",");
    emit(args.data(), args.size());
  }
  emit("}}");
}

void Exporter::endBlock() {
  // The frames a dump left open end at their thread's last line in it.
  for (auto& entry : blockThreads_) {
    Thread& t = entry.second;
    flushPending(t);
    while (!t.stack.empty()) {
      endEvent(t, t.stack.back(), t.lastTs, Ending::unfinished);
      t.stack.pop_back();
    }
  }
  blockThreads_.clear();
  inBlock_ = false;
}

void Exporter::record(const std::string& text) {
  ++stats_.records;
  const Prefix& prefix = recordPrefix_;
  const std::int64_t ts = zone_.localSecond(prefix) * 1000000 + prefix.micros;
  const char* b = text.data() + prefix.textAt;
  const std::size_t n = text.size() - prefix.textAt;
  const Marker marker = recorderMarker(b, n);
  if (marker == Marker::end || (marker == Marker::begin && inBlock_)) endBlock();
  // A dump's lines are read at their own times, earlier than the lines
  // before them: each thread's frames there are its own, apart from the
  // thread's frames outside, and its instants say they were recorded.
  Thread& track = thread(prefix.pid, prefix.tid);
  Thread* own = &track;
  if (inBlock_) {
    const auto key = std::make_pair(prefix.pid, prefix.tid);
    auto it = blockThreads_.find(key);
    if (it == blockThreads_.end()) {
      it = blockThreads_.emplace(key, Thread()).first;
      it->second.pid = prefix.pid;
      it->second.tid = prefix.tid;
    }
    own = &it->second;
  }
  Thread& t = *own;
  if (ts > t.lastTs) t.lastTs = ts;
  if (marker == Marker::begin) inBlock_ = true;
  std::size_t rest = 0;
  if (startsWith(b, n, "enter ", rest)) {
    begin(t, Kind::enter, b + rest, n - rest, ts);
  } else if (startsWith(b, n, "call ", rest)) {
    begin(t, Kind::call, b + rest, n - rest, ts);
  } else if (startsWith(b, n, "exit ", rest)) {
    close(t, Kind::enter, b + rest, n - rest, ts);
  } else if (startsWith(b, n, "return ", rest)) {
    close(t, Kind::call, b + rest, n - rest, ts);
  } else if (startsWith(b, n, "arg ", rest)) {
    // "arg <name> <value>"; a hex dump's rows may follow the name directly.
    std::size_t nameEnd = rest;
    while (nameEnd < n && b[nameEnd] != ' ' && b[nameEnd] != '\r' && b[nameEnd] != '\n' &&
           b[nameEnd] != '\t')
      ++nameEnd;
    const std::string name(b + rest, nameEnd - rest);
    const std::size_t valueAt = nameEnd < n && b[nameEnd] == ' ' ? nameEnd + 1 : nameEnd;
    const std::string value = argValueJson(b + valueAt, n - valueAt);
    if (t.pending) {
      // Keys stay unique: a repeated name gets " (2)", " (3)", ... Names are
      // compared as written, quoted: two names whose bytes differ may quote
      // alike (bytes that are not UTF-8 become U+FFFD).
      std::string quoted;
      appendQuoted(quoted, name.data(), name.size());
      if (t.argKeys.count(quoted) != 0) {
        // The copies tried before for this name are taken: on from there.
        int& next = t.nextCopy.emplace(name, 2).first->second;
        do {
          const std::string key = name + " (" + std::to_string(next++) + ")";
          quoted.clear();
          appendQuoted(quoted, key.data(), key.size());
        } while (t.argKeys.count(quoted) != 0);
      }
      if (!t.pendingArgs.empty()) t.pendingArgs += ',';
      t.pendingArgs += quoted;
      t.pendingArgs += ':';
      t.pendingArgs += value;
      t.argKeys.insert(std::move(quoted));
    } else {
      // Beside "level": an arg of that name is "level (2)".
      const std::string key = name == "level" ? "level (2)" : name;
      std::string args;
      appendQuoted(args, key.data(), key.size());
      args += ':';
      args += value;
      if (&t != &track) args += ",\"recorded\":true";
      const std::string label = "arg " + name;
      instant(t, label.data(), label.size(), ts, prefix.level, args);
    }
  } else {
    instant(t, b, n, ts, prefix.level, &t != &track ? "\"recorded\":true" : std::string());
  }
}

void Exporter::finish() {
  if (haveRecord_) record(record_);
  haveRecord_ = false;
  if (inBlock_) endBlock();
  for (auto& entry : threads_) {
    Thread& t = entry.second;
    flushPending(t);
    while (!t.stack.empty()) {
      endEvent(t, t.stack.back(), t.lastTs, Ending::unfinished);
      t.stack.pop_back();
    }
  }
  emit("\n]}\n");
  drain(Drain::all);
}

namespace {

// The labels a record's text starts with, each followed by a blank.
const char* const kKinds[] = {"enter", "exit",  "call",    "return",   "arg",
                              "msg",   "error", "warning", "exception"};

void appendTime(std::string& out, std::int64_t second, std::int64_t micros) {
  char text[32];
  lineprefix::writeDateTime(text, civilFromSeconds(second));
  text[10] = 'T';
  text[19] = '.';
  lineprefix::putDigits(text + 20, static_cast<unsigned>(micros), 6);
  text[26] = 'Z';
  out.append(text, 27);
}

void appendNumber(std::string& out, std::int64_t value) {
  char digits[24];
  const auto done = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, static_cast<std::size_t>(done.ptr - digits));
}

}  // namespace

NdjsonExporter::NdjsonExporter(std::function<void(const char*, std::size_t)> sink)
    : sink_(std::move(sink)) {
  out_.reserve(kOutChunk + 4096);
}

void NdjsonExporter::beginFile(const std::string& traceName) {
  traceName_ = traceName;
  partial_.clear();
  afterCr_ = false;
}

void NdjsonExporter::feed(const char* data, std::size_t size) {
  const char* p = data;
  const char* end = data + size;
  while (p < end) {
    const char* lf =
        static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (!lf) {
      partial_.append(p, static_cast<std::size_t>(end - p));
      break;
    }
    if (partial_.empty()) {
      line(p, lf);
    } else {
      partial_.append(p, static_cast<std::size_t>(lf - p));
      line(partial_.data(), partial_.data() + partial_.size());
      partial_.clear();
    }
    p = lf + 1;
  }
  drain(Drain::whenFull);
}

void NdjsonExporter::endFile() {
  if (!partial_.empty()) {
    line(partial_.data(), partial_.data() + partial_.size());
    partial_.clear();
  }
  if (haveRecord_) record();
  haveRecord_ = false;
  drain(Drain::whenFull);
}

void NdjsonExporter::finish() {
  if (haveRecord_) record();
  haveRecord_ = false;
  drain(Drain::all);
}

void NdjsonExporter::drain(Drain how) {
  if (out_.size() >= kOutChunk || (how == Drain::all && !out_.empty())) {
    sink_(out_.data(), out_.size());
    out_.clear();
  }
}

void NdjsonExporter::line(const char* begin, const char* end) {
  const bool continues = haveRecord_ && afterCr_;
  afterCr_ = end > begin && end[-1] == '\r';
  Prefix prefix;
  if (lineprefix::parse(begin, end, prefix, secondCache_)) {
    if (haveRecord_) record();
    recordPrefix_ = prefix;
    record_.assign(begin, static_cast<std::size_t>(end - begin));
    haveRecord_ = true;
    return;
  }
  if (continues) {
    record_ += '\n';
    record_.append(begin, static_cast<std::size_t>(end - begin));
    return;
  }
  if (haveRecord_) record();
  haveRecord_ = false;
  unparsedLine(begin, end);
}

void NdjsonExporter::unparsedLine(const char* begin, const char* end) {
  ++unparsed_;
  out_ += "{\"trace\":";
  appendQuoted(out_, traceName_.data(), traceName_.size());
  out_ += ",\"kind\":\"unparsed\",\"text\":";
  appendQuoted(out_, begin, static_cast<std::size_t>(end - begin));
  out_ += "}\n";
  drain(Drain::whenFull);
}

void NdjsonExporter::record() {
  ++records_;
  const Prefix& prefix = recordPrefix_;
  const char* b = record_.data() + prefix.textAt;
  const std::size_t n = record_.size() - prefix.textAt;
  const char* kind = "time";
  std::size_t rest = 0;
  if (startsWith(b, n, "plwrt: ", rest)) {
    kind = "plwrt";
  } else {
    for (const char* label : kKinds) {
      const std::size_t length = std::strlen(label);
      if (n > length && std::memcmp(b, label, length) == 0 && b[length] == ' ') {
        kind = label;
        rest = length + 1;
        break;
      }
    }
  }
  out_ += "{\"time\":\"";
  appendTime(out_, zone_.utcSecond(prefix), prefix.micros);
  out_ += "\",\"pid\":";
  appendNumber(out_, static_cast<std::int64_t>(prefix.pid));
  out_ += ",\"tid\":";
  appendNumber(out_, static_cast<std::int64_t>(prefix.tid));
  out_ += ",\"level\":";
  appendNumber(out_, prefix.level);
  out_ += ",\"trace\":";
  appendQuoted(out_, traceName_.data(), traceName_.size());
  out_ += ",\"kind\":\"";
  out_ += kind;
  out_ += "\",\"text\":";
  appendQuoted(out_, b + rest, n - rest);
  // A flight recorder's dump: its lines say so (their times are their own,
  // earlier than the lines before them).
  const Marker marker = recorderMarker(b, n);
  if (marker == Marker::end) inBlock_ = false;
  if (inBlock_) out_ += ",\"recorded\":true";
  if (marker == Marker::begin) inBlock_ = true;
  if (std::strcmp(kind, "arg") == 0) {
    // "arg <name> <value>"; a hex dump's rows may follow the name directly.
    std::size_t nameEnd = rest;
    while (nameEnd < n && b[nameEnd] != ' ' && b[nameEnd] != '\r' && b[nameEnd] != '\n' &&
           b[nameEnd] != '\t')
      ++nameEnd;
    const std::size_t valueAt = nameEnd < n && b[nameEnd] == ' ' ? nameEnd + 1 : nameEnd;
    out_ += ",\"name\":";
    appendQuoted(out_, b + rest, nameEnd - rest);
    out_ += ",\"value\":";
    out_ += argValueJson(b + valueAt, n - valueAt);
  }
  out_ += "}\n";
  drain(Drain::whenFull);
}

}  // namespace exporter
}  // namespace plwrt
