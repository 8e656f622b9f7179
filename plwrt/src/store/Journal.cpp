// Journal.cpp - a trace's pending lines in a ring in a shared file mapping;
// writing them into the trace file exactly once, in claim order; recovery of
// dead processes' journals.
#include "store/Journal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "env/Reporter.h"
#include "format/Names.h"

namespace plwrt {

using namespace journal;

namespace {

constexpr char kMagic[8] = {'P', 'L', 'W', 'R', 'J', 'R', 'N', '2'};
// Version 3 names its owner in the header; version 2 held a lock on its
// file while its owner lived (the lock a recovery takes), and is still
// recovered once it can take that lock.
constexpr std::uint32_t kVersion = 3;
constexpr std::uint32_t kLockedVersion = 2;
const char kSuffix[] = ".plwrt-journal";
constexpr std::uint32_t kLine = 1;
constexpr std::uint32_t kPad = 2;
// Disk blocks of the ring reserved at creation: with its header, a trace's
// journal of few lines takes 16 KiB of disk, and its file one block more.
// Each is a page mapped in at creation: a thousand traces made at once pay
// for four thousand pages. On Windows a mapped file holds all its blocks
// from the start (os::reserveMapped does nothing), so the first reservation
// buys nothing there; it stays at 56 KiB, as with 12 KiB the exit test with
// eight busy threads lost the tail of a run's records under wine (its cause
// is not found yet).
#if defined(_WIN32)
constexpr std::size_t kFirstReserve = 56 * 1024;
#else
constexpr std::size_t kFirstReserve = 12 * 1024;
#endif
constexpr std::uint64_t kAllReserved = ~std::uint64_t{0};
// The most a reservation adds at once (a multiple of 64 KiB).
constexpr std::uint64_t kLargestReserve = 512 * 1024;
// The reason of the lines a recovery finds cut off in their put.
constexpr int kCutOff = -1;
// Set in the claim cursor and the loss count of a journal whose file was
// deleted: no claim and no loss count goes into it after that (seal()).
constexpr std::uint64_t kSealed = std::uint64_t{1} << 63;

struct Commit {
  std::uint64_t sequence;    // the trace file
  std::uint64_t size;        // its size after the last committed write
  std::uint64_t direct;      // bytes of a direct write under way beyond `size`
  std::uint64_t directLost;  // the losses that direct write reports
  std::uint64_t read;        // ring position of the next record to write
  std::uint64_t lastStamp;   // of the last line written
  std::uint64_t reported;    // losses reported in the file
};

// The journal header, at the start of the mapping. The claim cursor sits on
// a cache line that only puts store to; the writer's read position on one
// of its own.
struct Header {
  alignas(8) char magic[8];  // stored last, as one word
  std::uint32_t version;
  std::uint32_t headerBytes;
  std::uint64_t ringBytes;
  std::uint64_t pid;
  std::uint64_t limit;
  std::int32_t start[6];
  std::uint32_t nameLength;
  char name[68];
  std::uint64_t salt;
  std::atomic<std::uint32_t> commitIndex;
  std::uint32_t timeForm;  // the lines' time form (lineprefix::TimeForm); 0 before it was kept
  Commit commits[2];
  alignas(64) std::atomic<std::uint64_t> cursor;  // bytes claimed
  std::atomic<std::uint64_t> readCache;           // a put's copy of `read`
  alignas(64) std::atomic<std::uint64_t> lost;    // lines dropped
  std::atomic<std::int32_t> lossError;            // the reason of the last drop
  alignas(64) std::atomic<std::uint64_t> read;    // bytes the writer is done with
  // Version 3: the process that writes it, set before the magic and never
  // changed: its id is `pid`, its start (os::processStart), the boot and the
  // pid namespace it ran in. Zeros in a version 2 journal.
  alignas(64) std::uint64_t ownerStart;
  std::uint64_t ownerBoot;
  std::uint64_t ownerSpace;
  // Set when its owner closed it for good with lines left in it (a failed
  // write): a recovery need not wait for the owner's end.
  std::atomic<std::uint32_t> released;
};
static_assert(sizeof(Header) <= kHeaderBytes, "journal header too large");

// One line for an entry that recovery leaves alone because it is not our own
// regular file.
void reportPassedBy(const std::string& path, os::OwnFileResult found, unsigned mode,
                    const char* then) {
  try {
    reportLine("recovery passes by " + path + ": " + os::ownFileProblem(found, mode) + then);
  } catch (...) {
    // Out of memory: the entry is passed by all the same.
  }
}

Header& header(const os::MappedFile& map) { return *static_cast<Header*>(map.base); }

// What the header says of this process: its start, boot and pid namespace,
// read once per process id (a forked child reads its own). No allocation,
// no lock: a forked child's first put makes its journal.
struct Owner {
  std::uint64_t start, boot, space;
};
Owner thisProcess() {
  static std::atomic<std::uint64_t> pid{0};
  static std::atomic<std::uint64_t> start{0}, boot{0}, space{0};
  const std::uint64_t self = os::processId();
  if (pid.load(std::memory_order_acquire) != self) {
    start.store(os::processStart(self), std::memory_order_relaxed);
    boot.store(os::bootId(), std::memory_order_relaxed);
    space.store(os::processSpace(), std::memory_order_relaxed);
    pid.store(self, std::memory_order_release);
  }
  return {start.load(std::memory_order_relaxed), boot.load(std::memory_order_relaxed),
          space.load(std::memory_order_relaxed)};
}

// True when the process that wrote the journal of `h` may still run, so
// that it must be left alone. A version 2 journal's owner held its lock:
// the caller, which holds it now, has found it gone. Otherwise the owner
// runs when a process of its id runs, in the same boot and pid namespace,
// with the same start; a process of its id that started at another time
// took over the id of one that ended. What cannot be told (another pid
// namespace, a start that cannot be read) counts as running: a journal
// recovered while its owner writes would be written twice.
bool ownerRuns(const Header& h) {
  if (h.version == kLockedVersion || h.released.load(std::memory_order_acquire) != 0) return false;
  const Owner self = thisProcess();
  if (h.ownerBoot != self.boot) return false;  // written before a reboot
  if (h.ownerSpace != self.space) return true;
  if (h.pid == os::processId()) return h.ownerStart == self.start || self.start == 0;
  const std::uint64_t start = os::processStart(h.pid);
  if (start == 0) return false;
  if (start == os::kUnknownStart || h.ownerStart == os::kUnknownStart || h.ownerStart == 0)
    return true;
  return start == h.ownerStart;
}

std::uint64_t recordBytes(std::uint64_t length) {
  return (kRecordHeaderBytes + length + 15) & ~std::uint64_t{15};
}

std::uint32_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return static_cast<std::uint32_t>(x);
}

}  // namespace

