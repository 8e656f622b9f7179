// Journal.cpp - a trace's pending lines in a ring in a shared file mapping:
// creating the journal, reserving its disk blocks, and its end (closed,
// detached in a forked child, or retired for the journal that took its
// place). The put side, the writer and recovery have rooms of their own
// (JournalPut.cpp, JournalDrain.cpp, JournalRecovery.cpp).
#include "store/Journal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "store/JournalInternal.h"

namespace plwrt {

using namespace journal;

namespace {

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
// The most a reservation adds at once (a multiple of 64 KiB).
constexpr std::uint64_t kLargestReserve = 512 * 1024;

// The salt of a new journal's check words: differs between the journals of
// a process and between processes.
std::uint64_t newSalt(const Journal* journal, std::size_t ringBytes) {
  return mix(reinterpret_cast<std::uintptr_t>(journal) ^ os::processId() << 20 ^
             static_cast<std::uint64_t>(os::now().seconds) * 1000003u ^
             static_cast<std::uint64_t>(os::now().micros)) |
         static_cast<std::uint64_t>(mix(os::threadId() ^ ringBytes)) << 32;
}

// A new journal's header for `file`, but for its commits and its magic.
void fillHeader(Header& h, const TraceFile& file, std::size_t ringBytes, std::uint64_t salt) {
  h.version = kVersion;
  h.headerBytes = kHeaderBytes;
  h.ringBytes = ringBytes;
  h.pid = file.pid;
  h.limit = file.limit;
  h.rotateTime = file.rotateTime.word();
  const int start[6] = {file.start.year, file.start.month,  file.start.day,
                        file.start.hour, file.start.minute, file.start.second};
  for (int i = 0; i < 6; ++i) h.start[i] = start[i];
  h.nameLength = static_cast<std::uint32_t>(file.name.size());
  std::memcpy(h.name, file.name.data(), file.name.size());
  h.salt = salt;
  const Owner self = thisProcess();
  h.ownerStart = self.start;
  h.ownerBoot = self.boot;
  h.ownerSpace = self.space;
}

}  // namespace

Owner journal::thisProcess() {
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

int Journal::create(const TraceFile& file, std::size_t ringBytes, std::uint32_t recorderLines) {
  ringBytes_ = ringBytes;
  successor_ = nullptr;
  reserving_.store(false, std::memory_order_relaxed);
  refused_.store(false, std::memory_order_relaxed);
  if (recorderLines > kMostRecorderLines) recorderLines = kMostRecorderLines;
  const std::size_t recorderBytes = std::size_t{recorderLines} * kSlotBytes;
  const std::size_t fileBytes = kHeaderBytes + ringBytes + recorderBytes;
  int error = mapNew(file, fileBytes);
  if (error != 0) return error;
  // The recorder's blocks all at once: its slots are stored into from the
  // first recorded line on, in any order.
  if (recorderBytes != 0 && !os::reserveMapped(map_, kHeaderBytes + ringBytes, recorderBytes)) {
    error = os::lastErrorCode();
    close(OnClose::removeFile);
    return error != 0 ? error : ENOSPC;
  }
  // The header's blocks and the first records' first, so that storing into
  // them cannot fault on a full disk.
  const std::size_t ringEnd = kHeaderBytes + ringBytes;
  const std::size_t first =
      ringEnd < kFirstReserve + kHeaderBytes ? ringEnd : kFirstReserve + kHeaderBytes;
  if (!os::reserveMapped(map_, 0, first)) {
    error = os::lastErrorCode();
    close(OnClose::removeFile);
    return error != 0 ? error : ENOSPC;
  }
  reserved_.store(first == ringEnd ? kAllReserved : first - kHeaderBytes,
                  std::memory_order_relaxed);
  ring_ = static_cast<unsigned char*>(map_.base) + kHeaderBytes;
  mask_ = ringBytes - 1;
  longest_ = journal::longestText(ringBytes);
  salt_ = newSalt(this, ringBytes);
  Header& h = header(map_);
  fillHeader(h, file, ringBytes, salt_);
  slotCount_ = recorderLines;
  slots_ = recorderLines != 0 ? ring_ + ringBytes : nullptr;
  h.recorderSlots = recorderLines;
  h.recorderSlotBytes = recorderLines != 0 ? static_cast<std::uint32_t>(kSlotBytes) : 0;
  h.recorderAt = recorderLines != 0 ? ringEnd : 0;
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

int Journal::mapNew(const TraceFile& file, std::size_t fileBytes) {
  path_ = file.folder + fileName(file.name, file.pid);
  if (os::createMapped(path_, fileBytes, map_)) return 0;
  const int error = os::lastErrorCode();
  // A journal left by an earlier process with this id: recovered first.
  Journal stale;
  if (os::openMappedForRecovery(file.folder, fileName(file.name, file.pid), stale.map_)) {
    stale.path_ = path_;
    stale.recover(file.folder);
  }
  // Still taken (by something that is no dead journal of ours): a fallback
  // name, which recovery finds by its suffix.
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
  return 0;
}

void Journal::close(OnClose onClose) {
  const bool remove = onClose == OnClose::removeFile;
  successor_ = nullptr;
  if (!map_.base && map_.handle == -1) return;
  if (!remove && owned_ && map_.base) header(map_).released.store(1, std::memory_order_release);
  owned_ = false;
  os::closeMapped(map_);
  ring_ = nullptr;
  slots_ = nullptr;
  slotCount_ = 0;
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
  next.followOn(*this);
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
  // and goes on to the next one: the ring (every record in it written), the
  // recorder's slots and their disk blocks go, the header's page stays; a
  // recorded line of a put that took its slot before the seal lands in the
  // zero pages left in their place. A put that was reserving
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
  slots_ = nullptr;
  slotCount_ = 0;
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

}  // namespace plwrt
