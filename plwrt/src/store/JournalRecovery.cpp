// JournalRecovery.cpp - taking up a journal from its last commit record
// (after a writer that died in mid-write), and recovering the journals of
// dead processes: their lines go into the files they were meant for, once.
#include "store/Journal.h"

#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "env/Reporter.h"
#include "format/Names.h"

#include "store/JournalInternal.h"
#include "store/StampOrder.h"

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

// Whether the process that wrote the journal of `h` may still run. A real
// version 2 journal (its owner fields zeros) was locked by its owner while
// it lived: the caller, which holds that lock now, takes it once no process
// has its id. Otherwise the owner runs when a process of its id runs, in
// the same boot and pid namespace, with the same start; a process of its id
// that started at another time took over the id of one that ended. What
// cannot be told (another pid namespace, a start that cannot be read or
// that the header does not name) is unjudged, and left alone but for a
// recovery told to take such journals: one recovered while its owner
// writes would be written twice.
enum class Verdict { gone, runs, ownProcess, unjudged };
Verdict judgeOwner(const Header& h, const char*& why) {
  why = nullptr;
  const bool ownerFields = h.ownerStart != 0 || h.ownerBoot != 0 || h.ownerSpace != 0 ||
                           h.released.load(std::memory_order_relaxed) != 0 || h.rotateTime != 0 ||
                           h.retired.load(std::memory_order_relaxed) != 0;
  if (h.version == kLockedVersion && !ownerFields) {
    if (os::processStart(h.pid) == 0) return Verdict::gone;
    why = "of the earlier format, and a process of its id runs";
    return Verdict::unjudged;
  }
  // Version 3, or a version word damaged in a journal that names its owner.
  if (h.released.load(std::memory_order_acquire) != 0) return Verdict::gone;
  const Owner self = thisProcess();
  if (h.ownerBoot != self.boot) return Verdict::gone;  // written before a reboot
  if (h.ownerSpace != self.space) {
    why = "of another pid namespace";
    return Verdict::unjudged;
  }
  if (h.pid == os::processId())
    return h.ownerStart == self.start || self.start == 0 ? Verdict::ownProcess : Verdict::gone;
  const std::uint64_t start = os::processStart(h.pid);
  if (start == 0) return Verdict::gone;
  if (start == os::kUnknownStart) {
    why = "its owner's start cannot be read";
    return Verdict::unjudged;
  }
  if (h.ownerStart == os::kUnknownStart || h.ownerStart == 0) {
    why = "its header names no start of its owner, and a process of its id runs";
    return Verdict::unjudged;
  }
  return start == h.ownerStart ? Verdict::runs : Verdict::gone;
}

// True the first time for `what` (a kind of line and its folder) in this
// process, or always.
bool firstTime(const std::string& what, bool always) {
  if (always) return true;
  static std::mutex lock;
  // Never destroyed: a recovery may run while the process ends.
  static std::set<std::string>* told = new std::set<std::string>();
  // A forked child may find the lock held by a thread of its parent: it
  // tells nothing then.
  std::unique_lock<std::mutex> held(lock, std::try_to_lock);
  return held.owns_lock() && told->insert(what).second;
}

// The journals a folder's recovery leaves, told in one line per folder and
// process: those whose owner cannot be judged or whose header cannot be
// read (and with RecoverOptions::sayLive those of running processes too).
class LeftJournals {
 public:
  void add(const std::string& name, const char* why) {
    ++count_;
    if (count_ <= kNamed) named_ += (named_.empty() ? "" : ", ") + name + " (" + why + ")";
  }
  void tell(const std::string& folder, bool always) {
    if (count_ == 0 || !firstTime("left: " + folder, always)) return;
    std::string line = "recovery leaves " + std::to_string(count_) + " journal" +
                       (count_ == 1 ? "" : "s") + " in " + folder + ": " + named_;
    if (count_ > kNamed) line += ", and " + std::to_string(count_ - kNamed) + " more";
    reportLine(line +
               "; plwrt-tail --recover --take-unjudged takes those whose owner cannot be "
               "judged once it is known to be gone");
  }

 private:
  static constexpr std::size_t kNamed = 4;
  std::size_t count_ = 0;
  std::string named_;
};

}  // namespace

