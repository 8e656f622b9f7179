// Journal.h - a trace's accepted lines that are not yet in its file, kept in
// a file of the trace's folder mapped shared, so that they outlive the
// process (a kill, a crash whose handler never ran) and are written by the
// next process that recovers the folder.
//
// The journal ".<trace name>_<pid>.plwrt-journal" is a 4 KiB header and
// kSegments segments. A thread puts into one segment (its own, unless a put
// of another thread or of a signal handler holds it): a claim word taken
// with one compare-exchange, the line formatted in place, the write position
// published with a release store. Nothing else is shared on the put path.
//
// One writer at a time (the trace's write lock) merges the segments by
// (stamp, segment) and appends whole lines to the trace file. Lines are only
// written up to a horizon: the smallest stamp of a put in progress (or now),
// so that the file reads in time-stamp order. After each write the header's
// commit record (two slots and an index word) names the file, its size and
// every segment's read position: recovery starts there, and skips what the
// file already holds beyond the committed size, so every line appears once
// even when a writer or a recovery is killed halfway.
#ifndef PLWRT_JOURNAL_H
#define PLWRT_JOURNAL_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "os/Os.h"

namespace plwrt {

namespace journal {
constexpr std::uint32_t kSegments = 16;
constexpr std::size_t kHeaderBytes = 4096;
constexpr std::size_t kSegmentBytes = 512 * 1024;
constexpr std::size_t kSegmentHeaderBytes = 128;
constexpr std::size_t kDataBytes = kSegmentBytes - kSegmentHeaderBytes;
constexpr std::size_t kRecordHeaderBytes = 16;
// Longest line a segment takes; longer ones are written directly.
constexpr std::size_t kLongestLine = kDataBytes / 4;
constexpr std::size_t kFileBytes = kHeaderBytes + kSegments * kSegmentBytes;
}  // namespace journal

// The trace file a journal writes into, and its rotation.
struct TraceFile {
  std::string folder;  // ends in a separator unless empty
  std::string name;
  os::Civil start;
  std::uint64_t pid = 0;
  std::uint64_t limit = 0;  // bytes per file, 0 = none
  os::FileHandle handle = os::kNoFile;
  os::FileId id;
  std::uint32_t sequence = 0;  // of the open file (or of the last one)
  std::uint64_t size = 0;      // bytes in the open file
  int lastError = 0;           // of the last failed create or write, 0 after success
  // When set, files are created relative to this open folder, so that a
  // folder swapped for a link later is not followed.
  os::TraceFolder* dir = nullptr;
  // When set, raised at each rotation, so that the writer thread applies
  // retention once it holds no trace's lock.
  std::atomic<bool>* rotated = nullptr;

  std::string pathOf(std::uint32_t sequence) const;
  // Opens the file after `sequence` (making the folder again when it is
  // gone); a name taken moves on, a failure uses up no number. 0 or the
  // system's error code.
  int openNext();
  void close();
};

// The part of a segment that its putting thread owns.
struct Segment;

class Journal {
 public:
  Journal() = default;
  ~Journal() { close(false); }
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // The journal's file name for trace `name` of process `pid`.
  static std::string fileName(const std::string& name, std::uint64_t pid);
  // True for names that fileName makes.
  static bool isJournalName(const std::string& fileName);

  // Creates the journal of `file` (its folder, name, start, pid and limit).
  // 0 or the system's error code.
  int create(const TraceFile& file);
  bool open() const { return map_.base != nullptr; }
  // Unmaps; `remove` also deletes the file (after everything is written).
  void close(bool remove);
  // Deletes the file once everything is written, keeping the mapping (the
  // crash handler: other threads may still put into it). Allocates nothing.
  void unlinkFile();
  // In a forked child: lets go of the parent's journal without touching it.
  void detach();

  // --- put side (any thread, also a signal handler) ---
  // Claims a segment, starting at the thread's own; null when every one is
  // held (the caller drops and counts the line).
  Segment* claim(std::uint32_t slot);
  // Claims segment `i` only when it is in use and has lost lines not yet
  // reported; null otherwise.
  Segment* claimWithLosses(std::uint32_t i);
  // Stamp floor of the claimed segment (its last line's stamp); publishes
  // that a put under `stamp` is in progress.
  std::uint64_t floorOf(Segment* segment);
  void announce(Segment* segment, std::uint64_t stamp);
  // Room for a line of `length` bytes under `stamp`, or null when the
  // segment is full (the line is then counted as lost in the segment when
  // `countLoss`). `wake` is set when the segment just passed half full.
  char* reserve(Segment* segment, std::size_t length, std::uint64_t stamp, bool countLoss,
                bool& wake);
  // Publishes the line reserved last.
  void publish(Segment* segment);
  // Lines lost in the segment and not yet reported in the file.
  std::uint64_t unreported(Segment* segment) const;
  void reported(Segment* segment, std::uint64_t count);
  void release(Segment* segment);
  // Counts a line lost in the claimed segment (reported as the segment's
  // other losses are): a signal handler's line that could not be written.
  void countLost(Segment* segment);
  // Counts a line lost for lack of a free segment.
  void countUnplaced();

  // --- writer side (under the trace's write lock) ---
  // Appends the lines up to the horizon (every published line when `all`)
  // to `file`, using `buffer` to batch them. 0 or the error code of the
  // failed write; the lines that could not be written stay.
  int drain(TraceFile& file, bool all, char* buffer, std::size_t bufferBytes,
            std::uint64_t* written = nullptr);
  // Takes up from the last commit record, as after a writer that died in
  // mid-write: the committed file is opened again, a torn line at its end cut
  // away and the lines it already holds beyond the committed size skipped by
  // the next drain.
  void resume(TraceFile& file);
  // Writes one line too long for a segment straight to the file, after the
  // lines before it: `head` (its prefix), `text` and a line feed, from the
  // caller's buffers (nothing is allocated). A null `text`: `head` is the
  // whole line, line feed included, written with one write.
  int writeDirect(TraceFile& file, const char* head, std::size_t headLength, const char* text,
                  std::size_t textLength);
  // True when no put holds a segment.
  bool idle() const;
  // Bytes waiting in the segments.
  std::uint64_t pending() const;
  // Writes "plwrt: N lines lost (REASON)" at `out` (REASON the system's text
  // for the file's last error, or "journal full"); returns its length.
  // Allocates nothing.
  static std::size_t lossText(char* out, std::size_t size, std::uint64_t lost, int error);

  // Recovers every journal in `folder` whose process is gone: its lines go
  // into the file they were meant for, once, and the journal is removed.
  // Returns the number of journals recovered; `failed` (if given) receives
  // the number that could not be written (they stay for a later try).
  static int recoverFolder(const std::string& folder, int* failed = nullptr);

 private:
  unsigned char* segmentBase(std::uint32_t i) const;
  void commit(const TraceFile& file, const std::uint64_t* read, std::uint64_t direct);
  int writeChunk(TraceFile& file, const char* data, std::size_t size, const std::uint64_t* cursor);
  // Recovery of an opened dead journal.
  int recover(const std::string& folder);

  os::MappedFile map_;
  std::string path_;
  std::uint64_t read_[journal::kSegments] = {};  // committed read positions
  std::uint64_t horizon_ = 0;                    // the last horizon written up to
  std::uint64_t skip_ = 0;                       // recovery: bytes already in the file
};

}  // namespace plwrt

#endif  // PLWRT_JOURNAL_H
