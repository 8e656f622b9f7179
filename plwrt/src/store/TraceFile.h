// TraceFile.h - the file a trace's lines go into, and where its rotation
// rule (store/Rotation.h) is asked whether a line starts the next file.
//
// The process's file-size limit (RLIMIT_FSIZE), read as each file opens,
// caps the size at which files rotate: no write takes a file past it. A line
// longer than it fits no file (fits()) and is counted lost by its writer; a
// write that meets the limit all the same (lowered after the file opened)
// closes the file, so that the lines go into the next one.
#ifndef PLWRT_TRACE_FILE_H
#define PLWRT_TRACE_FILE_H

#include <atomic>
#include <cstdint>
#include <string>

#include "format/LinePrefix.h"
#include "os/Os.h"
#include "store/Rotation.h"

namespace plwrt {

// What the puts of a trace watch while its journal is full: whether a write
// of its file is under way and since when, and each time the writer frees
// room. A put waits on `freed` (os::waitWhileEqual) for room while the
// writes keep returning; one that finds a write under way longer than the
// stuck bound, its thread not merely waiting for a CPU, sets `stuck`, and
// the others drop at once while it is set; the writer clears it as it frees
// room again.
struct WriteWatch {
  // Steady-clock microseconds at the start of the write under way, 0 while
  // none is.
  std::atomic<std::int64_t> writingSince{0};
  std::atomic<std::uint64_t> writer{0};   // the thread id of the write under way
  std::atomic<std::uint32_t> freed{0};    // counts the releases of room
  std::atomic<std::uint32_t> waiters{0};  // puts waiting on `freed`
  std::atomic<bool> stuck{false};
  // Steady-clock microseconds.
  static std::int64_t now();
  // Around each write of the file (any thread holding the write lock).
  void writing() {
    writer.store(os::threadId(), std::memory_order_relaxed);
    writingSince.store(now() | 1, std::memory_order_release);
  }
  void written() { writingSince.store(0, std::memory_order_relaxed); }
  // The writer made room: the waiting puts look again.
  void roomFreed() {
    stuck.store(false, std::memory_order_relaxed);
    // Sequentially consistent with the waiter's count and its look at
    // `freed`: either this sees the waiter, or the waiter sees the new count.
    freed.fetch_add(1, std::memory_order_seq_cst);
    if (waiters.load(std::memory_order_seq_cst) != 0) os::wakeWaiters(freed);
  }
};

struct TraceFile {
  static constexpr unsigned kUtcForm = lineprefix::kUtc;

  std::string folder;  // ends in a separator unless empty
  std::string name;
  os::Civil start;
  std::uint64_t pid = 0;
  std::uint64_t limit = 0;  // bytes per file, 0 = none
  TimeRule rotateTime;      // files by the clock too (PLWRT_ROTATE)
  // The next boundary of rotateTime, microseconds since 1970 UTC (0: not
  // known yet; the next line sets it).
  std::uint64_t boundary = 0;
  // The process's file-size limit when the last file opened (0 = none).
  std::uint64_t sizeLimit = os::fileSizeLimit();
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
  // When set, told of every write of the file and of the room the journal's
  // writer frees (the puts of the trace watch it).
  WriteWatch* watch = nullptr;

  std::string pathOf(std::uint32_t sequence) const;
  // Opens the file after `sequence` (making the folder again when it is
  // gone); a name taken moves on, a failure uses up no number. 0 or the
  // system's error code.
  int openNext();
  void close();
  // Deletes file `sequence` of the trace when it is still the file `made`
  // (closed already): a trace whose creation failed leaves no file of its
  // own. False when nothing was deleted.
  bool remove(std::uint32_t sequence, const os::FileId& made) const;
  // The rule that tells when a line starts the next file (store/Rotation.h),
  // at the smaller of the two limits and by the clock.
  Rotation rotation() const { return Rotation(rotationSize(), rotateTime); }
  // The size at which files rotate: the smaller of the two limits (0: none).
  std::uint64_t rotationSize() const {
    return sizeLimit != 0 && (limit == 0 || sizeLimit < limit) ? sizeLimit : limit;
  }
  // False for a line of `length` bytes that no file can hold.
  bool fits(std::uint64_t length) const { return sizeLimit == 0 || length <= sizeLimit; }
  // Rotation, asked once for every line the writer places: true when a line
  // of `length` bytes stamped `stamp`, written in time form `form`
  // (format/LinePrefix.h), after `buffered` bytes batched for the open file,
  // starts the next file. With no file open the line goes into the next one
  // anyway.
  bool startsNewFile(std::uint64_t buffered, std::uint64_t length, std::uint64_t stamp,
                     unsigned form) {
    return rotation().startsNewFile((handle != os::kNoFile ? size : 0) + buffered, length, stamp,
                                    (form & kUtcForm) != 0, boundary);
  }
  // Opens the next file when none is open. 0 or the error code.
  int ensureOpen() { return handle != os::kNoFile ? 0 : openNext(); }
  // Readies the file for a line of `length` bytes written on its own (not
  // batched): closes the open file when the line starts the next one, and
  // opens the next one when none is open. 0 or the error code.
  int openFor(std::uint64_t length, std::uint64_t stamp, unsigned form) {
    if (startsNewFile(0, length, stamp, form)) close();
    return ensureOpen();
  }
  // Appends whole bytes; a short write is cut back so that the file holds
  // whole lines only, and one that met the file-size limit (EFBIG) closes
  // the file. 0 or the error code.
  int append(const char* data, std::size_t bytes);
};

}  // namespace plwrt

#endif  // PLWRT_TRACE_FILE_H
