// JournalLayout.h - the byte layout of a trace's journal file, shared by the
// process that writes it (the put side and the writer) and the recovery of a
// dead process's journal.
//
// A journal is a 4 KiB header followed by a ring of `ringBytes` bytes (a
// power of two, 64 KiB to 1 GiB). A position counts the bytes claimed since
// the journal was made; it lives at ring offset position % ringBytes. A
// record starts at a position that is a multiple of 16: a 32-byte record
// header, the text, and padding up to the next multiple of 16. A record
// that would run past the ring's end leaves a pad there instead (only the
// pad's first 16 bytes are written) and goes to the ring's start.
//
// A put claims its bytes by a compare-exchange of the claim cursor from its
// position to the record's end; its first store then is a compare-exchange
// of the claim's first word to claimedWord (the claim's size, a pad's
// included), so that the writer knows where it ends. It writes the record
// header and the text, and makes the claim ready last with a
// compare-exchange of the first word from claimed to kLine (or kPad, after
// storing the record's word behind the pad), with release. A claim that
// stays unready for longer than the writer waits is passed by: the writer's
// compare-exchange of its first word to cutWord (of every word up to the next
// claim when the put has not even marked it claimed), after which the put's
// fails (the put returns 0 and the file counts the line lost). The writer loads the state word with
// acquire, writes the records in position order up to the first one not ready, sets their state
// words back to 0 and then publishes the read position, with release, before the puts may claim
// those bytes again. Bit 63 of the claim cursor and of the loss count (kSealed) is set when the
// journal was replaced (its file was deleted): no claim and no loss count goes in after it.
//
// Every record carries a check word, a mix of the header's salt, its
// position, its state, its length, level, stamp and thread id: recovery
// takes only records whose check word matches, and after a record cut off
// by its process's end finds the next whole one by its check, in steps of
// 16 bytes.
//
// After each write to the trace file, the writer fills the commit slot that
// is not current and then stores its number in the commit index, with
// release: recovery reads the slot the index names. The magic is stored
// last at creation, as one 64-bit word with release: a recovery that finds
// it finds the rest of the header (its owner among it) too.
//
// Header (host byte order, offsets in bytes; the ring starts at 4096):
//    0  8 bytes  magic "PLWRJRN2"
//    8  u32      version (3; 2 is still read)
//   12  u32      header bytes (4096)
//   16  u64      ringBytes
//   24  u64      pid of the process that wrote it
//   32  u64      file-size limit of the trace's files (0 = none)
//   40  i32[6]   the trace's start: year, month, day, hour, minute, second
//   64  u32      length of the trace name (1 to 64)
//   68  68 bytes the trace name, no terminator
//  136  u64      salt of the check words
//  144  u32      commit index: the current commit slot (0 or 1) (atomic)
//  148  u32      timeForm (0 before the time forms)
//  152  2 x 56   commit slots, each seven u64: trace file sequence, its size
//                after the last committed write, bytes of a direct write
//                under way beyond that size, the losses that write reports,
//                the ring position of the next record to write, the stamp of
//                the last line written, the losses reported in the file
//  320  u64      claim cursor: bytes claimed, | kSealed (atomic)
//  328  u64      a put's cached copy of the read position (atomic)
//  384  u64      lines dropped, | kSealed (atomic)
//  392  i32      reason (error code) of the last drop (atomic)
//  448  u64      read position: bytes the writer is done with (atomic)
//  Version 3 only (zeros in version 2):
//  512  u64      owner's start (os::processStart)
//  520  u64      owner's boot
//  528  u64      owner's pid namespace
//  536  u32      released: the owner closed it for good with lines in it
//                (atomic)
//  540  u32      rotation by the clock, as TimeRule's word (0: none, as in
//                journals made before it)
//  544  u32      retired (atomic): 0 in use; kRetiredSealed once another
//                journal took its place (its commits then go on here too,
//                while its own lines are written); kRetiredWritten once all
//                of them are: the trace file owes it nothing, and recovery
//                deletes it, touching no file
//  The recorder (zeros in a journal without one):
//  576  u32      recorder slots (0 = none, at most kMostRecorderLines)
//  580  u32      bytes of a slot (kSlotBytes)
//  584  u64      file offset of the first slot (4096 + ringBytes)
//  640  u64      recorder lines claimed (atomic)
//  704  u64      recorder lines dumped: those claimed before it are in the
//                file or in the ring (atomic)
// Record (at a multiple of 16 in the ring):
//    0  u32      state: kLine, kPad; anything else is not ready (0,
//                claimedWord, cutWord) (atomic, made ready last)
//    4  u32      text bytes (a pad: its bytes, up to the ring's end)
//    8  u32      check word
//   12  i32      level (a pad: 0 and what follows is not written)
//   16  u64      stamp, microseconds since 1970 UTC
//   24  u64      thread id
//   32  ...      text, no terminator, then zeros to a multiple of 16
// A record of state kRecorded is a recorder's line placed in the ring by a
// dump: it is written under its own stamp, which moves no later line's. One
// of state kVoid holds nothing (a recorder line overwritten while a dump
// copied it) and is passed by.
//
// The recorder follows the ring: its slots of kSlotBytes, the line claimed
// as number n (from 0) in slot n % slots:
//    0  u64      state: n + 1 when whole, (n + 1) | kSlotBusy while written,
//                0 empty (atomic, stored last)
//    8  u32      text bytes (at most kSlotText; a longer text is cut)
//   12  i32      level
//   16  u64      stamp
//   24  u64      thread id
//   32  u32      check word (checkWord of the slot's number, state kRecorded)
//   40  ...      text
#ifndef PLWRT_JOURNAL_LAYOUT_H
#define PLWRT_JOURNAL_LAYOUT_H

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace plwrt {
namespace journal {

// The magic's last character names the layout family, not the version: '1'
// was the first journal (of per-thread segments, version 1, no longer
// read), '2' is the one byte ring claimed in order, since version 2.
// Version 3 kept that family: it added its owner at the header's end, so
// every field of version 2 stays where it was and a version 2 journal is
// still recovered (its owner held a lock on its file while it lived: it is
// recovered once a recovery can take that lock).
constexpr char kMagic[8] = {'P', 'L', 'W', 'R', 'J', 'R', 'N', '2'};
constexpr std::uint32_t kVersion = 3;
constexpr std::uint32_t kLockedVersion = 2;
// The journal file's name ends in this (Journal::fileName).
constexpr char kSuffix[] = ".plwrt-journal";

constexpr std::size_t kHeaderBytes = 4096;
constexpr std::size_t kRecordHeaderBytes = 32;
constexpr std::size_t kSmallestRing = 64 * 1024;
constexpr std::size_t kLargestRing = std::size_t{1} << 30;

// A record's state word.
constexpr std::uint32_t kNotReady = 0;
constexpr std::uint32_t kLine = 1;
constexpr std::uint32_t kPad = 2;
constexpr std::uint32_t kRecorded = 3;
constexpr std::uint32_t kVoid = 4;

// The recorder's slots.
constexpr std::size_t kSlotBytes = 512;
constexpr std::size_t kSlotHeaderBytes = 40;
constexpr std::size_t kSlotText = kSlotBytes - kSlotHeaderBytes;
constexpr std::uint32_t kMostRecorderLines = 100000;
constexpr std::uint64_t kSlotBusy = std::uint64_t{1} << 63;

// Set in the claim cursor and the loss count of a journal whose file was
// deleted: no claim and no loss count goes into it after that
// (Journal::retireInto).
constexpr std::uint64_t kSealed = std::uint64_t{1} << 63;

// The header's retired word.
constexpr std::uint32_t kInUse = 0;
constexpr std::uint32_t kRetiredSealed = 1;
constexpr std::uint32_t kRetiredWritten = 2;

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
  std::uint32_t rotateTime;  // TimeRule's word, 0 = none
  // kInUse, kRetiredSealed or kRetiredWritten: a journal that another took
  // the place of says so (it may stay behind in a renamed folder, or under
  // a name it was renamed to).
  std::atomic<std::uint32_t> retired;
  // The recorder: its slots, claimed by number (recorderNext) and dumped up
  // to recorderDumped. No slots: no recorder.
  alignas(64) std::uint32_t recorderSlots;
  std::uint32_t recorderSlotBytes;
  std::uint64_t recorderAt;
  alignas(64) std::atomic<std::uint64_t> recorderNext;
  alignas(64) std::atomic<std::uint64_t> recorderDumped;
};
static_assert(sizeof(Header) <= kHeaderBytes, "journal header too large");
// The offsets above, on every compiler: a journal is read by the process
// that recovers it, built perhaps by another compiler.
static_assert(offsetof(Header, nameLength) == 64 && offsetof(Header, salt) == 136 &&
                  offsetof(Header, commits) == 152 && sizeof(Commit) == 56 &&
                  offsetof(Header, cursor) == 320 && offsetof(Header, lost) == 384 &&
                  offsetof(Header, read) == 448 && offsetof(Header, ownerStart) == 512 &&
                  offsetof(Header, released) == 536 && offsetof(Header, rotateTime) == 540 &&
                  offsetof(Header, retired) == 544 && offsetof(Header, recorderSlots) == 576 &&
                  offsetof(Header, recorderNext) == 640 && offsetof(Header, recorderDumped) == 704,
              "journal header of another layout");

// A record's header; the text follows it. A pad (to the ring's end) has
// only its first 16 bytes.
struct Record {
  std::atomic<std::uint32_t> state;  // kNotReady, kLine, kPad; stored last
  std::uint32_t length;              // text bytes (a pad: its bytes)
  std::uint32_t check;
  std::int32_t level;
  std::uint64_t stamp;  // microseconds since 1970 UTC
  std::uint64_t tid;
};
static_assert(sizeof(Record) == kRecordHeaderBytes && offsetof(Record, stamp) == 16,
              "record header of another layout");

// A recorder slot's header; the text follows it.
struct Slot {
  std::atomic<std::uint64_t> state;  // n + 1, | kSlotBusy while written; stored last
  std::uint32_t length;
  std::int32_t level;
  std::uint64_t stamp;
  std::uint64_t tid;
  std::uint32_t check;
  std::uint32_t unused;
};
static_assert(sizeof(Slot) == kSlotHeaderBytes && offsetof(Slot, check) == 32,
              "recorder slot of another layout");

// The header of the journal mapped at `base`.
inline Header& headerAt(void* base) { return *static_cast<Header*>(base); }

// Bytes in the ring of a record of `length` text bytes.
inline std::uint64_t recordBytes(std::uint64_t length) {
  return (kRecordHeaderBytes + length + 15) & ~std::uint64_t{15};
}

// The check words' mix (and the salt's and the fallback names').
inline std::uint32_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return static_cast<std::uint32_t>(x);
}