void Journal::resume(TraceFile& file) {
  if (!map_.base) return;
  Header& h = header(map_);
  file.close();
  const std::uint32_t current = h.commitIndex.load(std::memory_order_acquire) & 1;
  const std::uint64_t cursor = h.cursor.load(std::memory_order_acquire) & ~kSealed;
  const auto sound = [&](const Commit& c) {
    return (c.read & 15) == 0 && c.sequence <= 0x7fffffff;
  };
  const auto fits = [&](const Commit& c) {
    return sound(c) && c.read <= cursor && cursor - c.read <= ringBytes_;
  };
  const Commit& now = h.commits[current];
  const Commit& before = h.commits[1 - current];
  const bool agree =
      sound(now) && sound(before) &&
      (now.read > before.read ? now.read - before.read : before.read - now.read) <= ringBytes_;
  // The current commit when it fits the claim cursor; the one before it
  // when only that one does and the two disagree (the current one is
  // damaged: the file's bytes beyond the older one are compared with the
  // records, so nothing is written twice); else the current one, when
  // sound, the cursor taken as damaged.
  const Commit* chosen = fits(now)                ? &now
                         : fits(before) && !agree ? &before
                         : sound(now)             ? &now
                         : sound(before)          ? &before
                                                  : nullptr;
  if (!chosen) {
    // No commit to go by: the records are read by their checks from the
    // oldest position the ring can hold (those written were freed).
    read_ = (cursor >= ringBytes_ ? cursor - ringBytes_ : 0) & ~std::uint64_t{15};
    file.sequence = 0;
    commit(file, 0, 0);
    if (!recovering_) h.read.store(read_, std::memory_order_release);
    return;
  }
  const Commit c = *chosen;
  read_ = c.read;
  lastStamp_ = c.lastStamp;
  reported_ = c.reported;
  file.sequence = static_cast<std::uint32_t>(c.sequence);
  if (file.sequence != 0) reopenCommitted(file, c, recovering_ ? read_ + ringBytes_ : claimedEnd());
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
  // commit, perhaps the last one torn. Only a tail that is the start of the
  // next record's line is cut away; bytes this journal does not hold (the
  // file written on by another journal after this one's last commit) stay.
  bool torn = false;
  const std::uint64_t whole = passWritten(opened, committed, actual - committed, cursor, torn);
  if (!torn) return actual;
  os::truncateFile(opened, committed + whole);
  return committed + whole;
}

std::uint32_t Journal::freedAt(std::uint64_t position, std::uint64_t end,
                               std::uint64_t& bytes) const {
  // Freed records keep every field but their state word.
  const Record* r = recordAt(position);
  const std::uint64_t offset = position & mask_;
  if (r->state.load(std::memory_order_relaxed) != kNotReady) return kNotReady;
  bytes = r->length;
  if (bytes >= 16 && offset + bytes == ringBytes_ && position + bytes <= end &&
      r->check == checkOf(position, kPad, r->length, 0, 0, 0))
    return kPad;
  if (ringBytes_ - offset < kRecordHeaderBytes) return kNotReady;
  bytes = recordBytes(r->length);
  if (offset + bytes > ringBytes_ || position + bytes > end) return kNotReady;
  for (const std::uint32_t state : {kLine, kRecorded, kVoid})
    if (r->length <= (state == kVoid ? ringBytes_ : longest_) &&
        r->check == checkOf(position, state, r->length, r->level, r->stamp, r->tid))
      return state;
  return kNotReady;
}

bool Journal::fileHolds(os::FileHandle file, std::uint64_t offset, const Record& r,
                        std::uint64_t stamp, std::uint64_t bytes) {
  // Compared piece by piece in buffers on the stack: a crash handler's
  // resume allocates nothing.
  char head[192];
  const std::size_t headLength =
      static_cast<std::size_t>(prefix_.write(head, stamp, r.tid, r.level) - head);
  const char* text = reinterpret_cast<const char*>(&r) + kRecordHeaderBytes;
  char got[512];
  std::uint64_t done = 0;
  while (done < bytes) {
    std::size_t step =
        bytes - done < sizeof got ? static_cast<std::size_t>(bytes - done) : sizeof got;
    if (os::readAt(file, offset + done, got, step) != static_cast<std::int64_t>(step)) return false;
    for (std::size_t i = 0; i < step; ++i, ++done) {
      const char want = done < headLength              ? head[done]
                        : done < headLength + r.length ? text[done - headLength]
                                                       : '\n';
      if (got[i] != want) return false;
    }
  }
  return true;
}

