// Journal.h - a trace's accepted lines that are not yet in its file, kept in
// a file of the trace's folder mapped shared, so that they outlive the
// process (a kill, a crash whose handler never ran) and are written by the
// next process that recovers the folder.
//
// The journal ".<trace name>_<pid>.plwrt-journal" is a 4 KiB header and one
// byte ring (a power of two, PLWRT_JOURNAL_KIB). A put claims its record
// with one compare-exchange on the ring's claim cursor, the room checked
// against a cached copy of the writer's read position (a full ring places
// nothing: the caller waits for room or drops the line and counts it,
// FileOutput); it reads the clock after loading the cursor and before each
// compare-exchange, so that claim order is stamp order; it marks the claim
// (its size) in the claim's first word, writes a binary header (text
// length, stamp, level, thread id, a check word) and its text, and makes
// the ready word last, with release, each of the two a compare-exchange
// that fails once the writer passed the claim by (put() returns kPassed).
// The put itself never waits: not for each other, not for the writer.
//
// One writer at a time (the trace's write lock) scans the ring in claim
// order, which is each thread's put order and stamp order, and stops at the
// first record not yet ready. A claim that stays unready for longer than
// the stall bound (its thread stopped, starved, ended, or jumped out of the
// put) is passed by, counted in one loss line, and its put's own
// compare-exchange then fails, so that its line is never written after
// lines put later (JournalLayout.h). It builds each line's prefix itself; a stamp
// that would still go backwards (a calibration of the stamp clock stepping
// back a microsecond) is lifted to the one before it, so that stamps never
// go backwards in the file, but for a step of the clock back, which gets a
// line of its own and which the stamps follow (store/StampOrder.h). After
// each write the header's commit record (two
// slots and an index word) names the file, its size, the read position, the
// last stamp and the losses reported: recovery starts there and skips, by
// the lines' lengths, the records the file already holds beyond the
// committed size, so every line appears once even when a writer or a
// recovery is killed halfway, whatever bytes the texts hold.
//
// The file is sparse: its disk blocks are reserved ahead of the claims,
// 12 KiB at first and doubling, at most 512 KiB a step, so that a trace with
// few lines costs little disk and a store into the mapping does not fault on
// a full disk. Their pages are mapped in as they are reserved (which is what
// takes their blocks where the system can do that without a descriptor), so
// that the put that reserves pays for them, once, and no other put's store
// faults. Once the disk refuses blocks, claims stop at the blocks reserved;
// a burst that outruns the reservation on a disk that is full at that moment
// is the one case left where a store can fault.
//
// The journal holds no descriptor while its trace lives, and no lock: its
// header names its owner (process id, the process's start, the boot and the
// pid namespace), and a recovery leaves it alone while a process of that id
// and start runs. A journal of the earlier format (version 2), whose owner
// held a lock on it, is recovered once that lock can be taken.
//
// A journal whose file is deleted while the trace lives (the file alone, or
// its folder) is made again by the writer (fileGone(), retireInto()): the
// trace's next journal is created and published to the puts first, then
// this one's claim cursor and loss count are sealed with one
// read-modify-write each. A claim or a loss count ordered before the seal
// stays here and is written from here, in claim order, before any line of
// the next journal; one after it finds the seal (put() returns kMoved) and
// goes into the next journal. While it is written, its commits go into the
// next journal's header, which recovery reads. Once all of it is written,
// its ring is unmapped and its disk blocks freed; its header stays mapped
// while the trace lives, as a put may still hold it.
#ifndef PLWRT_JOURNAL_H
#define PLWRT_JOURNAL_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "store/JournalLayout.h"
#include "store/PrefixWriter.h"
#include "os/Os.h"
#include "store/TraceFile.h"