// A record's header; the text follows it. A pad (to the ring's end) has
// only its first 16 bytes.
struct Journal::Record {
  std::atomic<std::uint32_t> state;  // 0 not ready, kLine, kPad; stored last
  std::uint32_t length;              // text bytes (a pad: its bytes)
  std::uint32_t check;
  std::int32_t level;
  std::uint64_t stamp;  // microseconds since 1970 UTC
  std::uint64_t tid;
};

std::size_t journal::ringBytesFor(std::uint64_t kib, std::uint64_t fileLimit) {
  std::uint64_t bytes = kib * 1024;
  if (bytes < kSmallestRing) bytes = kSmallestRing;
  if (bytes > kLargestRing) bytes = kLargestRing;
  std::uint64_t ring = kSmallestRing;
  while (ring * 2 <= bytes) ring *= 2;
  // A journal past the file-size limit would end the process (SIGXFSZ).
  while (fileLimit != 0 && ring + kHeaderBytes > fileLimit && ring > kSmallestRing) ring /= 2;
  if (fileLimit != 0 && ring + kHeaderBytes > fileLimit) return 0;
  return static_cast<std::size_t>(ring);
}

std::string Journal::fileName(const std::string& name, std::uint64_t pid) {
  return "." + name + "_" + std::to_string(pid) + kSuffix;
}

bool Journal::isJournalName(const std::string& name) {
  const std::size_t n = sizeof kSuffix - 1;
  return name.size() > n + 2 && name[0] == '.' && name.compare(name.size() - n, n, kSuffix) == 0;
}

Journal::Record* Journal::recordAt(std::uint64_t position) const {
  return reinterpret_cast<Record*>(ring_ + (position & mask_));
}

std::uint32_t Journal::checkOf(std::uint64_t position, std::uint32_t state, std::uint32_t length,
                               std::int32_t level, std::uint64_t stamp, std::uint64_t tid) const {
  return mix(salt_ ^ position ^ (static_cast<std::uint64_t>(state) << 32 | length) ^
             mix(static_cast<std::uint64_t>(static_cast<std::uint32_t>(level)) ^ stamp * 31 ^
                 tid * 0x9E3779B97F4A7C15ULL));
}

