// Os.h - the operating-system seam of the runtime: process and thread ids,
// the clock, trace files, folder scans with link-safe deletion, and shared
// memory. Each concern has one implementation file per platform
// (Unix/*.inc, Windows/*.inc), selected in Os.cpp.
//
// No function throws except through std::string/std::vector allocation
// (std::bad_alloc), which the C interface catches.
#ifndef PLWRT_OS_H
#define PLWRT_OS_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "format/Civil.h"

namespace plwrt {
namespace os {

// --- Process -------------------------------------------------------------
std::uint64_t processId();
// Id of the calling thread as the operating system numbers it.
std::uint64_t threadId();
// The process that forked the calling one (it changes once that one ends);
// 0 where processes are not forked.
std::uint64_t parentProcessId();
// True when a process with that id exists (owned by anyone).
bool processAlive(std::uint64_t pid);
// The names of the process's environment variables that begin with
// `prefix`, as getenv sees them.
std::vector<std::string> environmentNames(const char* prefix);
// What tells a process apart from every other that had or will have its
// id: on Linux its start in clock ticks since boot (field 22 of
// /proc/<pid>/stat), on Windows its creation time. 0 when no process of that
// id runs (one that has ended but is not yet reaped counts as gone: it
// writes nothing more, and its id is not given out again before it is
// reaped); kUnknownStart when one may run but its start cannot be read (no
// /proc).
// Allocates nothing and takes no lock (a forked child's first put asks).
constexpr std::uint64_t kUnknownStart = ~std::uint64_t{0};
std::uint64_t processStart(std::uint64_t pid);
// The machine's current boot (a hash of its boot id), so that a start read
// after a reboot is never taken for one before it; a constant where starts
// are absolute times (Windows).
std::uint64_t bootId();
// The set of processes whose ids processStart() judges: on Linux the pid
// namespace; a process of another one has ids that mean nothing here.
std::uint64_t processSpace();
// The process's limit on the size of a file it writes (RLIMIT_FSIZE) in
// bytes; 0 when there is none.
std::uint64_t fileSizeLimit();
// Registers handlers run around fork(): `prepare` in the parent before it,
// `parent` in the parent and `child` in the child after it. Nothing where
// processes are not forked.
void onFork(void (*prepare)(), void (*parent)(), void (*child)());
// The side of a fork() a handler runs on.
enum class ForkSide { parent, child };
// A barrier on every thread of the process at once: when it returns, each
// of them has passed a full memory barrier since it was called, so a store
// that a thread made before it is visible to the caller (Linux: membarrier,
// Windows: FlushProcessWriteBuffers). enableProcessBarrier() makes it ready
// (again in a forked child) and tells whether it is there; without it
// processBarrier() does nothing, and the threads must fence themselves.
bool enableProcessBarrier();
void processBarrier();

// --- Time ----------------------------------------------------------------
struct Clock {
  std::int64_t seconds = 0;  // since 1970-01-01 UTC
  std::int32_t micros = 0;   // 0..999999
};
Clock now();
// The real-time clock in nanoseconds since 1970-01-01 UTC (0 when it cannot
// be read).
std::int64_t realTimeNanos();
// True when the system keeps the processors' time stamp counters in step
// and uses them for its own clock (Linux: the clock source is "tsc"), so
// that a counter read on any processor may stand for the time.
bool systemTrustsCounter();

// The stamp clock of trace lines: microseconds since 1970-01-01 UTC. Where
// the processor's time stamp counter is invariant and the system trusts it,
// one counter read, mapped to the real-time clock by a calibration that
// refreshStampClock() renews; elsewhere, and whenever the calibration is
// stale or being renewed, the real-time clock itself. Takes no lock,
// allocates nothing and never waits: it serves signal handlers and forked
// children. A thread's stamps may still step back by a microsecond as a
// renewal corrects the mapping: callers keep them from going backwards.
std::uint64_t stampMicros();
// stampMicros() read in order: after the loads before it and before the
// stores after it (a claim's compare-exchange), so that a claim made after
// another's reads a later clock.
std::uint64_t stampMicrosInOrder();
// Renews the calibration (first: finds whether the counter may be used).
// Called where a clock read costs nothing to a put: a trace's start and the
// writer thread's passes. A stamp read on a calibration older than
// kStampStaleMs renews it itself.
void refreshStampClock();
constexpr int kStampStaleMs = 50;
// In a forked child: drops a calibration that a parent thread was renewing.
void stampClockForkChild();
// True while stampMicros() reads the counter, and true when it may (for
// tests).
bool stampClockUsesCounter();
bool stampCounterUsable();
// `off` makes stampMicros() read the real-time clock alone (PLWRT_STAMP_COUNTER=0);
// a change starts the calibration afresh.
void setStampCounterOff(bool off);
// For tests: from now on the stamp clock reads the real-time clock
// `nanos` later than it does (negative: earlier), as after a step of the
// system's clock by that much; the steps add up. The calibration finds the
// step as it would a real one.
void stepStampClock(std::int64_t nanos);
// A stamp this far behind the one before it is a step of the clock back,
// which stamps follow (a trace file marks it with a line); less than this is
// the stamp clock's own unevenness, or a small correction of the clock, and
// is lifted to the stamp before (the clock's slews and the counter's
// corrections are microseconds; a time service steps the clock only beyond
// an offset of a tenth of a second or more).
constexpr std::uint64_t kClockStepMicros = 1000000;

using Civil = plwrt::Civil;
// Local calendar time of `seconds`, from the zone table below: no lock, no
// allocation, no call into the C library, so it serves signal handlers and
// forked children. Before the first refreshLocalTime() it is UTC.
Civil localTime(std::int64_t seconds);
// The local time's offset from UTC at `seconds`, in seconds east, from the
// same table and as safe: localTime(s) is the civil time of s + utcOffset(s).
std::int32_t utcOffset(std::int64_t seconds);
// Builds or renews the zone table (the UTC offset now, the next change of it
// within a year and the one before) from the C library's local time, which
// takes its time-zone lock: called where that is safe (a trace's start, the
// writer thread), and a no-op until the table is due, which is at its next
// offset change or a day after it was built. A forked child keeps the
// table it inherited and never asks the C library (a parent thread may have
// held that lock at the fork).
void refreshLocalTime(std::int64_t now);
// The C library's local time of `seconds` (taking its lock); false when the
// conversion fails. Only refreshLocalTime() calls it.
bool systemLocalTime(std::int64_t seconds, Civil& out);

// --- Files ---------------------------------------------------------------
// Characters that end a folder part in a path, e.g. "/" or "/\\".
const char* pathSeparators();

using FileHandle = std::intptr_t;
constexpr FileHandle kNoFile = -1;

// Identity of a file independent of its name (device and inode, or volume
// and file index); `valid` is false when it could not be had.
struct FileId {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  bool valid = false;
  bool operator==(const FileId& o) const {
    return valid && o.valid && volume == o.volume && index == o.index;
  }
};

// Permission bits of new trace files, before the umask: 0640 unless
// setTraceFileMode() changed them. Every file the runtime keeps in a trace
// folder is created with them. Ignored on Windows, where new files take the
// access list their folder passes on.
unsigned traceFileMode();
void setTraceFileMode(unsigned mode);
// The mode of new trace folders: the file mode with execute wherever it has
// read, and rwx for the owner (0640 gives 0750).
unsigned traceFolderMode();

// Creates `folder` and any missing parents (mode traceFolderMode(), limited
// by the umask); true when it exists afterwards. An empty folder is the
// current one and always exists. Existing folders are left as they are.
bool makeFolders(const std::string& folder);

enum class CreateResult { created, exists, failed };
// Creates a new file for writing; never opens an existing name and never
// follows a link at the last component.
CreateResult createFile(const std::string& path, FileHandle& out);
// Writes all `size` bytes; false on any failure (disk full, I/O error).
bool writeAll(FileHandle file, const char* data, std::size_t size);
void closeFile(FileHandle file);
FileId fileIdentity(FileHandle file);
// Writes `size` bytes to the process's stderr, waiting at most `millis`
// milliseconds for room (a pipe nobody reads): false when they could not
// all be written in that time. On Windows a plain write.
bool writeStderrWithin(const char* data, std::size_t size, int millis);
// As writeAll, but returns 0 on success and the system's error code on
// failure (the injected one, see injectWriteFailures).
int writeAllCode(FileHandle file, const char* data, std::size_t size);
// Makes the next `count` writes through writeAllCode fail with `error` (a
// system error code such as ENOSPC), after writing `partial` bytes of each:
// the seam's way to test disk faults where no small file system can be
// mounted. 0 ends it. A negative `error` ends the process with exit status
// -error right after the partial write, as if it were killed in mid-write
// (POSIX only).
void injectWriteFailures(int count, int error, std::size_t partial);
// What openOwnFile found at a name.
enum class OwnFileResult {
  opened,        // our own regular file, now open
  missing,       // no entry of that name (or no such folder)
  link,          // a symbolic link (POSIX) or a reparse point (Windows)
  folder,        // a folder
  notRegular,    // a FIFO, a device, a socket
  foreignOwner,  // owned by another user
  tooWide,       // its permission bits give more than the mode expected
  busy,          // ours, but held by a live process (a journal's lock)
  failed,        // it could not be examined or opened
};
// True for what a scan passes by as not ours (each with one "plwrt: "
// line): neither opened, missing nor busy.
bool notOurs(OwnFileResult result);
// Opens the existing entry `name` of `folder` ("" = current folder) only when
// it is a regular file owned by the calling user whose permission bits are
// within `expectedMode` (e.g. traceFileMode(); ignored on Windows): for
// reading, or with `forAppend` for reading and appending (writes go to the
// end; a mapping and cutting the file back work too). The entry is examined
// before it is opened, so that a FIFO or device is never opened, and opened
// without following a link (O_NOFOLLOW) and without blocking; the open file
// is checked again. On Windows the owner is the file's owner SID, which must
// be the user's or the token's default owner; where the system cannot tell
// the owner (some emulators), the file counts as the user's.
OwnFileResult openOwnFile(const std::string& folder, const std::string& name, bool forAppend,
                          unsigned expectedMode, FileHandle& out);
// What an entry that openOwnFile refused is, for a "plwrt: " line, e.g.
// "a link" or "owned by another user".
std::string ownFileProblem(OwnFileResult result, unsigned expectedMode);
// Size of an open file, or -1.
std::int64_t fileSize(FileHandle file);
// Cuts an open file to `size` bytes.
bool truncateFile(FileHandle file, std::uint64_t size);
// Reads up to `size` bytes at `offset`; the count read, or -1.
std::int64_t readAt(FileHandle file, std::uint64_t offset, char* out, std::size_t size);
// True when the open file no longer has a name (deleted, or its folder
// removed).
bool fileUnlinked(FileHandle file);
// The same, and on Windows also a file deleted while open, whose name stays
// (delete-pending) until its last handle closes. Costs more on Windows.
bool deletedWhileOpen(FileHandle file);
// True when no file is at `path` any more, or another one than `id` (the
// file was deleted, its folder too, or it was renamed and the name reused):
// for a mapped file whose descriptor is closed. A path that cannot be looked
// at for another reason (no permission) counts as still there.
bool fileGoneFrom(const std::string& path, const FileId& id);
bool removeFile(const std::string& path);
// The system's text for an error code, e.g. "No space left on device".
std::string errorText(int error);
// The same into `out` (always terminated), allocating nothing.
void errorTextInto(int error, char* out, std::size_t size);
// The calling thread's last system error code.
int lastErrorCode();
// True when `error` (from lastErrorCode) says a create found its name taken:
// by another entry, or on Windows by a file deleted while still open.
bool nameTaken(int error);

// --- Mapped files ----------------------------------------------------------
// A regular file mapped shared and writable: its bytes outlive the process.
// The mapping needs no open descriptor: its owner closes it as soon as it
// can, so that a mapped file costs none (tell a live owner by what its file
// says of it, never by a lock).
struct MappedFile {
  void* base = nullptr;
  std::size_t size = 0;
  std::intptr_t handle = -1;   // the file while open, or -1
  std::intptr_t mapping = -1;  // Windows: the mapping object while open, or -1
  FileId id;                   // the file's identity, from createMapped()
};
// Creates `path` exclusively, owner-only, `size` bytes of zeros, and maps
// it. The descriptor is closed again where reserveMapped() can do without
// it (POSIX with MADV_POPULATE_WRITE, Windows); elsewhere it stays open.
bool createMapped(const std::string& path, std::size_t size, MappedFile& out);
// Maps the existing such file `name` of `folder` for a recovery and holds an
// exclusive lock on it until closeMapped(), so that two recoveries never
// write the same one; a file that another holds locked (another recovery,
// or an owner of an older runtime that held its lock while it lived) is
// left alone, `found` then being busy. Only our own regular file of mode
// 0600 or less is opened (openOwnFile); `found` (if given) receives what was
// there. False when the file is missing, not ours, locked or cannot be
// mapped.
bool openMappedForRecovery(const std::string& folder, const std::string& name, MappedFile& out,
                           OwnFileResult* found = nullptr);
// Reserves disk blocks for bytes [offset, offset + size) of the file, so that
// storing into the mapping can never fault on a full disk, and where the
// system can, maps their pages in writable, so that the first store into
// each takes no page fault. `offset` is page-aligned. False when the disk
// refused them.
bool reserveMapped(MappedFile& file, std::size_t offset, std::size_t size);
// Unmaps and closes what is still open.
void closeMapped(MappedFile& file);
// Keeps only the first `keep` bytes of a mapped file whose name is gone: the
// rest's disk blocks are freed and private zero pages take its place in the
// mapping (a store of a put that still held the file lands there, and is
// lost, instead of faulting), the file's descriptor closed. Windows keeps it
// whole (a view cannot be cut, and the file, deleted while open, goes with
// the process).
void shrinkMapped(MappedFile& file, std::size_t keep);

// --- Crashes and threads -----------------------------------------------------
// What the crash handler is told of a fault: `ends` is false when the fault
// goes to a handler of the program, which may fix it and return (the process
// then goes on). `line` says how the process ended, e.g. "plwrt: process
// ended by SIGSEGV (address 0x0) in thread 1234": null when it does not end,
// and for all but the first thread whose crash ends it. It is in static
// storage, made without allocation or lock.
using CrashHandler = void (*)(const char* line, bool ends);
// Installs `handler` for the fatal signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGABRT) or, on Windows, as the unhandled-exception filter. The handler
// runs in signal context, on the thread's alternate signal stack if it has
// one (and only when enough of it is left). Then the fault goes on as it
// came: to the handler that was there before, with the real siginfo and
// context (its mask, SA_NODEFER and SA_RESETHAND honoured), so that one that
// fixes the fault and returns lets the program go on; under the default
// action a fault of the instruction comes again with its real siginfo and a
// signal sent is raised again, so exit status and core dumps stay as they
// were; an ignored signal stays ignored. On Windows the previous filter
// decides, or the default action. A handler the program installs later
// comes first and may chain to this one. Idempotent.
void installCrashHandler(CrashHandler handler);
// Removes it again where it is still the disposition, restoring what was
// there before. Below a handler the program installed later it stays, and
// passes every fault on (that one may call it); installing it again leaves
// it there rather than putting it over that one.
void removeCrashHandler();
// Installs `handler` for the signals that end a process politely (SIGTERM,
// SIGINT, SIGHUP, SIGQUIT) where their disposition is the default one, or,
// on Windows, as a console control handler (Ctrl-C, Ctrl-Break, closing the
// console). The handler runs in signal context; then the default action
// ends the process with its usual status. A disposition the program set,
// before or after, is left alone and stays in force. Idempotent.
void installEndingHandler(void (*handler)());
// Removes it where it is still in force, restoring the default.
void removeEndingHandler();
// Blocks every asynchronous signal in the calling thread, so that no
// signal handler runs on it; faults (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGTRAP, SIGSYS) and SIGABRT still reach it. Nothing on Windows.
void blockAsyncSignals();
// True when the system has ended `thread` without it returning: Windows
// ends every other thread of a process before the libraries' exit code
// runs, wherever they were (holding a lock, inside a condition variable).
// Always false on POSIX, where exit handlers run with the threads alive.
bool threadEnded(std::thread& thread);
// True once the process is ending and the system has ended (or is ending)
// every other thread: Windows, inside ExitProcess, before the libraries'
// exit code runs. A lock or a journal record such a thread was in the middle
// of stays as it was for ever. False while other threads may still run (an
// unload, exit handlers on POSIX).
bool othersEnded();
// Lets other threads run (a short spin wait's pause).
void yieldThread();
// True while the calling thread runs on an alternate signal stack (a signal
// handler's); false where there is none (Windows).
bool onAlternateSignalStack();
// True when thread `tid` of this process (an os::threadId()) is running or
// waiting for a CPU, not asleep or waiting for a device: a thread inside a
// write that is only behind on CPU, not one whose disk is stuck. False
// where it cannot be told (Windows, a system without /proc). No allocation,
// no lock; not from a signal handler.
bool threadRunnable(std::uint64_t tid);
// Sleeps while `word` holds `value`: until wakeWaiters(word) after a change
// of it, or `timeoutMicros` passed (a return for no reason is allowed; the
// caller looks again). No lock is taken: a futex on Linux, WaitOnAddress on
// Windows, a short sleep elsewhere. Never from a signal handler.
void waitWhileEqual(const std::atomic<std::uint32_t>& word, std::uint32_t value,
                    std::int64_t timeoutMicros);
// Wakes every thread in waitWhileEqual on `word` (after the caller changed it).
void wakeWaiters(std::atomic<std::uint32_t>& word);
// While one lives, a deferred cancellation of the calling thread
// (pthread_cancel) does not act: none unwinds out of a write with a lock
// held or a journal half written; one that comes meanwhile stays pending,
// for the thread's next cancellation point once the last one is gone. May
// nest. Nothing on Windows.
class CancelHold {
 public:
  CancelHold();
  ~CancelHold();
  CancelHold(const CancelHold&) = delete;
  CancelHold& operator=(const CancelHold&) = delete;