namespace plwrt {

namespace journal {
constexpr std::uint32_t kDefaultKiB = 8192;
// Bytes the writer's batch buffer holds: every line a ring takes fits.
constexpr std::size_t kBufferBytes = 256 * 1024;
// The longest text a ring of `ringBytes` takes; longer lines are written
// directly.
constexpr std::size_t longestText(std::size_t ringBytes) {
  return (ringBytes / 4 < 192 * 1024 ? ringBytes / 4 : 192 * 1024) - kRecordHeaderBytes;
}
// The ring's size for a setting of `kib` KiB and a file-size limit of
// `fileLimit` bytes (0 = none): a power of two between the bounds, and the
// journal never larger than the limit; 0 when no ring fits under it.
std::size_t ringBytesFor(std::uint64_t kib, std::uint64_t fileLimit);
// How a recovery of a folder judges the journals in it.
struct RecoverOptions {
  // Also takes the journals whose owner cannot be judged (of another pid
  // namespace, a start that cannot be read or that the header does not
  // name): for a caller that knows their processes are gone.
  bool takeUnjudged = false;
  // Names every journal it leaves, those of running processes too, each
  // time (plwrt-tail --recover); else the ones it cannot judge, once per
  // folder and process.
  bool sayLive = false;
};
// What Journal::close does with the journal's file.
enum class OnClose { keepFile, removeFile };
// A drain's pass: one of many, or the final one (a flush, close, exit,
// crash, recovery), which writes the count of the lines lost at its end.
enum class Pass { ongoing, final };
}  // namespace journal

class Journal {
 public:
  Journal() = default;
  ~Journal() { close(journal::OnClose::keepFile); }
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // The journal's file name for trace `name` of process `pid`.
  static std::string fileName(const std::string& name, std::uint64_t pid);
  // True for names that fileName makes (and its fallback names).
  static bool isJournalName(const std::string& fileName);

  // Creates the journal of `file` (its folder, name, start, pid and limit)
  // with a ring of `ringBytes`, and a recorder of `recorderLines` slots after
  // it (0: none; its blocks are all reserved at once). A name taken by
  // something that is not a dead journal gets a fallback name, which
  // recovery finds as well. 0 or the system's error code.
  int create(const TraceFile& file, std::size_t ringBytes, std::uint32_t recorderLines = 0);
  bool open() const { return map_.base != nullptr; }
  // Unmaps; OnClose::removeFile also deletes the file (after everything is
  // written).
  void close(journal::OnClose onClose);
  // Deletes the file once everything is written, keeping the mapping (the
  // exit flush and the crash handler: other threads may still put into it).
  // Allocates nothing.
  void unlinkFile();
  // In a forked child: lets go of the parent's journal without touching it.
  void detach();

  // --- put side (any thread, also a signal handler) ---
  // The longest text put() takes.
  std::size_t longestText() const { return longest_; }
  // The clock a put reads inside its claim: take(context), called after the
  // claim cursor is loaded and before each compare-exchange.
  struct StampSource {
    std::uint64_t (*take)(void* context);
    void* context;
  };
  // Places a line's record under a stamp from `clock` (received in
  // `stamp`): kPlaced; kFull when the ring has no room for it (nothing was
  // placed or counted: the caller waits for room, or counts the line lost
  // with countLost); kDropped when the disk refused the blocks for it (the
  // line is then counted as lost, with `error` as the reason, or ENOSPC);
  // or kMoved when the journal is sealed: nothing was placed or counted and
  // the trace's next journal takes the line. `wake` is set when the claim
  // entered the next quarter of the ring.
  static constexpr int kPlaced = 1;
  static constexpr int kDropped = 0;
  static constexpr int kMoved = -1;
  static constexpr int kFull = -2;
  // The writer passed the record by before the put made it ready (it took
  // longer than the writer waits): the line is lost, counted by the writer.
  static constexpr int kPassed = -3;
  int put(const StampSource& clock, std::uint64_t tid, int level, const char* text,
          std::size_t length, int error, bool& wake, std::uint64_t& stamp);
  // --- the recorder (JournalRecorder.cpp; any thread, also a signal
  // handler; no lock, no allocation, no wait) ---
  // The recorder keeps the last lines the file does not take, in slots
  // after the ring (JournalLayout.h); a dump places those not yet dumped in
  // the ring, between two marker lines, as records of their own state that
  // the writer writes under their own stamps.
  bool hasRecorder() const { return slotCount_ != 0; }
  // Keeps a line in the recorder, over its oldest. False when the journal
  // is sealed (the trace's next journal takes it). A line whose slot
  // another put writes at that moment (one slots' worth of lines later or
  // earlier) is left out.
  bool record(std::uint64_t tid, int level, const char* text, std::size_t length,
              std::uint64_t stamp);
  // Lines recorded and not yet dumped.
  bool recorderPending() const;
  // The recorder lines a dump has taken, kept over its retries.
  struct Dump {
    const Journal* of = nullptr;
    std::uint64_t from = 0;
    std::uint64_t to = 0;
  };
  // As put(), with the recorder's lines not yet dumped placed before the
  // line by the same claim: "plwrt: recorder: N lines below the trace's
  // level", the lines in the order they were recorded, "plwrt: recorder:
  // end". A null `text` places the block alone (kPlaced with nothing to
  // place when no line waits). As many of the newest lines as fit half the
  // ring are taken. A put that ends with no room gives them back
  // (giveBack), so that the next dump takes them.
  int putWithDump(Dump& dump, const StampSource& clock, std::uint64_t tid, int level,
                  const char* text, std::size_t length, int error, bool& wake,
                  std::uint64_t& stamp);
  void giveBack(const Dump& dump);
  // Orders the claims against what the caller stored before: a claim not
  // yet made sees those stores (the exit flush's turn to writing through),
  // one made already counts in pending().
  void sealClaims();
  // Counts a line lost before it reached the journal; false (nothing
  // counted) when the journal is sealed.
  bool countLost(int error);