const Journal::Record* Journal::readyAt(std::uint64_t position, std::uint64_t end,
                                        std::uint64_t& bytes) const {
  const std::uint64_t offset = position & mask_;
  const Record* r = recordAt(position);
  const std::uint32_t state = r->state.load(std::memory_order_acquire);
  if (state == kPad) {
    // A pad fills the ring to its end.
    bytes = r->length;
    if (bytes < 16 || offset + bytes != ringBytes_ || position + bytes > end ||
        r->check != checkOf(position, kPad, r->length, 0, 0, 0))
      return nullptr;
    return r;
  }
  if (state != kLine || ringBytes_ - offset < kRecordHeaderBytes) return nullptr;
  bytes = recordBytes(r->length);
  if (r->length > longest_ || offset + bytes > ringBytes_ || position + bytes > end) return nullptr;
  // A live journal's records are this process's own; a dead one's are
  // checked word for word.
  if (recovering_ && r->check != checkOf(position, kLine, r->length, r->level, r->stamp, r->tid))
    return nullptr;
  return r;
}

int Journal::create(const TraceFile& file, std::size_t ringBytes) {
  ringBytes_ = ringBytes;
  successor_ = nullptr;
  reserving_.store(false, std::memory_order_relaxed);
  refused_.store(false, std::memory_order_relaxed);
  const std::size_t fileBytes = kHeaderBytes + ringBytes;
  path_ = file.folder + fileName(file.name, file.pid);
  int error = 0;
  if (!os::createMapped(path_, fileBytes, map_)) {
    error = os::lastErrorCode();
    // A journal left by an earlier process with this id: recovered first.
    Journal stale;
    if (os::openMappedForRecovery(file.folder, fileName(file.name, file.pid), stale.map_)) {
      stale.path_ = path_;
      stale.recover(file.folder);
    }
    // Still taken (by something that is no dead journal of ours): a
    // fallback name, which recovery finds by its suffix.
    const std::uint64_t seed = os::processId() * 0x9E3779B97F4A7C15ULL ^
                               static_cast<std::uint64_t>(os::now().micros) ^
                               reinterpret_cast<std::uintptr_t>(this);
    for (int attempt = 0; attempt < 8 && !map_.base; ++attempt) {
      if (attempt > 0) {
        char tag[24];
        std::snprintf(tag, sizeof tag, "_%08x", static_cast<unsigned>(mix(seed + attempt)));
        path_ = file.folder + "." + file.name + "_" + std::to_string(file.pid) + tag + kSuffix;
      }
      if (os::createMapped(path_, fileBytes, map_)) break;
      if (!os::nameTaken(os::lastErrorCode())) break;
    }
    if (!map_.base) return error != 0 ? error : EEXIST;
  }
  // The header's blocks and the first records' first, so that storing into
  // them cannot fault on a full disk.
  const std::size_t first =
      fileBytes < kFirstReserve + kHeaderBytes ? fileBytes : kFirstReserve + kHeaderBytes;
  if (!os::reserveMapped(map_, 0, first)) {
    error = os::lastErrorCode();
    close(true);
    return error != 0 ? error : ENOSPC;
  }
  reserved_.store(first == fileBytes ? kAllReserved : first - kHeaderBytes,
                  std::memory_order_relaxed);
  ring_ = static_cast<unsigned char*>(map_.base) + kHeaderBytes;
  mask_ = ringBytes - 1;
  longest_ = journal::longestText(ringBytes);
  salt_ = mix(reinterpret_cast<std::uintptr_t>(this) ^ os::processId() << 20 ^
              static_cast<std::uint64_t>(os::now().seconds) * 1000003u ^
              static_cast<std::uint64_t>(os::now().micros)) |
          static_cast<std::uint64_t>(mix(os::threadId() ^ ringBytes)) << 32;
  Header& h = header(map_);
  h.version = kVersion;
  h.headerBytes = kHeaderBytes;
  h.ringBytes = ringBytes;
  h.pid = file.pid;
  h.limit = file.limit;
  const int start[6] = {file.start.year, file.start.month,  file.start.day,
                        file.start.hour, file.start.minute, file.start.second};
  for (int i = 0; i < 6; ++i) h.start[i] = start[i];
  h.nameLength = static_cast<std::uint32_t>(file.name.size());
  std::memcpy(h.name, file.name.data(), file.name.size());
  h.salt = salt_;
  const Owner self = thisProcess();
  h.ownerStart = self.start;
  h.ownerBoot = self.boot;
  h.ownerSpace = self.space;
  prefix_.setPid(file.pid);
  h.timeForm = prefix_.form();
  read_ = 0;
  lastStamp_ = 0;
  reported_ = 0;
  lossUpTo_ = 0;
  failure_ = 0;
  successor_ = nullptr;
  commit(file, 0, 0);
  // The magic last: a recovery that finds it finds the owner too (a
  // journal without it is left alone).
  std::uint64_t magic = 0;
  std::memcpy(&magic, kMagic, sizeof magic);
  __atomic_store_n(reinterpret_cast<std::uint64_t*>(h.magic), magic, __ATOMIC_RELEASE);
  owned_ = true;
  return 0;
}