// The first word of a claim at `position` of `bytes` (its pad and its
// records), while its put is under way: the top bit, 8 bits of the position
// mixed with the journal's salt (a claim of another lap does not pass for
// it) and the claim's size in 16-byte units (0 for a claim of 128 MiB or
// more, which is not passed by).
constexpr std::uint32_t kClaimedBit = 0x80000000u;
constexpr std::uint64_t kLargestSized = std::uint64_t{0x7fffff} << 4;
inline std::uint32_t sizeField(std::uint64_t bytes) {
  return bytes > kLargestSized ? 0 : static_cast<std::uint32_t>(bytes >> 4);
}
inline std::uint32_t claimedWord(std::uint64_t salt, std::uint64_t position, std::uint64_t bytes) {
  return kClaimedBit | (mix(salt ^ position) & 0xffu) << 23 | sizeField(bytes);
}
// The first word of a claim of `bytes` the writer passed by (and every
// 16-byte word of a claim whose put had not marked it claimed): one of its
// own for each position, so that a put that read the word before the pass,
// or in an earlier lap, cannot take it back, with the claim's size, so that
// the writer's release steps over it (its put may still be storing into it).
// It stays there: only ready records are released.
inline std::uint32_t cutWord(std::uint64_t salt, std::uint64_t position, std::uint64_t bytes) {
  return 0x40000000u | (mix(salt ^ ~position) & 0x7fu) << 23 | sizeField(bytes);
}
// The size of the claim a claimed or cut word names.
inline std::uint64_t claimedBytes(std::uint32_t word) {
  return static_cast<std::uint64_t>(word & 0x7fffffu) << 4;
}

// The check word of a record at `position` of a journal salted `salt` (a
// pad's level, stamp and thread id are 0).
inline std::uint32_t checkWord(std::uint64_t salt, std::uint64_t position, std::uint32_t state,
                               std::uint32_t length, std::int32_t level, std::uint64_t stamp,
                               std::uint64_t tid) {
  return mix(salt ^ position ^ (static_cast<std::uint64_t>(state) << 32 | length) ^
             mix(static_cast<std::uint64_t>(static_cast<std::uint32_t>(level)) ^ stamp * 31 ^
                 tid * 0x9E3779B97F4A7C15ULL));
}

}  // namespace journal
}  // namespace plwrt

#endif  // PLWRT_JOURNAL_LAYOUT_H
