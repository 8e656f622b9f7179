// JournalRecovery.cpp - taking up a journal from its last commit record
// (after a writer that died in mid-write), and recovering the journals of
// dead processes: their lines go into the files they were meant for, once.
#include "store/Journal.h"

#include <cstring>
#include <vector>

#include "env/Reporter.h"
#include "format/Names.h"

#include "store/JournalInternal.h"

namespace plwrt {

using namespace journal;

namespace {

// The committed trace file is opened again to append to it.
constexpr bool kForAppend = true;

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

}  // namespace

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
  if (file.sequence != 0) reopenCommitted(file, c, cursor);
  commit(file, 0, 0);
  // A live journal whose writer was ended between its commit and publishing
  // the read position: the records up to the commit are made free and the
  // published position moves there, or pending() would count lines the file
  // already holds (and the journal would stay at exit).
  const std::uint64_t published = h.read.load(std::memory_order_relaxed);
  if (!recovering_ && published < read_ && read_ - published <= ringBytes_)
    release(published, read_);
}

void Journal::reopenCommitted(TraceFile& file, const Commit& c, std::uint64_t cursor) {
  // Only into our own regular file: anything else of that name (planted, a
  // link, a FIFO) is left as it is and the lines go into the next file.
  os::FileHandle opened = os::kNoFile;
  const os::OwnFileResult found =
      os::openOwnFile(file.folder, traceFileName(file.name, file.start, file.pid, file.sequence),
                      kForAppend, os::traceFileMode(), opened);
  if (os::notOurs(found))
    reportPassedBy(file.pathOf(file.sequence), found, os::traceFileMode(),
                   "; its lines go into the next file");
  if (opened == os::kNoFile) return;
  file.handle = opened;
  file.id = os::fileIdentity(opened);
  file.size = cutBack(opened, c, cursor);
}

std::uint64_t Journal::cutBack(os::FileHandle opened, const Commit& c, std::uint64_t cursor) {
  std::uint64_t committed = c.size;
  const std::int64_t size = os::fileSize(opened);
  std::uint64_t actual = size < 0 ? 0 : static_cast<std::uint64_t>(size);
  if (c.direct != 0) {
    // A line written directly: whole, or cut away (and its losses then are
    // not reported yet).
    if (actual >= committed + c.direct) {
      committed += c.direct;
    } else {
      reported_ -= c.directLost < reported_ ? c.directLost : reported_;
      if (actual > committed && os::truncateFile(opened, committed)) actual = committed;
    }
  }
  if (actual <= committed) return actual;
  // Beyond the committed size: the records of a batch written before its
  // commit, perhaps the last one torn; what is not a whole record goes.
  const std::uint64_t whole = passWritten(actual - committed, cursor);
  if (committed + whole != actual) os::truncateFile(opened, committed + whole);
  return committed + whole;
}

std::uint64_t Journal::passWritten(std::uint64_t extra, std::uint64_t cursor) {
  // The records are measured as the writer built them.
  std::uint64_t whole = 0;
  std::uint64_t at = read_;
  while (at < cursor) {
    std::uint64_t bytes = 0;
    // A claim the writer passed by wrote no line: the lines after it may be
    // in the file.
    if ((bytes = passedBy(at, cursor)) != 0) {
      at += bytes;
      continue;
    }
    const Record* r = readyAt(at, cursor, bytes);
    if (!r) break;
    const std::uint32_t state = r->state.load(std::memory_order_relaxed);
    if (state == kLine || state == kRecorded) {
      const std::uint64_t lineLength = lineBytes(*r);
      if (whole + lineLength > extra) break;
      whole += lineLength;
      if (state == kLine && r->stamp > lastStamp_) lastStamp_ = r->stamp;
    }
    at += bytes;
  }
  read_ = at;
  return whole;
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
  // Its recorder, when its fields fit the file; else none (the lines of the
  // ring are recovered all the same).
  slotCount_ = 0;
  slots_ = nullptr;
  if (h.recorderSlots != 0 && h.recorderSlots <= kMostRecorderLines &&
      h.recorderSlotBytes == kSlotBytes && h.recorderAt == kHeaderBytes + h.ringBytes &&
      map_.size >= h.recorderAt + std::uint64_t{h.recorderSlots} * kSlotBytes) {
    slotCount_ = h.recorderSlots;
    slots_ = static_cast<unsigned char*>(map_.base) + h.recorderAt;
  }
  return true;
}

int Journal::recover(const std::string& folder) {
  // The magic first: a header that has it has its owner.
  if (map_.base) (void)__atomic_load_n(static_cast<std::uint64_t*>(map_.base), __ATOMIC_ACQUIRE);
  if (!adopt() || ownerRuns(header(map_))) {
    close(OnClose::keepFile);  // not ours to judge, or its owner writes it: left alone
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
  // A damaged word rotates by size alone: the lines are what counts.
  if (!TimeRule::fromWord(h.rotateTime, file.rotateTime)) file.rotateTime = TimeRule();
  recovering_ = true;
  resume(file);
  std::vector<char> buffer(kBufferBytes);
  int error = drain(file, buffer.data(), buffer.size(), Pass::final);
  // The recorder's lines not yet dumped follow the recovered ones.
  if (error == 0) error = dumpRecorder(file, buffer.data(), buffer.size());
  file.close();
  close(error == 0 ? OnClose::removeFile : OnClose::keepFile);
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