void Journal::close(bool remove) {
  successor_ = nullptr;
  if (!map_.base && map_.handle == -1) return;
  if (!remove && owned_ && map_.base) header(map_).released.store(1, std::memory_order_release);
  owned_ = false;
  os::closeMapped(map_);
  ring_ = nullptr;
  if (remove && !path_.empty()) os::removeFile(path_);
  path_.clear();
}

void Journal::unlinkFile() {
  if (path_.empty()) return;
  os::removeFile(path_);
  path_.clear();  // keeps its storage: nothing is freed
}

bool Journal::fileGone() const {
  if (!map_.base || recovering_) return false;
  // With its descriptor open (Windows, or a kernel that cannot reserve
  // blocks without it): the descriptor tells; else its path.
  if (map_.handle != -1) return os::deletedWhileOpen(static_cast<os::FileHandle>(map_.handle));
  return !path_.empty() && os::fileGoneFrom(path_, map_.id);
}

void Journal::retireInto(Journal& next) {
  // The next journal goes on from this one's last line and file.
  next.lastStamp_ = lastStamp_;
  successor_ = &next;
  // Every claim and loss count is ordered before or after these: those
  // before stay here and are written from here, later ones find the seal
  // and go into `next` (published to the puts before this).
  Header& h = header(map_);
  h.cursor.fetch_or(kSealed, std::memory_order_acq_rel);
  h.lost.fetch_or(kSealed, std::memory_order_acq_rel);
  // No put reserves blocks here from now on (one under way finishes).
  reserved_.store(kAllReserved, std::memory_order_release);
}

void Journal::releaseRing() {
  // A put still holding this journal reads its header only, finds the seal
  // and goes on to the next one: the ring (every record in it written) and
  // its disk blocks go, the header's page stays. A put that was reserving
  // blocks as the journal was sealed is waited for; later ones find the
  // flag taken and reserve nothing.
  while (reserving_.exchange(true, std::memory_order_acquire)) os::yieldThread();
  os::shrinkMapped(map_, kHeaderBytes);
}

bool Journal::retired() const {
  return successor_ != nullptr && pending() == 0 && unreportedLosses() == 0;
}

void Journal::detach() {
  successor_ = nullptr;
  // The mapping goes; the file stays with the parent, which its header
  // names as its owner.
  owned_ = false;
  os::closeMapped(map_);
  ring_ = nullptr;
  path_.clear();
}

bool Journal::reserve(std::uint64_t end) {
  if (reserving_.exchange(true, std::memory_order_acquire)) return false;
  std::uint64_t limit = reserved_.load(std::memory_order_relaxed);
  bool ok = true;
  if (limit != kAllReserved && end > limit - limit / 4) {
    // Doubling, at most kLargestReserve at a time: a put that reserves pays
    // for mapping the pages in, and that cost stays bounded.
    std::uint64_t want = limit + (limit < kLargestReserve ? limit : kLargestReserve);
    if (want < end) want = (end + 65535) & ~std::uint64_t{65535};
    if (want > ringBytes_) want = ringBytes_;
    ok = os::reserveMapped(map_, kHeaderBytes + static_cast<std::size_t>(limit),
                           static_cast<std::size_t>(want - limit));
    if (ok) {
      limit = want == ringBytes_ ? kAllReserved : want;
      reserved_.store(limit, std::memory_order_release);
    }
    refused_.store(!ok, std::memory_order_relaxed);
  }
  reserving_.store(false, std::memory_order_release);
  return ok || end <= limit;
}

bool Journal::countLost(int error) {
  if (!map_.base) return true;
  Header& h = header(map_);
  // A compare-exchange, not an add: a count either precedes the seal, and
  // the writer sees it, or finds the seal and goes into the next journal.
  std::uint64_t lost = h.lost.load(std::memory_order_acquire);
  do {
    if (lost & kSealed) return false;
  } while (!h.lost.compare_exchange_weak(lost, lost + 1, std::memory_order_release,
                                         std::memory_order_acquire));
  if (error != 0) h.lossError.store(error, std::memory_order_relaxed);
  return true;
}