 private:
  int previous_;
};
// A cancellation point: a pending deferred cancellation of the calling
// thread acts here, by the forced unwind (POSIX pthread_testcancel).
// Nothing on Windows.
void cancellationPoint();

// --- Folders ---------------------------------------------------------------
// The folder of traces, opened once: files are created relative to it, so
// that a folder renamed away and replaced by a link is not followed (the
// files keep going into the folder that was opened). When the folder has
// been deleted, the next creation makes it again by its path and opens the
// new one, refusing a link in its place. On Windows, which has no creation
// relative to a folder handle, the path is checked before each creation
// instead: it must still be a folder and not a reparse point. Creations of
// several threads may run at once.
class TraceFolder {
 public:
  TraceFolder() = default;
  ~TraceFolder();
  TraceFolder(const TraceFolder&) = delete;
  TraceFolder& operator=(const TraceFolder&) = delete;
  // The open folder `path` ("" = current folder), made with its parents if
  // missing, shared by every trace of the process that names it, so that
  // the traces of a folder hold one descriptor between them; it closes with
  // the last of them. A shared one that is no longer the folder at `path`
  // (renamed away, or deleted and made again) is not handed out again: the
  // path is opened afresh. Null when that fails.
  static std::shared_ptr<TraceFolder> openShared(const std::string& path);
  // Lets go of one that openShared() gave (each must be let go of this way);
  // the last one closes it.
  static void releaseShared(std::shared_ptr<TraceFolder>& folder);
  // Makes `path` ("" = current folder) with its parents if missing and opens
  // it; false when that fails.
  bool open(const std::string& path);
  // Creates the new file `name` in the folder (mode traceFileMode()); never
  // opens an existing name and never follows a link at the last component.
  CreateResult create(const std::string& name, FileHandle& out);
  // The same for a name in a fixed buffer; allocates nothing on POSIX (the
  // crash handler's rotation), unless the folder has to be made again.
  CreateResult create(const char* name, FileHandle& out);
  const std::string& path() const { return path_; }
  // Journals, relative to the folder as trace files are (the last
  // component never a link): createMapped() of `name` in it; whether
  // `name` in it is no longer the file `id` (fileGoneFrom); and deleting
  // `name` in it (allocates nothing on POSIX).
  bool createMapped(const std::string& name, std::size_t size, MappedFile& out);
  bool fileGone(const char* name, const FileId& id) const;
  bool remove(const char* name) const;