std::uint64_t Journal::passWritten(os::FileHandle file, std::uint64_t committed,
                                   std::uint64_t extra, std::uint64_t cursor, bool& torn) {
  // The records are built as the writer built them and compared with the
  // file's bytes.
  std::uint64_t whole = 0;
  std::uint64_t at = read_;
  std::uint64_t stamp = lastStamp_;
  torn = false;
  while (at < cursor && whole < extra) {
    std::uint64_t bytes = 0;
    // A claim the writer passed by wrote no line: the lines after it may be
    // in the file.
    if ((bytes = passedBy(at, cursor)) != 0) {
      at += bytes;
      continue;
    }
    const Record* r = readyAt(at, cursor, bytes);
    std::uint32_t state = r ? r->state.load(std::memory_order_relaxed) : freedAt(at, cursor, bytes);
    if (!r && state != kNotReady) r = recordAt(at);
    if (!r) break;
    if (state == kLine || state == kRecorded) {
      const std::uint64_t lineLength = lineBytes(*r);
      // As the writer stamped it: a recorder's line keeps its own stamp.
      std::uint64_t back = 0;
      const std::uint64_t lineStamp =
          state == kRecorded ? r->stamp : stampAfter(stamp, r->stamp, back);
      // A step of the clock back gets a line of its own, committed before.
      if (back != 0) break;
      const std::uint64_t held = extra - whole < lineLength ? extra - whole : lineLength;
      if (!fileHolds(file, committed + whole, *r, lineStamp, held)) break;
      if (held < lineLength) {
        torn = true;  // the start of this record's line: cut away
        break;
      }
      whole += lineLength;
      if (state == kLine) stamp = lineStamp;
    }
    at += bytes;
  }
  // Bytes after the lines passed that are not the start of the next one
  // are not this journal's: they stay.
  read_ = at;
  lastStamp_ = stamp;
  return whole;
}

bool Journal::adopt() {
  if (!map_.base || map_.size < kHeaderBytes + kSmallestRing) return false;
  const Header& h = header(map_);
  const auto isRing = [](std::uint64_t bytes) {
    return bytes >= kSmallestRing && bytes <= kLargestRing && (bytes & (bytes - 1)) == 0;
  };
  // A journal is made at its full size: its header, the ring, then the
  // recorder's slots. The header's ring size where the file's size or the
  // recorder's offset agrees with it; else the file's size tells it, or the
  // recorder's offset.
  const bool recorderSound = h.recorderSlots != 0 && h.recorderSlots <= kMostRecorderLines &&
                             h.recorderSlotBytes == kSlotBytes;
  const std::uint64_t recorderBytes =
      recorderSound ? std::uint64_t{h.recorderSlots} * kSlotBytes : 0;
  const std::uint64_t bySize =
      map_.size >= kHeaderBytes + recorderBytes ? map_.size - kHeaderBytes - recorderBytes : 0;
  std::uint64_t ring = 0;
  if (isRing(h.ringBytes) && (bySize == h.ringBytes || h.recorderAt == kHeaderBytes + h.ringBytes))
    ring = h.ringBytes;
  else if (isRing(bySize))
    ring = bySize;
  else if (h.recorderAt > kHeaderBytes && isRing(h.recorderAt - kHeaderBytes))
    ring = h.recorderAt - kHeaderBytes;
  if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0 ||
      (h.version != kVersion && h.version != kLockedVersion) || h.headerBytes != kHeaderBytes ||
      !isRing(ring) || map_.size < kHeaderBytes + ring || h.nameLength == 0 || h.nameLength > 64 ||
      h.pid == 0 || h.pid > 0xffffffffu || h.limit > (std::uint64_t{1} << 42))
    return false;
  char name[68];
  std::memcpy(name, h.name, h.nameLength);
  name[h.nameLength] = 0;
  if (std::strlen(name) != h.nameLength || !validTraceName(name)) return false;
  const int low[6] = {1970, 1, 1, 0, 0, 0};
  const int high[6] = {9999, 12, 31, 23, 59, 60};
  for (int i = 0; i < 6; ++i)
    if (h.start[i] < low[i] || h.start[i] > high[i]) return false;
  ringBytes_ = static_cast<std::size_t>(ring);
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
      h.recorderSlotBytes == kSlotBytes && h.recorderAt == kHeaderBytes + ring &&
      map_.size >= h.recorderAt + std::uint64_t{h.recorderSlots} * kSlotBytes) {
    slotCount_ = h.recorderSlots;
    slots_ = static_cast<unsigned char*>(map_.base) + h.recorderAt;
  }
  return true;
}