int Journal::put(std::uint64_t stamp, std::uint64_t tid, int level, const char* text,
                 std::size_t length, int error, bool& wake) {
  Header& h = *reinterpret_cast<Header*>(ring_ - kHeaderBytes);
  const std::uint64_t bytes = recordBytes(length);
  std::uint64_t at = h.cursor.load(std::memory_order_acquire);
  std::uint64_t pad = 0;
  std::uint64_t end = 0;
  std::uint64_t read = 0;
  for (;;) {
    // Sealed (the file was deleted): the trace's next journal takes it.
    // (Read with acquire: the trace's journal, loaded next, names the next
    // one, published before the seal.)
    if (at & kSealed) return kMoved;
    const std::uint64_t offset = at & mask_;
    pad = offset + bytes > ringBytes_ ? ringBytes_ - offset : 0;
    end = at + pad + bytes;
    read = h.readCache.load(std::memory_order_acquire);
    if (end - read > ringBytes_) {
      // Full by the copy: the writer's own position, once.
      read = h.read.load(std::memory_order_acquire);
      h.readCache.store(read, std::memory_order_release);
      if (end - read > ringBytes_) return countLost(error) ? kDropped : kMoved;
    }
    // Blocks are reserved ahead, by the writer or by the put that enters
    // the last quarter of them; only a disk that refused them stops the
    // claims at what is reserved.
    const std::uint64_t limit = reserved_.load(std::memory_order_acquire);
    if (limit != kAllReserved && end > limit - limit / 4) reserve(end);
    if (refused_.load(std::memory_order_relaxed) &&
        end > reserved_.load(std::memory_order_acquire)) {
      return countLost(error != 0 ? error : ENOSPC) ? kDropped : kMoved;
    }
    // Acquire: a claim after sealClaims() sees what was stored before it.
    if (h.cursor.compare_exchange_weak(at, end, std::memory_order_acquire,
                                       std::memory_order_acquire))
      break;
  }
  if (pad != 0) {
    Record* p = recordAt(at);
    p->length = static_cast<std::uint32_t>(pad);
    p->check = checkOf(at, kPad, p->length, 0, 0, 0);
    p->state.store(kPad, std::memory_order_release);
  }
  const std::uint64_t position = at + pad;
  Record* r = recordAt(position);
  r->length = static_cast<std::uint32_t>(length);
  r->level = level;
  r->stamp = stamp;
  r->tid = tid;
  r->check = checkOf(position, kLine, r->length, level, stamp, tid);
  std::memcpy(reinterpret_cast<unsigned char*>(r) + kRecordHeaderBytes, text, length);
  r->state.store(kLine, std::memory_order_release);
  // Each quarter of the ring claimed wakes the writer (a put of a quarter's
  // first bytes, not every put).
  const std::uint64_t quarter = ringBytes_ / 4;
  if (at / quarter != end / quarter) wake = true;
  return kPlaced;
}

void Journal::sealClaims() {
  if (!map_.base) return;
  // A read-modify-write: every claim is ordered before or after it.
  header(map_).cursor.fetch_add(0, std::memory_order_acq_rel);
}

std::uint64_t Journal::unreportedLosses() const {
  if (!map_.base) return 0;
  const std::uint64_t lost = header(map_).lost.load(std::memory_order_acquire) & ~kSealed;
  return lost > reported_ ? lost - reported_ : 0;
}

std::uint64_t Journal::pending() const {
  if (!map_.base) return 0;
  // The published read position: any thread may ask, the writer's own
  // copy is under the write lock.
  const Header& h = header(map_);
  return (h.cursor.load(std::memory_order_acquire) & ~kSealed) -
         h.read.load(std::memory_order_acquire);
}

std::size_t Journal::lossText(char* out, std::size_t size, std::uint64_t lost, int error) {
  // Put together by hand: the crash handler and a signal handler's direct
  // write may write it, so no formatting function of the C library (locale)
  // is called. The system's text is only looked up for a write error.
  char reason[256];
  if (error > 0) os::errorTextInto(error, reason, sizeof reason);
  const char* why = error > 0          ? reason
                    : error == kCutOff ? "cut off in their put when the process ended"
                                       : "journal full";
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
  append(why, std::strlen(why));
  append(")", 1);
  if (size > 0) out[n] = '\0';
  return n;
}