  // --- writer side (under the trace's write lock) ---
  // Appends the ready lines to `file`, using `buffer` to batch them (one of
  // kBufferBytes holds every line; a smaller one stops before a line it
  // cannot hold). The count of the lines lost goes in once
  // the lines before them are written: before the next line, or at the end
  // of a Pass::final (a flush, close, exit, crash). 0 or the error code of
  // the failed write; the lines that could not be written stay.
  int drain(TraceFile& file, char* buffer, std::size_t bufferBytes, journal::Pass pass,
            std::uint64_t* written = nullptr);
  // At process exit, once the system has ended every other thread: a record
  // claimed and not made ready is one whose put was cut off; the drains from
  // now on pass it by, as a recovery does, and count it lost.
  void passCutOffPuts() { cutOff_ = true; }
  // From now on a record that a put claimed and did not make ready is passed
  // by at once, not after the bound (at process exit, once the puts under
  // way had their time): its put fails, and the file counts the line lost.
  void passStalledPuts() { stallNow_ = true; }
  // Closes the claims for good (the exit and the ending signals): a claim
  // after it returns kMoved with no next journal, and its put writes the
  // line itself. One read-modify-write: every claim is ordered before or
  // after it.
  void closeClaims();
  // How long a record stays claimed and not ready before the writer passes
  // it by (microseconds; every journal of the process).
  static void setStallBound(std::int64_t micros);
  // Takes up from the last commit record, as after a writer that died in
  // mid-write: the committed file is opened again and what it holds beyond
  // the committed size is cut back to the records it holds whole, which the
  // next drain skips.
  void resume(TraceFile& file);
  // The stamp a line written now gets after the last one written, as
  // store/StampOrder.h orders them: `stamp`, or the last one if that is
  // later; after a step of the clock back `stamp` again, the step's mark
  // written into `file` first (if that write fails, the line is lifted).
  std::uint64_t orderStamp(TraceFile& file, std::uint64_t stamp);
  // Writes one line straight to the file (a line too long for the ring),
  // after the lines before it, under `stamp`
  // (from orderStamp): `head` (its prefix), `text` and a line feed, from the
  // caller's buffers (nothing is allocated). A null `text`: `head` is the
  // whole line, line feed included, written with one write.
  int writeDirect(TraceFile& file, const char* head, std::size_t headLength, const char* text,
                  std::size_t textLength, std::uint64_t stamp);
  // Bytes waiting in the ring.
  std::uint64_t pending() const;
  // True when the journal's file was deleted (alone or with its folder).
  bool fileGone() const;
  // Seals this journal, whose file is gone, for `next` (created and
  // published to the puts already): later claims go there, and this one's
  // remaining lines are written before next's, committed in next's header.
  void retireInto(Journal& next);
  // Sealed and everything in it written (its losses too).
  bool retired() const;
  // Once retired: frees the ring, keeping the header for the puts that may
  // still hold the journal.
  void releaseRing();
  // The stamp of the last line written.
  std::uint64_t lastStamp() const { return lastStamp_; }
  // Lines written after now get `stamp` at least.
  void liftTo(std::uint64_t stamp) {
    if (stamp > lastStamp_) lastStamp_ = stamp;
  }
  // Lines written after now follow the last one that `before` wrote, back
  // in time or not (a step of the clock back).
  void followOn(const Journal& before) { lastStamp_ = before.lastStamp_; }
  const std::string& path() const { return path_; }
  // Lines lost and not yet reported in the file.
  std::uint64_t unreportedLosses() const;
  // The prefix builder (local time from the zone table: no lock).
  PrefixWriter& prefix() { return prefix_; }
  // Writes "plwrt: N lines lost (REASON)" at `out` (REASON the system's text
  // for `error`, or "journal full" for 0); returns its length. Allocates
  // nothing.
  static std::size_t lossText(char* out, std::size_t size, std::uint64_t lost, int error);

