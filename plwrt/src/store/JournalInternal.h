// JournalInternal.h - what the journal's rooms share and nobody else uses:
// Journal.cpp (creation, reservation, the journal's life), JournalPut.cpp
// (the put side), JournalDrain.cpp (the writer: lines into the trace file)
// and JournalRecovery.cpp (taking up a journal from its last commit, and
// the journals of dead processes).
#ifndef PLWRT_JOURNAL_INTERNAL_H
#define PLWRT_JOURNAL_INTERNAL_H

#include <cstdint>

#include "os/Os.h"
#include "store/JournalLayout.h"

namespace plwrt {
namespace journal {

// The reservation of a ring whose disk blocks are all reserved (or one that
// reserves no more: a recovered or a sealed journal).
constexpr std::uint64_t kAllReserved = ~std::uint64_t{0};
// The reason of the lines a recovery finds cut off in their put.
constexpr int kCutOff = -1;
// The reason of the records the writer passed by (a put that did not finish
// within the stall bound).
constexpr int kStalled = -3;
// The reason of a loss line for records longer than the process's file-size
// limit, which the writer passed by (written as EFBIG's text).
constexpr int kTooLong = -2;

inline Header& header(const os::MappedFile& map) { return headerAt(map.base); }

// What the header says of this process: its start, boot and pid namespace,
// read once per process id (a forked child reads its own). No allocation,
// no lock: a forked child's first put makes its journal.
struct Owner {
  std::uint64_t start, boot, space;
};
Owner thisProcess();

}  // namespace journal
}  // namespace plwrt

#endif  // PLWRT_JOURNAL_INTERNAL_H