 private:
  // True while the open folder is still the one at its path.
  bool stillAtPath() const;
  bool reopen();
  std::atomic<std::intptr_t> handle_{-1};
  std::intptr_t retired_ = -1;  // the one a reopen replaced: in use a moment longer
  std::atomic<bool> reopening_{false};
  std::string path_;
};

// A regular file directly in a folder, as a scan found it. Links, folders
// and other kinds are never listed, nor files of another owner (on Windows
// by the owner SID, as openOwnFile judges it).
struct FolderEntry {
  std::string name;
  std::int64_t modified = 0;  // seconds since 1970-01-01 UTC
  FileId id;
};

// Names of the entries directly in `folder` that start with '.' and end in
// `suffix` (cheap: no file is opened or examined). Empty when the folder
// cannot be read.
std::vector<std::string> hiddenNamesEndingIn(const std::string& folder, const char* suffix);

// An open folder: listing and deletion relative to the folder itself, so that
// no link in a name is ever followed.
class Folder {
 public:
  Folder() = default;
  ~Folder();
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  // Opens `path` ("" = current folder); false when it is not a readable folder.
  bool open(const std::string& path);
  // The regular files directly in the folder; false when the scan failed.
  bool list(std::vector<FolderEntry>& out);
  // Deletes the entry `name` if it is still the regular file `expected` and
  // still our own; never a link, never a folder. False when nothing was
  // deleted.
  bool remove(const FolderEntry& expected);