void Journal::commit(const TraceFile& file, std::uint64_t direct, std::uint64_t directLost) {
  if (successor_) {
    // Retired: its file is gone, the one that took its place tells
    // recovery what the trace file holds (a loss line of this journal
    // counts as written or cut away, not as reported there).
    if (lastStamp_ > successor_->lastStamp_) successor_->lastStamp_ = lastStamp_;
    successor_->commit(file, direct, 0);
    return;
  }
  if (!map_.base) return;  // closed at exit: lines are written at once
  Header& h = header(map_);
  const std::uint32_t next = 1 - (h.commitIndex.load(std::memory_order_relaxed) & 1);
  Commit& c = h.commits[next];
  c.sequence = file.sequence;
  c.size = file.size;
  c.direct = direct;
  c.directLost = directLost;
  c.read = read_;
  c.lastStamp = lastStamp_;
  c.reported = reported_;
  h.commitIndex.store(next, std::memory_order_release);
}

int Journal::writeBatch(TraceFile& file, const char* data, std::size_t size, std::uint64_t read,
                        std::uint64_t stamp) {
  if (size > 0) {
    if (file.handle == os::kNoFile) {
      const int opened = file.openNext();
      if (opened != 0) return opened;
      commit(file, 0, 0);
    }
    const int error = file.append(data, size);
    if (error != 0) {
      failure_ = error;
      return error;  // the lines stay in the ring
    }
  }
  if (read == read_) return 0;
  const std::uint64_t from = read_;
  read_ = read;
  lastStamp_ = stamp;
  commit(file, 0, 0);
  if (recovering_) return 0;
  release(from, read);
  return 0;
}

void Journal::release(std::uint64_t from, std::uint64_t to) {
  // The records written are made free: their ready words go back to 0
  // before the puts may claim their bytes again.
  for (std::uint64_t p = from; p < to;) {
    std::uint64_t bytes = 16;
    if (!readyAt(p, to, bytes)) bytes = 16;
    recordAt(p)->state.store(0, std::memory_order_relaxed);
    p += bytes;
  }
  header(map_).read.store(to, std::memory_order_release);
}

int Journal::lossReason() {
  // The reason a put saw, else a write that failed since the last report
  // (the journal filled because the file could not be written), else none.
  Header& h = header(map_);
  const int seen = h.lossError.exchange(0, std::memory_order_relaxed);
  return seen != 0 ? seen : failure_;
}

int Journal::writeLoss(TraceFile& file, std::uint64_t count, int error) {
  char text[320];
  const std::size_t textLength = lossText(text, sizeof text, count, error);
  char line[400];
  char* at = prefix_.write(line, lastStamp_, 0, 0);
  std::memcpy(at, text, textLength);
  at[textLength] = '\n';
  const std::size_t length = static_cast<std::size_t>(at + textLength + 1 - line);
  file.rotateFor(length);
  if (file.handle == os::kNoFile) {
    const int opened = file.openNext();
    if (opened != 0) return opened;
  }
  const bool counted = error != kCutOff;
  if (counted) reported_ += count;
  commit(file, length, counted ? count : 0);
  const int failed = file.append(line, length);
  if (failed != 0 && counted) reported_ -= count;
  if (failed == 0 && counted) failure_ = 0;
  if (failed != 0) failure_ = failed;
  commit(file, 0, 0);
  return failed;
}