  // Recovery (under the write lock): the recorder's lines not yet dumped,
  // checked word for word, into `file` at its end, between the marker
  // lines. 0 or the error code of the failed write.
  int dumpRecorder(TraceFile& file, char* buffer, std::size_t bufferBytes);

  // Recovers every journal in `folder` whose process is gone: its lines go
  // into the file they were meant for, once, and the journal is removed.
  // Returns the number of journals recovered; `failed` (if given) receives
  // the number that could not be written (they stay for a later try). The
  // journals it leaves whose owner it cannot judge, or whose header cannot
  // be read, are named in one "plwrt: " line per folder and process.
  static int recoverFolder(const std::string& folder, int* failed = nullptr,
                           const journal::RecoverOptions& options = journal::RecoverOptions());

 private:
  using Record = journal::Record;
  // A claim at `position` that its put has not made ready: when it has
  // been so for the stall bound (or stallNow_), the writer takes it from the
  // put (cutWord) and returns true, its size in `bytes`.
  bool passStalled(std::uint64_t position, std::uint64_t end, std::uint64_t& bytes);
  // The size of the claim at `position` that the writer passed by (its first
  // word cut), or 0.
  std::uint64_t passedBy(std::uint64_t position, std::uint64_t end) const;
  // True when a claim starts at `position`: its first word claimed (and
  // naming this position) or ready and well formed.
  bool claimStart(std::uint64_t position, std::uint64_t end) const;
  // The writer's looks at the claims' end (noteClaims, at each drain): a
  // claim at `position` was made by claimedSince(position) at the latest
  // (microseconds; 0 when no look saw it yet).
  void noteClaims(std::uint64_t end);
  std::int64_t claimedSince(std::uint64_t position) const;
  journal::Slot* slotAt(std::uint64_t number) const {
    return reinterpret_cast<journal::Slot*>(slots_ + (number % slotCount_) * journal::kSlotBytes);
  }
  // Takes the recorder's lines not yet dumped into `dump`.
  void takeDump(Dump& dump);
  // Writes record `state` at `position` (its state word last).
  // (`ready` false: all but the state word, which the caller stores.)
  void placeRecord(std::uint64_t position, std::uint32_t state, std::uint64_t tid, int level,
                   std::uint64_t stamp, const char* text, std::size_t length, bool ready = true);
  Record* recordAt(std::uint64_t position) const {
    return reinterpret_cast<Record*>(ring_ + (position & mask_));
  }
  std::uint32_t checkOf(std::uint64_t position, std::uint32_t state, std::uint32_t length,
                        std::int32_t level, std::uint64_t stamp, std::uint64_t tid) const {
    return journal::checkWord(salt_, position, state, length, level, stamp, tid);
  }
  // The record at `position` when it is ready and well formed; null
  // otherwise. `bytes` receives its size in the ring.
  const Record* readyAt(std::uint64_t position, std::uint64_t end, std::uint64_t& bytes) const;
  // create(): maps a new journal file of `fileBytes` for `file` (a dead
  // journal of its name recovered first, a fallback name when the name
  // stays taken); sets path_. 0 or the error code.
  int mapNew(const TraceFile& file, std::size_t fileBytes);
  // Creates and maps the file at path_ (in dir_ when set). False on failure.
  bool createFile(std::size_t fileBytes);
  // Deletes the journal's file (in dir_ when set); allocates nothing.
  void removeOwnFile();
  // Reserves disk blocks for claims up to `end` (doubling); false when the
  // disk refused or another thread is reserving.
  bool reserve(std::uint64_t end);
  // A put whose claim would pass the reserved blocks while another thread
  // reserves: waits until reservation `rounds` is done (looking again now
  // and then).
  void waitForReservation(std::uint32_t rounds);
  static constexpr std::int64_t kReserveWaitMicros = 2000;
  void commit(const TraceFile& file, std::uint64_t direct, std::uint64_t directLost);
  // The end of the claims as the writer reads it (a damaged cursor: a full
  // ring, and `known` false).
  std::uint64_t claimedEnd(bool* known = nullptr) const;
  // A drain's place in the ring and in its batch.
  struct DrainPass {
    std::uint64_t at = 0;      // the record looked at
    std::uint64_t end = 0;     // where the pass stops
    std::uint64_t claims = 0;  // the end of the claims, as far as it is known
    bool endKnown = true;      // the cursor is sound
    std::uint64_t stamp = 0;   // the last stamp written (lines keep to it)
    char* buffer = nullptr;    // the batch
    std::size_t bufferBytes = 0;
    std::size_t used = 0;     // bytes of the batch in use
    std::uint64_t total = 0;  // bytes of lines made
  };
  // drain(): the record at `p.at` is not ready: passes it by when its put
  // was cut off or stalled past the bound. False when the pass stops here.
  bool passNotReady(DrainPass& p);
  // drain(): the ready record `r` (`bytes` in the ring) into the batch, the
  // batch into the file as it fills, a rotation or a step of the clock
  // comes. False when the pass stops here (`error` set when a write failed).
  bool placeRecord(TraceFile& file, DrainPass& p, const Record& r, std::uint64_t bytes, int& error);
  // The writer reserves the blocks for the claims past `end`, off the puts'
  // path, once half of the reserved ones are claimed.
  void reserveAhead(std::uint64_t end);
  // After a record cut off in its put at `at`: the next whole record, found
  // by its check, in steps of 16 bytes, or `end`.
  std::uint64_t nextWhole(std::uint64_t at, std::uint64_t end) const;
  // The bytes of the line that record `r` makes: prefix, text, line feed.
  std::size_t lineBytes(const Record& r) const;
  // Writes that line at `out` (lineBytes(r) bytes), under `stamp`.
  void writeLine(char* out, const Record& r, std::uint64_t stamp);
  // The end of a drain that reached the end of the claims: the losses
  // counted before it (`lost`) are written now on a final pass (and in a
  // recovery), else before the next line. 0 or the error code.
  int endPass(TraceFile& file, std::uint64_t lost, journal::Pass pass);
  // Writes the batch and moves the committed read position to `read`.
  int writeBatch(TraceFile& file, const char* data, std::size_t size, std::uint64_t read,
                 std::uint64_t stamp);
  // Frees the records from `from` to `to` for new claims and publishes `to`
  // as the read position.
  void release(std::uint64_t from, std::uint64_t to);
  int lossReason();
  // Writes a loss line for `count` lines as a direct line.
  int writeLoss(TraceFile& file, std::uint64_t count, int error);
  // Writes the mark of a step of the clock back by `back` microseconds as a
  // direct line under `stamp`, the first stamp after it, which becomes the
  // last one written.
  int writeMark(TraceFile& file, std::uint64_t back, std::uint64_t stamp);
  // resume(): opens the trace file `c` names again, when it is our own
  // regular file, and cuts it back (cutBack).
  void reopenCommitted(TraceFile& file, const journal::Commit& c, std::uint64_t cursor);
  // resume(): the size of the reopened file once what is not whole beyond
  // commit `c` is cut away; the whole records there are passed by.
  std::uint64_t cutBack(os::FileHandle opened, const journal::Commit& c, std::uint64_t cursor);
  // Moves the read position past the ready (or freed) records, up to `cursor`, whose
  // lines the `extra` bytes `file` holds beyond its `committed` size are,
  // byte for byte (the last stamp lifted to theirs); returns those lines'
  // bytes. `torn` is set when the bytes after them are the start of the
  // next record's line (to be cut away); other bytes after them are not
  // this journal's and stay.
  std::uint64_t passWritten(os::FileHandle file, std::uint64_t committed, std::uint64_t extra,
                            std::uint64_t cursor, bool& torn);
  // A record at `position` that was written and freed (all but its state
  // word kept, its check matching): kLine or kPad, with its size in
  // `bytes`; else kNotReady.
  std::uint32_t freedAt(std::uint64_t position, std::uint64_t end, std::uint64_t& bytes) const;
  // True when `file` holds at `offset` the first `bytes` bytes of the line
  // that record `r` makes under `stamp`.
  bool fileHolds(os::FileHandle file, std::uint64_t offset, const Record& r, std::uint64_t stamp,
                 std::uint64_t bytes);
  // Recovery of an opened dead journal: 0, the error code of a failed
  // write, or -1 when it is left (`left` then names why, when the caller
  // is to tell).
  int recover(const std::string& folder, const journal::RecoverOptions& options,
              const char** left = nullptr);
  bool adopt();  // checks a dead journal's header; sets the ring's fields