 private:
  std::intptr_t handle_ = -1;
  std::string path_;
};

// --- Shared memory -------------------------------------------------------
// A mapped shared-memory object.
struct SharedRegion {
  void* base = nullptr;
  std::size_t size = 0;
  // What keeps it open: -1 for a ring made on POSIX, whose mapping and name
  // need no descriptor; on Windows the mapping object, whose name lasts only
  // as long as a handle to it.
  std::intptr_t handle = -1;
  std::string name;  // the operating system's name of the object
};

// The scope of ring names: empty (the default), or a word of 1 to 32
// characters of A-Z a-z 0-9 _ - that every ring name then carries after
// "plwrt-" ("/plwrt-<scope>.<uid>.<pid>.<trace name>", on Windows
// "Local\plwrt-<scope>.<pid>.<trace name>"). Rings are made, found, listed
// and removed within the scope in force alone, so that programs of one
// scope (a test suite) never see or remove those of another. `scope` must
// stay valid for the process; set before the first ring is made or looked
// for (from PLWRT_RING_SCOPE, Environment.h).
void setRingScope(const char* scope);
// "plwrt", or "plwrt-<scope>": how every ring name in force begins.
std::string ringStem();

enum class RingResult { ok, exists, noSpace, failed };
// Creates the ring object of trace `traceName` of this process, readable and
// writable by the owning user only, with all `size` bytes reserved (a full
// memory file system fails here, not on first touch), zero-filled, mapped.
RingResult createShared(const std::string& traceName, std::size_t size, SharedRegion& out);
// Makes the next `count` createShared calls fail as on a full memory file
// system (tests of a trace without its ring).
void injectSharedFailures(int count);
// Removes a stale object of that name left by an earlier process with the
// same id, if it is the calling user's own regular object; true when the
// name is free afterwards.
bool removeStaleShared(const std::string& traceName);
// Another process of the user may cut a ring's object short (truncate it):
// on POSIX a store into a page past the new end raises SIGBUS. Once
// guardShared() took the writer's region, such a fault, taken by the crash
// handler, maps private zero pages in its place (the store and every later
// one land there, read by no one) and raises `*cut`; the ring is over for
// its trace. False when no guard could be had (the ring then goes on
// unguarded). On Windows a mapped object cannot be cut short: nothing to
// guard. closeShared() and detachShared() end the guard.
bool guardShared(const SharedRegion& region, std::atomic<bool>* cut);
// Unmaps and closes without taking the name away (a forked child leaving
// its parent's ring alone).
void detachShared(SharedRegion& region);
// Takes the object's name away so that no new reader finds it; the mapping
// stays valid.
void unlinkShared(SharedRegion& region);
// Unmaps and closes (after unlinkShared, or for a reader).
void closeShared(SharedRegion& region);
// Maps the ring of trace `traceName` in process `pid` read-only.
bool openSharedReadOnly(std::uint64_t pid, const std::string& traceName, SharedRegion& out);
// True while the ring of that trace is still published under its name.
bool sharedExists(std::uint64_t pid, const std::string& traceName);

struct RingName {
  std::uint64_t pid = 0;
  std::string traceName;
  std::string object;  // the operating system's name of the object
};
// The published rings of the calling user's processes (not checked for life),
// by name only: anyone may have made an object of such a name. Empty where
// the platform cannot enumerate them.
std::vector<RingName> listShared();

// Creates the ring under a fallback name of trace `traceName` of this
// process that holds a random part, for when the plain name is taken by an
// object that is not ours (listShared() and findShared() know such names).
RingResult createSharedRandom(const std::string& traceName, std::size_t size, SharedRegion& out);
// The names of the objects that may be the ring of trace `traceName` of
// process `pid`: the plain name and any fallback name.
std::vector<std::string> findShared(std::uint64_t pid, const std::string& traceName);
// Removes the calling user's own ring objects whose process has ended (one
// scan of the objects); appends each removed one to `removed` when given.
void removeDeadShared(std::vector<RingName>* removed);

// A ring object opened for reading by copy, never mapped: each read is a
// pread checked against the object's size at that moment, so an object that
// shrinks gives a failed read, never a signal, and reading a hole never
// allocates memory.
class SharedFile {
 public:
  SharedFile() = default;
  ~SharedFile() { close(); }
  SharedFile(const SharedFile&) = delete;
  SharedFile& operator=(const SharedFile&) = delete;
  // Opens `object` (a name from findShared or listShared) if it is a regular
  // object owned by the calling user with mode 0600; otherwise false, with
  // the reason in `why`. Opening never blocks (a FIFO in its place).
  bool open(const std::string& object, std::string& why);
  // The object's current size; false, with the reason, when it is not wholly
  // allocated (a ring is reserved whole) or larger than any ring.
  bool size(std::uint64_t& out, std::string& why);
  // Copies exactly `bytes` bytes at `offset`; false when they are not there.
  bool read(std::uint64_t offset, void* out, std::size_t bytes);
  // True while the name it was opened by still names this object.
  bool published() const;
  void close();

