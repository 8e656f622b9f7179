// Journal.cpp - a trace's pending lines in a shared file mapping; merging
// them into the trace file exactly once; recovery of dead processes'
// journals.
#include "store/Journal.h"

#include <cstring>
#include <vector>

#include "format/Names.h"

namespace plwrt {

using namespace journal;

namespace {

constexpr char kMagic[8] = {'P', 'L', 'W', 'R', 'J', 'R', 'N', '1'};
constexpr std::uint32_t kVersion = 1;
constexpr std::uint32_t kWrapMark = 0xFFFFFFFFu;
const char kSuffix[] = ".plwrt-journal";
// Microseconds that lines wait behind a put whose stamp is not yet known.
constexpr std::uint64_t kClaimSlack = 100;
std::atomic<int> g_barrier{0};

struct Commit {
  std::uint64_t sequence;  // the trace file
  std::uint64_t size;      // its size after the last committed write
  std::uint64_t direct;    // bytes of a direct write under way beyond `size`
  std::uint64_t read[kSegments];
};

// The journal header, at the start of the mapping.
struct Header {
  char magic[8];
  std::uint32_t version;
  std::uint32_t segments;
  std::uint64_t segmentBytes;
  std::uint64_t pid;
  std::uint64_t limit;
  std::int32_t start[6];
  std::uint32_t nameLength;
  char name[68];
  std::atomic<std::uint64_t> unplaced;  // lines lost for lack of a free segment
  std::atomic<std::uint32_t> commitIndex;
  Commit commits[2];
};
static_assert(sizeof(Header) <= kHeaderBytes, "journal header too large");

}  // namespace

// A segment's header; its data follows at kSegmentHeaderBytes. The first
// cache line belongs to the putting thread, the second to the writer.
struct Segment {
  // 0 free; 1 claimed, stamp not yet taken; 2 + stamp of the put under way.
  std::atomic<std::uint64_t> state;
  std::atomic<std::uint64_t> write;  // bytes published
  std::atomic<std::uint64_t> lost;   // lines dropped because it was full
  std::uint64_t lostReported;        // of them, reported in the file
  std::uint64_t lastStamp;
  std::uint64_t reservedAt;  // write position of the reserved line
  std::uint32_t reservedBytes;
  std::uint32_t blocks;  // 0 not yet reserved on disk, 1 reserved, 2 failed
  char pad[64 - 48];
  std::atomic<std::uint64_t> read;  // bytes consumed (committed) by the writer
};
static_assert(sizeof(Segment) <= kSegmentHeaderBytes, "segment header too large");

namespace {

Header& header(const os::MappedFile& map) { return *static_cast<Header*>(map.base); }

std::size_t recordBytes(std::size_t length) {
  return kRecordHeaderBytes + ((length + 7) & ~static_cast<std::size_t>(7));
}

struct RecordHeader {
  std::uint64_t stamp;
  std::uint32_t length;
  std::uint32_t reserved;
};

// The next record of a segment at position `at` (before `end`), skipping
// wrap marks; false when none is complete.
bool nextRecord(const unsigned char* data, std::uint64_t& at, std::uint64_t end,
                RecordHeader& out) {
  while (at < end) {
    const std::size_t offset = static_cast<std::size_t>(at % kDataBytes);
    if (kDataBytes - offset < kRecordHeaderBytes) {
      at += kDataBytes - offset;
      continue;
    }
    std::memcpy(&out, data + offset, sizeof out);
    if (out.length == kWrapMark) {
      at += kDataBytes - offset;
      continue;
    }
    if (out.length > kLongestLine || offset + recordBytes(out.length) > kDataBytes ||
        at + recordBytes(out.length) > end)
      return false;  // damaged: a recovery stops at it
    return true;
  }
  return false;
}

}  // namespace

std::string TraceFile::pathOf(std::uint32_t seq) const {
  return folder + traceFileName(name, start, pid, seq);
}

int TraceFile::openNext() {
  for (int round = 0; round < 2; ++round) {
    std::uint32_t seq = sequence;
    for (int attempt = 0; attempt < 1000; ++attempt) {
      ++seq;
      os::FileHandle made = os::kNoFile;
      // Named in a fixed buffer: a rotation in the crash handler allocates
      // nothing.
      char fileName[kTraceFileNameBytes];
      traceFileNameInto(fileName, name, start, pid, seq);
      const os::CreateResult result =
          dir ? dir->create(fileName, made) : os::createFile(pathOf(seq), made);
      if (result == os::CreateResult::created) {
        handle = made;
        id = os::fileIdentity(made);
        sequence = seq;
        size = 0;
        lastError = 0;
        if (rotated && seq > 1) rotated->store(true, std::memory_order_release);
        return 0;
      }
      if (result == os::CreateResult::failed) break;
    }
    lastError = os::lastErrorCode();
    if (lastError == 0) lastError = EEXIST;
    // The folder may be gone: make it again, once.
    const std::string bare = folder.empty() ? folder : folder.substr(0, folder.size() - 1);
    if (round == 0 && !os::makeFolders(bare)) break;
  }
  return lastError;
}

void TraceFile::close() {
  os::closeFile(handle);
  handle = os::kNoFile;
  id = os::FileId();
}

std::string Journal::fileName(const std::string& name, std::uint64_t pid) {
  return "." + name + "_" + std::to_string(pid) + kSuffix;
}

bool Journal::isJournalName(const std::string& name) {
  const std::size_t n = sizeof kSuffix - 1;
  return name.size() > n + 2 && name[0] == '.' && name.compare(name.size() - n, n, kSuffix) == 0;
}

int Journal::create(const TraceFile& file) {
  path_ = file.folder + fileName(file.name, file.pid);
  if (!os::createMapped(path_, kFileBytes, map_)) {
    const int error = os::lastErrorCode();
    // A journal left by an earlier process with this id: recover it first.
    Journal stale;
    if (os::openMappedIfUnlocked(path_, stale.map_)) {
      stale.path_ = path_;
      stale.recover(file.folder);
    }
    if (!os::createMapped(path_, kFileBytes, map_)) return error != 0 ? error : EEXIST;
  }
  // The header's blocks first, so that storing into it cannot fault on a
  // full disk.
  if (!os::reserveMapped(map_, 0, kHeaderBytes)) {
    const int error = os::lastErrorCode();
    close(true);
    return error != 0 ? error : ENOSPC;
  }
  Header& h = header(map_);
  std::memcpy(h.magic, kMagic, sizeof kMagic);
  h.version = kVersion;
  h.segments = kSegments;
  h.segmentBytes = kSegmentBytes;
  h.pid = file.pid;
  h.limit = file.limit;
  const int start[6] = {file.start.year, file.start.month,  file.start.day,
                        file.start.hour, file.start.minute, file.start.second};
  for (int i = 0; i < 6; ++i) h.start[i] = start[i];
  h.nameLength = static_cast<std::uint32_t>(file.name.size());
  std::memcpy(h.name, file.name.data(), file.name.size());
  std::memset(read_, 0, sizeof read_);
  horizon_ = 0;
  commit(file, read_, 0);
  return 0;
}

void Journal::close(bool remove) {
  if (!map_.base && map_.handle == -1) return;
  os::closeMapped(map_);
  if (remove && !path_.empty()) os::removeFile(path_);
  path_.clear();
}

void Journal::unlinkFile() {
  if (!path_.empty()) os::removeFile(path_);
}

void Journal::detach() {
  // The mapping and the descriptor go; the file and its lock stay with the
  // parent (the lock belongs to the open file the parent still holds).
  os::closeMapped(map_);
  path_.clear();
}

unsigned char* Journal::segmentBase(std::uint32_t i) const {
  return static_cast<unsigned char*>(map_.base) + kHeaderBytes +
         static_cast<std::size_t>(i) * kSegmentBytes;
}

Segment* Journal::claim(std::uint32_t slot) {
  for (std::uint32_t k = 0; k < kSegments; ++k) {
    Segment* s = reinterpret_cast<Segment*>(segmentBase((slot + k) % kSegments));
    std::uint64_t expected = 0;
    if (s->state.load(std::memory_order_relaxed) == 0 &&
        s->state.compare_exchange_strong(expected, 1, std::memory_order_seq_cst)) {
      if (s->blocks == 0) {
        // First use: its disk blocks are reserved now, so that a store into
        // the mapping can never fault on a full disk.
        s->blocks = os::reserveMapped(map_, kHeaderBytes + ((slot + k) % kSegments) * kSegmentBytes,
                                      kSegmentBytes)
                        ? 1
                        : 2;
      }
      if (s->blocks == 1) return s;
      s->state.store(0, std::memory_order_release);
    }
  }
  return nullptr;
}

Segment* Journal::claimWithLosses(std::uint32_t i) {
  Segment* s = reinterpret_cast<Segment*>(segmentBase(i % kSegments));
  std::uint64_t expected = 0;
  if (s->blocks != 1) return nullptr;
  if (!s->state.compare_exchange_strong(expected, 1, std::memory_order_seq_cst)) return nullptr;
  if (s->blocks == 1 && unreported(s) != 0) return s;
  s->state.store(0, std::memory_order_release);
  return nullptr;
}

std::uint64_t Journal::floorOf(Segment* segment) { return segment->lastStamp; }

void Journal::announce(Segment* segment, std::uint64_t stamp) {
  segment->state.store(stamp + 2, std::memory_order_relaxed);
}

char* Journal::reserve(Segment* s, std::size_t length, std::uint64_t stamp, bool countLoss,
                       bool& wake) {
  unsigned char* data = reinterpret_cast<unsigned char*>(s) + kSegmentHeaderBytes;
  const std::size_t bytes = recordBytes(length);
  std::uint64_t at = s->write.load(std::memory_order_relaxed);
  const std::uint64_t read = s->read.load(std::memory_order_acquire);
  std::size_t offset = static_cast<std::size_t>(at % kDataBytes);
  std::size_t skip = 0;
  if (offset + bytes > kDataBytes) skip = kDataBytes - offset;
  if (at + skip + bytes - read > kDataBytes) {
    if (countLoss)
      s->lost.store(s->lost.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return nullptr;
  }
  // Crossing half full: the writer is woken (once per crossing, not per put).
  const std::uint64_t used = at - read;
  if (used < kDataBytes / 2 && used + skip + bytes >= kDataBytes / 2) wake = true;
  if (skip >= kRecordHeaderBytes) {
    RecordHeader mark = {0, kWrapMark, 0};
    std::memcpy(data + offset, &mark, sizeof mark);
  }
  at += skip;
  offset = static_cast<std::size_t>(at % kDataBytes);
  RecordHeader record = {stamp, static_cast<std::uint32_t>(length), 0};
  std::memcpy(data + offset, &record, sizeof record);
  s->reservedAt = at;
  s->reservedBytes = static_cast<std::uint32_t>(bytes);
  s->lastStamp = stamp;
  return reinterpret_cast<char*>(data + offset + kRecordHeaderBytes);
}

void Journal::publish(Segment* s) {
  s->write.store(s->reservedAt + s->reservedBytes, std::memory_order_release);
}

std::uint64_t Journal::unreported(Segment* s) const {
  return s->lost.load(std::memory_order_relaxed) - s->lostReported;
}

void Journal::reported(Segment* s, std::uint64_t count) { s->lostReported += count; }

void Journal::release(Segment* s) { s->state.store(0, std::memory_order_release); }

void Journal::countLost(Segment* s) {
  s->lost.store(s->lost.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void Journal::countUnplaced() { header(map_).unplaced.fetch_add(1, std::memory_order_relaxed); }

bool Journal::idle() const {
  if (!map_.base) return true;
  for (std::uint32_t i = 0; i < kSegments; ++i)
    if (reinterpret_cast<const Segment*>(segmentBase(i))->state.load(std::memory_order_acquire) !=
        0)
      return false;
  return true;
}

std::uint64_t Journal::pending() const {
  if (!map_.base) return 0;
  std::uint64_t bytes = 0;
  for (std::uint32_t i = 0; i < kSegments; ++i) {
    const Segment* s = reinterpret_cast<const Segment*>(segmentBase(i));
    bytes += s->write.load(std::memory_order_acquire) - read_[i];
  }
  return bytes;
}

std::size_t Journal::lossText(char* out, std::size_t size, std::uint64_t lost, int error) {
  // Put together by hand: a put from a signal handler writes it, so no
  // formatting function of the C library (locale) is called. The system's
  // text is only looked up for a write error.
  char reason[256] = "journal full";
  if (error != 0) os::errorTextInto(error, reason, sizeof reason);
  char digits[24];
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + lost % 10);
    lost /= 10;
  } while (lost != 0);
  std::size_t n = 0;
  auto append = [&](const char* text, std::size_t length) {
    for (std::size_t i = 0; i < length && n + 1 < size; ++i) out[n++] = text[i];
  };
  append("plwrt: ", 7);
  while (count > 0 && n + 1 < size) out[n++] = digits[--count];
  append(" lines lost (", 13);
  append(reason, std::strlen(reason));
  append(")", 1);
  if (size > 0) out[n] = '\0';
  return n;
}

void Journal::commit(const TraceFile& file, const std::uint64_t* read, std::uint64_t direct) {
  if (!map_.base) return;  // closed at exit: lines are written at once
  Header& h = header(map_);
  const std::uint32_t next = 1 - h.commitIndex.load(std::memory_order_relaxed);
  Commit& c = h.commits[next];
  c.sequence = file.sequence;
  c.size = file.size;
  c.direct = direct;
  std::memcpy(c.read, read, sizeof c.read);
  h.commitIndex.store(next, std::memory_order_release);
}

int Journal::writeChunk(TraceFile& file, const char* data, std::size_t size,
                        const std::uint64_t* cursor) {
  if (size > 0) {
    if (file.handle == os::kNoFile) {
      const int opened = file.openNext();
      if (opened != 0) return opened;
      commit(file, read_, 0);
    }
    const int error = os::writeAllCode(file.handle, data, size);
    if (error != 0) {
      // Whole lines only: a short write is cut back to the last whole line.
      os::truncateFile(file.handle, file.size);
      file.lastError = error;
      return error;
    }
    file.size += size;
    file.lastError = 0;
  }
  commit(file, cursor, 0);
  for (std::uint32_t i = 0; i < kSegments; ++i) {
    if (read_[i] == cursor[i]) continue;
    read_[i] = cursor[i];
    reinterpret_cast<Segment*>(segmentBase(i))->read.store(cursor[i], std::memory_order_release);
  }
  return 0;
}

int Journal::drain(TraceFile& file, bool all, char* buffer, std::size_t bufferBytes,
                   std::uint64_t* written) {
  if (!map_.base) return 0;
  // A file deleted (or its folder removed) while open: the next one starts.
  if (file.handle != os::kNoFile && os::fileUnlinked(file.handle)) {
    file.close();
    commit(file, read_, 0);
  }
  std::uint64_t horizon = ~std::uint64_t{0};
  if (!all) {
    const os::Clock clock = os::now();
    horizon = static_cast<std::uint64_t>(clock.seconds) * 1000000u +
              static_cast<std::uint64_t>(clock.micros);
    // A full barrier between the clock and the loads below (an exchange
    // rather than a fence, which thread sanitizers do not model).
    g_barrier.exchange(0, std::memory_order_seq_cst);
    for (std::uint32_t i = 0; i < kSegments; ++i) {
      const Segment* s = reinterpret_cast<const Segment*>(segmentBase(i));
      std::uint64_t state = s->state.load(std::memory_order_seq_cst);
      for (int spin = 0; state == 1 && spin < 64; ++spin)
        state = s->state.load(std::memory_order_seq_cst);
      // A put between its claim and its clock: its stamp is not known yet,
      // but it is being taken now; lines of the last 100 microseconds wait.
      if (state == 1 && horizon > kClaimSlack) horizon -= kClaimSlack;
      if (state >= 2 && state - 2 < horizon) horizon = state - 2;
    }
    if (horizon < horizon_) horizon = horizon_;
    horizon_ = horizon;
  }
  std::uint64_t cursor[kSegments];
  std::uint64_t end[kSegments];
  const unsigned char* data[kSegments];
  RecordHeader next[kSegments];
  bool has[kSegments];
  // The segments with lines waiting, in index order: the merge compares only
  // these (usually one or a few).
  std::uint32_t active[kSegments];
  std::uint32_t activeCount = 0;
  for (std::uint32_t i = 0; i < kSegments; ++i) {
    const Segment* s = reinterpret_cast<const Segment*>(segmentBase(i));
    cursor[i] = read_[i];
    end[i] = s->write.load(std::memory_order_acquire);
    data[i] = segmentBase(i) + kSegmentHeaderBytes;
    has[i] = cursor[i] < end[i] && nextRecord(data[i], cursor[i], end[i], next[i]);
    if (has[i]) active[activeCount++] = i;
  }
  std::size_t used = 0;
  std::uint64_t total = 0;
  int error = 0;
  for (;;) {
    std::uint32_t best = kSegments;
    for (std::uint32_t k = 0; k < activeCount; ++k) {
      const std::uint32_t i = active[k];
      if (has[i] && next[i].stamp <= horizon &&
          (best == kSegments || next[i].stamp < next[best].stamp))
        best = i;
    }
    if (best == kSegments) break;
    const std::size_t length = next[best].length;
    const char* line = reinterpret_cast<const char*>(
        data[best] + static_cast<std::size_t>(cursor[best] % kDataBytes) + kRecordHeaderBytes);
    if (skip_ >= length) {
      skip_ -= length;  // recovery: already in the file
    } else {
      skip_ = 0;
      const bool rotate =
          file.limit != 0 && file.size + used != 0 && file.size + used + length > file.limit;
      if (rotate || used + length > bufferBytes) {
        // The chunk ends before this line: the cursors stand right behind
        // its last line.
        if ((error = writeChunk(file, buffer, used, cursor)) != 0) break;
        used = 0;
      }
      if (rotate && file.handle != os::kNoFile) {
        file.close();
        if ((error = file.openNext()) != 0) break;
        commit(file, read_, 0);
      }
      if (length > bufferBytes) {
        // Longer than the buffer: written alone, its position committed
        // with it.
        cursor[best] += recordBytes(length);
        if ((error = writeChunk(file, line, length, cursor)) != 0) {
          cursor[best] -= recordBytes(length);
          break;
        }
        total += length;
        has[best] = nextRecord(data[best], cursor[best], end[best], next[best]);
        continue;
      } else {
        std::memcpy(buffer + used, line, length);
        used += length;
      }
      total += length;
    }
    cursor[best] += recordBytes(length);
    has[best] = nextRecord(data[best], cursor[best], end[best], next[best]);
  }
  if (error == 0) error = writeChunk(file, buffer, used, cursor);
  if (written) *written = total;
  return error;
}

int Journal::writeDirect(TraceFile& file, const char* head, std::size_t headLength,
                         const char* text, std::size_t textLength) {
  const std::size_t length = headLength + (text ? textLength + 1 : 0);
  if (file.limit != 0 && file.size != 0 && file.size + length > file.limit &&
      file.handle != os::kNoFile) {
    file.close();
  }
  if (file.handle == os::kNoFile) {
    const int opened = file.openNext();
    if (opened != 0) return opened;
  }
  commit(file, read_, length);
  int error = os::writeAllCode(file.handle, head, headLength);
  if (error == 0 && text) error = os::writeAllCode(file.handle, text, textLength);
  if (error == 0 && text) error = os::writeAllCode(file.handle, "\n", 1);
  if (error != 0) {
    os::truncateFile(file.handle, file.size);
    file.lastError = error;
    commit(file, read_, 0);
    return error;
  }
  file.size += length;
  file.lastError = 0;
  commit(file, read_, 0);
  return 0;
}

void Journal::resume(TraceFile& file) {
  if (!map_.base) return;
  Header& h = header(map_);
  file.close();
  const Commit& c = h.commits[h.commitIndex.load(std::memory_order_acquire) & 1];
  std::memcpy(read_, c.read, sizeof read_);
  file.sequence = static_cast<std::uint32_t>(c.sequence);
  skip_ = 0;
  if (file.sequence != 0) {
    const os::FileHandle opened = os::openAppend(file.pathOf(file.sequence));
    if (opened != os::kNoFile) {
      file.handle = opened;
      file.id = os::fileIdentity(opened);
      std::uint64_t committed = c.size;
      std::int64_t size = os::fileSize(opened);
      if (size < 0) size = 0;
      std::uint64_t actual = static_cast<std::uint64_t>(size);
      if (c.direct != 0) {
        // A line written directly: whole, or cut away.
        if (actual >= committed + c.direct)
          committed += c.direct;
        else if (actual > committed && os::truncateFile(opened, committed))
          actual = committed;
      }
      if (actual > committed) {
        // Beyond the committed size: whole lines of the merge already
        // written, perhaps a torn one at the end, which is cut away.
        std::vector<char> tail(static_cast<std::size_t>(actual - committed));
        const std::int64_t got = os::readAt(opened, committed, tail.data(), tail.size());
        std::uint64_t whole = 0;
        if (got > 0)
          for (std::int64_t i = got; i > 0; --i)
            if (tail[static_cast<std::size_t>(i - 1)] == '\n') {
              whole = static_cast<std::uint64_t>(i);
              break;
            }
        if (committed + whole != actual) os::truncateFile(opened, committed + whole);
        actual = committed + whole;
        skip_ = whole;
      }
      file.size = actual < committed ? actual : actual;
    }
  }
}

int Journal::recover(const std::string& folder) {
  Header& h = header(map_);
  if (map_.size < kFileBytes || std::memcmp(h.magic, kMagic, sizeof kMagic) != 0 ||
      h.version != kVersion || h.segments != kSegments || h.segmentBytes != kSegmentBytes ||
      h.nameLength == 0 || h.nameLength > 64) {
    close(false);  // not ours to judge: left alone
    return -1;
  }
  TraceFile file;
  file.folder = folder;
  file.name.assign(h.name, h.nameLength);
  file.start.year = h.start[0];
  file.start.month = h.start[1];
  file.start.day = h.start[2];
  file.start.hour = h.start[3];
  file.start.minute = h.start[4];
  file.start.second = h.start[5];
  file.pid = h.pid;
  file.limit = h.limit;
  resume(file);
  std::vector<char> buffer(256 * 1024);
  const int error = drain(file, true, buffer.data(), buffer.size());
  file.close();
  skip_ = 0;
  close(error == 0);
  return error;
}

int Journal::recoverFolder(const std::string& folder, int* failed) {
  if (failed) *failed = 0;
  std::string base = folder;
  if (!base.empty() && std::strchr(os::pathSeparators(), base.back()) == nullptr) base += '/';
  int recovered = 0;
  for (const std::string& name : os::hiddenNamesEndingIn(folder, kSuffix)) {
    if (!isJournalName(name)) continue;
    Journal dead;
    // A live process holds its journal's lock: only dead ones open.
    if (!os::openMappedIfUnlocked(base + name, dead.map_)) continue;
    dead.path_ = base + name;
    const int result = dead.recover(base);
    if (result == 0)
      ++recovered;
    else if (result > 0 && failed)
      ++*failed;
  }
  return recovered;
}

}  // namespace plwrt