  // What every put reads, on one cache line: set at create, but for the
  // reservation's fields, which change as blocks are reserved (a few times
  // in a journal's life). The header is the kHeaderBytes before `ring_`.
  alignas(64) unsigned char* ring_ = nullptr;
  std::uint64_t mask_ = 0;
  std::size_t ringBytes_ = 0;
  std::size_t longest_ = 0;
  std::uint64_t salt_ = 0;
  // Reserved disk blocks: claims stay under `reserved_` until all are.
  std::atomic<std::uint64_t> reserved_{0};
  // The id of the thread reserving blocks, kNobody, or kReleasing (the
  // ring is being freed: no more reservations).
  static constexpr std::uint64_t kNobody = 0;
  static constexpr std::uint64_t kReleasing = ~std::uint64_t{0};
  std::atomic<std::uint64_t> reserving_{kNobody};
  std::atomic<bool> refused_{false};  // the disk refused the last reservation
  // Reservations done, and the puts waiting for one (waitForReservation).
  std::atomic<std::uint32_t> reserveRounds_{0};
  std::atomic<std::uint32_t> reserveWaiters_{0};
  unsigned char* slots_ = nullptr;  // the recorder's first slot
  std::uint32_t slotCount_ = 0;     // 0: no recorder
  os::MappedFile map_;
  std::string path_;
  // The trace's open folder it was made in (null: by path, as a recovery's),
  // and where its name starts in path_.
  os::TraceFolder* dir_ = nullptr;
  std::size_t nameAt_ = 0;
  // The writer's, under the trace's write lock.
  alignas(64) std::uint64_t read_ = 0;  // committed read position
  std::uint64_t lastStamp_ = 0;         // of the last line written (committed)
  std::uint64_t reported_ = 0;          // losses reported in the file
  std::uint64_t lossUpTo_ = 0;          // losses known to precede the lines to come
  std::uint64_t torn_ = 0;              // recovery: records cut off by the process's end
  std::uint64_t tooLong_ = 0;           // records no file holds, passed by and not yet reported
  bool recovering_ = false;             // a dead process's journal
  bool owned_ = false;                  // made by create(): this process writes it
  bool cutOff_ = false;                 // passCutOffPuts: the other threads are gone
  bool stallNow_ = false;               // passStalledPuts
  std::uint64_t stalled_ = 0;           // records passed by, not yet told in the file
  struct Seen {
    std::uint64_t end;    // the claims' end
    std::int64_t micros;  // when the writer saw it
  };
  static constexpr std::size_t kSeen = 10;
  Seen seen_[kSeen] = {};         // the oldest first
  int failure_ = 0;               // a write failed since the last loss report
  Journal* successor_ = nullptr;  // sealed: the journal that took its place
  PrefixWriter prefix_;
};

}  // namespace plwrt

#endif  // PLWRT_JOURNAL_H