int Journal::recover(const std::string& folder, const RecoverOptions& options, const char** left) {
  if (left) *left = nullptr;
  // The magic first: a header that has it has its owner.
  if (map_.base) (void)__atomic_load_n(static_cast<std::uint64_t*>(map_.base), __ATOMIC_ACQUIRE);
  if (map_.base && map_.size >= kHeaderBytes &&
      std::memcmp(header(map_).magic, kMagic, sizeof kMagic) == 0 &&
      header(map_).retired.load(std::memory_order_acquire) == kRetiredWritten &&
      (header(map_).cursor.load(std::memory_order_relaxed) & kSealed) != 0) {
    // A journal that another took the place of (sealed), every line of it
    // written (its ring freed): the trace file owes it nothing.
    close(OnClose::removeFile);
    return 0;
  }
  const bool magic =
      map_.base && map_.size >= kHeaderBytes && std::memcmp(header(map_).magic, kMagic, 8) == 0;
  if (!adopt()) {
    // Without the magic: not a journal, or one being made. With it: a
    // header that cannot be read, named by the caller.
    if (magic && left) *left = "its header cannot be read";
    close(OnClose::keepFile);
    return -1;
  }
  const char* why = nullptr;
  const Verdict verdict = judgeOwner(header(map_), why);
  if (verdict == Verdict::runs || verdict == Verdict::ownProcess ||
      (verdict == Verdict::unjudged && !options.takeUnjudged)) {
    // Its owner writes it, or may: left alone.
    if (left) *left = verdict == Verdict::runs && options.sayLive ? "its owner runs" : why;
    close(OnClose::keepFile);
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

int Journal::recoverFolder(const std::string& folder, int* failed, const RecoverOptions& options) {
  if (failed) *failed = 0;
  std::string base = folder;
  if (!base.empty() && std::strchr(os::pathSeparators(), base.back()) == nullptr) base += '/';
  int recovered = 0;
  LeftJournals left;
  // Entries of journals' names that are not our own journals (another
  // user's, links, folders): one line for the folder, once per process,
  // however many a scan passes by.
  std::size_t passedBy = 0;
  std::string firstPassed;
  os::OwnFileResult firstProblem = os::OwnFileResult::failed;
  for (const std::string& name : os::hiddenNamesEndingIn(folder, kSuffix)) {
    if (!isJournalName(name)) continue;
    Journal dead;
    // Locked while another recovery has it; its header says whether its
    // owner still writes it.
    os::OwnFileResult found = os::OwnFileResult::failed;
    if (!os::openMappedForRecovery(base, name, dead.map_, &found)) {
      if (os::notOurs(found) && passedBy++ == 0) {
        firstPassed = name;
        firstProblem = found;
      }
      continue;
    }
    dead.path_ = base + name;
    const char* why = nullptr;
    const int result = dead.recover(base, options, &why);
    if (result == 0)
      ++recovered;
    else if (result > 0 && failed)
      ++*failed;
    if (why) {
      try {
        left.add(name, why);
      } catch (...) {
        // Out of memory: not told.
      }
    }
  }
  try {
    left.tell(folder, options.sayLive);
    if (passedBy > 0 && firstTime("passed by: " + folder, options.sayLive)) {
      const std::string more = passedBy == 1
                                   ? ""
                                   : "; and " + std::to_string(passedBy - 1) + " more entries in " +
                                         folder + " that are not its own journals";
      reportPassedBy(base + firstPassed, firstProblem, 0600, more.c_str());
    }
  } catch (...) {
    // Out of memory: not told.
  }
  return recovered;
}

}  // namespace plwrt