int Journal::drain(TraceFile& file, char* buffer, std::size_t bufferBytes, bool final,
                   std::uint64_t* written) {
  if (written) *written = 0;
  if (!map_.base) return 0;
  Header& h = header(map_);
  // A file deleted (or its folder removed) while open: the next one starts.
  if (file.handle != os::kNoFile && os::fileUnlinked(file.handle)) {
    file.close();
    commit(file, 0, 0);
  }
  // Losses counted before the end is read lie before it.
  const std::uint64_t lost = h.lost.load(std::memory_order_acquire) & ~kSealed;
  std::uint64_t end = h.cursor.load(std::memory_order_acquire) & ~kSealed;
  if (end < read_ || end - read_ > ringBytes_ || (end & 15) != 0)
    end = read_ + ringBytes_;  // damaged
  // Blocks for the claims ahead, off the puts' path.
  if (!recovering_) {
    const std::uint64_t limit = reserved_.load(std::memory_order_acquire);
    if (limit != kAllReserved && end > limit / 2) reserve(end + limit / 2);
  }
  std::uint64_t at = read_;
  std::uint64_t stamp = lastStamp_;
  std::size_t used = 0;
  std::uint64_t total = 0;
  int error = 0;
  while (at < end) {
    std::uint64_t bytes = 0;
    const Record* r = readyAt(at, end, bytes);
    if (!r) {
      // Not ready: a put under way. In a recovery its process is gone, and
      // at exit once the other threads are: the record was cut off, and the
      // next whole one is found by its check.
      if (!recovering_ && !cutOff_) break;
      ++torn_;
      at += 16;
      while (at < end && !readyAt(at, end, bytes)) at += 16;
      continue;
    }
    if (r->state.load(std::memory_order_relaxed) == kPad) {
      at += bytes;
      continue;
    }
    if (lossUpTo_ > reported_ && used == 0) {
      // The losses of an earlier pass come before this pass's lines.
      lastStamp_ = stamp;
      if ((error = writeLoss(file, lossUpTo_ - reported_, lossReason())) != 0) break;
    }
    const std::size_t length = r->length;
    const std::size_t lineLength = prefix_.length(r->tid, r->level) + length + 1;
    const bool rotate = file.full(used, lineLength);
    if (rotate || used + lineLength > bufferBytes) {
      if ((error = writeBatch(file, buffer, used, at, stamp)) != 0) break;
      used = 0;
      if (rotate) file.rotateFor(lineLength);
      // A buffer smaller than kBufferBytes (a signal handler's, on its
      // stack) stops before a line it cannot hold.
      if (lineLength > bufferBytes) break;
    }
    // Stamps never go backwards in the file.
    if (r->stamp > stamp) stamp = r->stamp;
    char* out = prefix_.write(buffer + used, stamp, r->tid, r->level);
    std::memcpy(out, reinterpret_cast<const unsigned char*>(r) + kRecordHeaderBytes, length);
    out[length] = '\n';
    used += lineLength;
    total += lineLength;
    at += bytes;
  }
  if (error == 0) error = writeBatch(file, buffer, used, at, stamp);
  if (error == 0 && at == end) {
    // The drops counted before `end` was read lie before every line claimed
    // after it. Their count is written with the next line, or now when the
    // pass is final, so that one gap gets one line.
    lossUpTo_ = lost;
    if (final || recovering_) {
      if (lost > reported_) error = writeLoss(file, lost - reported_, lossReason());
      if (error == 0 && torn_ > 0 && (error = writeLoss(file, torn_, kCutOff)) == 0) torn_ = 0;
    }
  }
  if (written) *written = total;
  return error;
}

int Journal::writeDirect(TraceFile& file, const char* head, std::size_t headLength,
                         const char* text, std::size_t textLength, std::uint64_t stamp) {
  const std::size_t length = headLength + (text ? textLength + 1 : 0);
  file.rotateFor(length);
  if (file.handle == os::kNoFile) {
    const int opened = file.openNext();
    if (opened != 0) return opened;
  }
  if (stamp > lastStamp_) lastStamp_ = stamp;
  commit(file, length, 0);
  // Three writes under one commit: a torn end is cut back as one line.
  int error = os::writeAllCode(file.handle, head, headLength);
  if (error == 0 && text) error = os::writeAllCode(file.handle, text, textLength);
  if (error == 0 && text) error = os::writeAllCode(file.handle, "\n", 1);
  if (error != 0) {
    os::truncateFile(file.handle, file.size);
    file.lastError = error;
  } else {
    file.size += length;
    file.lastError = 0;
  }
  commit(file, 0, 0);
  return error;
}