 private:
  std::intptr_t handle_ = -1;
  std::string object_;
  FileId id_;
#if defined(_WIN32)
  void* view_ = nullptr;  // a mapping cannot shrink there: it is read mapped
  std::size_t viewSize_ = 0;
#endif
};
// --- Sockets (forwarding) -------------------------------------------------
using Socket = std::intptr_t;
constexpr Socket kNoSocket = -1;
// Prepares the socket library (Winsock) once; false when it cannot be used.
bool socketsReady();
// A non-blocking TCP connection to `host`:`port` (a name or a numeric
// address), made within `timeoutMs`; kNoSocket when none could be made.
Socket connectStream(const std::string& host, std::uint16_t port, int timeoutMs);
// A connected UDP socket to `host`:`port`; kNoSocket on failure.
Socket openDatagram(const std::string& host, std::uint16_t port);
// Sends a prefix of `size` bytes, waiting at most `timeoutMs` for room:
// the bytes sent, 0 when no room came in time, -1 when the connection failed.
// For a datagram socket one call sends one datagram.
long sendSome(Socket socket, const char* data, std::size_t size, int timeoutMs);
void closeSocket(Socket socket);
// The machine's name as gethostname() gives it; empty when unknown.
std::string hostName();

// --- Console (standard error) ----------------------------------------------
// The longest line written with one write that no other write cuts into
// (PIPE_BUF on POSIX).
constexpr std::size_t kConsoleLine = 4096;
// Makes the process's way to write its standard error without waiting
// (once; at a trace's open, never on a put): on POSIX a pipe, FIFO or
// terminal is opened afresh through /proc/self/fd/2 with O_NONBLOCK, so
// that the program's own descriptor 2 keeps its flags; a socket is sent to
// with MSG_DONTWAIT; a regular file is written as it is. On Windows a
// console gets VT sequences turned on through the console API.
void openConsole();
// True when standard error is a terminal (the console opened first), and
// when it is one that shows colour sequences.
bool consoleIsTerminal();
bool consoleShowsColour();
enum class ConsoleWrite { written, full, failed };
// One write of `length` (at most kConsoleLine) bytes: written whole, or
// `full` when the pipe or terminal has no room now (nothing written), or
// `failed`. Never waits, allocates nothing, takes no lock: a signal
// handler's put may call it.
ConsoleWrite writeConsole(const char* data, std::size_t length);

}  // namespace os
}  // namespace plwrt

#endif  // PLWRT_OS_H