void Journal::resume(TraceFile& file) {
  if (!map_.base) return;
  Header& h = header(map_);
  file.close();
  const Commit c = h.commits[h.commitIndex.load(std::memory_order_acquire) & 1];
  const std::uint64_t cursor = h.cursor.load(std::memory_order_acquire) & ~kSealed;
  if (c.read > cursor || cursor - c.read > ringBytes_ || ((c.read | cursor) & 15) != 0 ||
      c.sequence > 0x7fffffff) {
    // A commit that does not fit the ring: nothing in it is trusted.
    read_ = cursor & ~std::uint64_t{15};
    file.sequence = 0;
    commit(file, 0, 0);
    if (!recovering_) h.read.store(read_, std::memory_order_release);
    return;
  }
  read_ = c.read;
  lastStamp_ = c.lastStamp;
  reported_ = c.reported;
  file.sequence = static_cast<std::uint32_t>(c.sequence);
  if (file.sequence != 0) {
    // Only into our own regular file: anything else of that name (planted,
    // a link, a FIFO) is left as it is and the lines go into the next file.
    os::FileHandle opened = os::kNoFile;
    const os::OwnFileResult found =
        os::openOwnFile(file.folder, traceFileName(file.name, file.start, file.pid, file.sequence),
                        true, os::traceFileMode(), opened);
    if (os::notOurs(found))
      reportPassedBy(file.pathOf(file.sequence), found, os::traceFileMode(),
                     "; its lines go into the next file");
    if (opened != os::kNoFile) {
      file.handle = opened;
      file.id = os::fileIdentity(opened);
      std::uint64_t committed = c.size;
      std::int64_t size = os::fileSize(opened);
      std::uint64_t actual = size < 0 ? 0 : static_cast<std::uint64_t>(size);
      if (c.direct != 0) {
        // A line written directly: whole, or cut away (and its losses then
        // are not reported yet).
        if (actual >= committed + c.direct) {
          committed += c.direct;
        } else {
          reported_ -= c.directLost < reported_ ? c.directLost : reported_;
          if (actual > committed && os::truncateFile(opened, committed)) actual = committed;
        }
      }
      if (actual > committed) {
        // Beyond the committed size: the records of a batch written before
        // its commit, perhaps the last one torn. The records are measured
        // as the writer built them; what is not a whole record goes.
        const std::uint64_t extra = actual - committed;
        std::uint64_t whole = 0;
        std::uint64_t at = read_;
        while (at < cursor) {
          std::uint64_t bytes = 0;
          const Record* r = readyAt(at, cursor, bytes);
          if (!r) break;
          if (r->state.load(std::memory_order_relaxed) == kLine) {
            const std::uint64_t lineLength = prefix_.length(r->tid, r->level) + r->length + 1;
            if (whole + lineLength > extra) break;
            whole += lineLength;
            if (r->stamp > lastStamp_) lastStamp_ = r->stamp;
          }
          at += bytes;
        }
        if (committed + whole != actual) os::truncateFile(opened, committed + whole);
        actual = committed + whole;
        read_ = at;
      }
      file.size = actual;
    }
  }
  commit(file, 0, 0);
  // A live journal whose writer was ended between its commit and publishing
  // the read position: the records up to the commit are made free and the
  // published position moves there, or pending() would count lines the file
  // already holds (and the journal would stay at exit).
  const std::uint64_t published = h.read.load(std::memory_order_relaxed);
  if (!recovering_ && published < read_ && read_ - published <= ringBytes_)
    release(published, read_);
}

bool Journal::adopt() {
  if (!map_.base || map_.size < kHeaderBytes + kSmallestRing) return false;
  const Header& h = header(map_);
  if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0 ||
      (h.version != kVersion && h.version != kLockedVersion) || h.headerBytes != kHeaderBytes ||
      h.ringBytes < kSmallestRing || h.ringBytes > kLargestRing ||
      (h.ringBytes & (h.ringBytes - 1)) != 0 || map_.size < kHeaderBytes + h.ringBytes ||
      h.nameLength == 0 || h.nameLength > 64 || h.pid == 0 || h.pid > 0xffffffffu ||
      h.limit > (std::uint64_t{1} << 42))
    return false;
  char name[68];
  std::memcpy(name, h.name, h.nameLength);
  name[h.nameLength] = 0;
  if (std::strlen(name) != h.nameLength || !validTraceName(name)) return false;
  const int low[6] = {1970, 1, 1, 0, 0, 0};
  const int high[6] = {9999, 12, 31, 23, 59, 60};
  for (int i = 0; i < 6; ++i)
    if (h.start[i] < low[i] || h.start[i] > high[i]) return false;
  ringBytes_ = static_cast<std::size_t>(h.ringBytes);
  ring_ = static_cast<unsigned char*>(map_.base) + kHeaderBytes;
  mask_ = ringBytes_ - 1;
  longest_ = journal::longestText(ringBytes_);
  salt_ = h.salt;
  prefix_.setPid(h.pid);
  // Its lines in the form its owner wrote (the sizes recovery skips by
  // follow from it).
  prefix_.setForm(h.timeForm);
  reserved_.store(kAllReserved, std::memory_order_relaxed);
  return true;
}

int Journal::recover(const std::string& folder) {
  // The magic first: a header that has it has its owner.
  if (map_.base) (void)__atomic_load_n(static_cast<std::uint64_t*>(map_.base), __ATOMIC_ACQUIRE);
  if (!adopt() || ownerRuns(header(map_))) {
    close(false);  // not ours to judge, or its owner writes it: left alone
    return -1;
  }
  const Header& h = header(map_);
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
  recovering_ = true;
  resume(file);
  std::vector<char> buffer(kBufferBytes);
  const int error = drain(file, buffer.data(), buffer.size(), true);
  file.close();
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
    // Locked while another recovery has it; its header says whether its
    // owner still writes it.
    os::OwnFileResult found = os::OwnFileResult::failed;
    if (!os::openMappedForRecovery(base, name, dead.map_, &found)) {
      if (os::notOurs(found)) reportPassedBy(base + name, found, 0600, "");
      continue;
    }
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
