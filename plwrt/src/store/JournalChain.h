// JournalChain.h - a trace's journals: the one made at open, and one more
// each time the file of the one in use is deleted while the trace lives
// (alone or with its folder).
//
// Puts read journal() (any thread, a signal handler's too); everything else
// belongs to the holder of the trace's write lock. A re-made journal is
// published to the puts first, then the old one is sealed (its claim cursor
// and loss count, each with one read-modify-write: Journal::retireInto):
// a put ordered before the seal stays in the old journal, one after it
// finds the seal and goes on into the new one. The old journal's lines are
// written before any line of the new one, its stamps carried over; once
// all of it is written it keeps only its header's page, while the trace
// lives, as a put may still hold it.
#ifndef PLWRT_JOURNAL_CHAIN_H
#define PLWRT_JOURNAL_CHAIN_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "store/Journal.h"
#include "store/TraceFile.h"

namespace plwrt {

class JournalChain {
 public:
  JournalChain() = default;
  JournalChain(const JournalChain&) = delete;
  JournalChain& operator=(const JournalChain&) = delete;

  // The journal the puts use.
  Journal& journal() const { return *live_.load(std::memory_order_acquire); }

  // --- put side (any thread) ---
  // A put's record into the journal in use, following a re-made one: as
  // Journal::put; kMoved only once its claims are closed (at exit).
  int put(const Journal::StampSource& clock, std::uint64_t tid, int level, const char* text,
          std::size_t length, int error, bool& wake, std::uint64_t& stamp);
  // Counts a line lost before it reached the journal.
  void countLost(int error);
  // A line into the recorder of the journal in use (Journal::record).
  void record(std::uint64_t tid, int level, const char* text, std::size_t length,
              std::uint64_t stamp);
  // As put, with the recorder's lines placed first (Journal::putWithDump).
  int putWithDump(Journal::Dump& dump, const Journal::StampSource& clock, std::uint64_t tid,
                  int level, const char* text, std::size_t length, int error, bool& wake,
                  std::uint64_t& stamp);

  // --- under the trace's write lock ---
  // Makes the first journal of `file` with a ring of `ringBytes` (the size
  // every re-made one gets too). 0 or the system's error code.
  // With a recorder of `recorderLines` in it (0: none), as every re-made
  // one.
  int create(const TraceFile& file, std::size_t ringBytes, std::uint32_t recorderLines = 0);
  std::size_t ringBytes() const { return ringBytes_; }
  std::uint32_t recorderLines() const { return recorderLines_; }
  // Bytes waiting in the journals (any thread).
  std::uint64_t pending() const;
  // Lines lost and not yet reported in the file, in every journal.
  std::uint64_t unreportedLosses() const;
  // Makes the journal again when its file was deleted; `trace` names it in
  // the reports. Allocates (a failure is tried again at the next look).
  void renew(const TraceFile& file, const std::string& trace);
  // The lines of a retired journal, then the live one's, into `file`.
  // 0 or the error code of the failed write.
  int drain(TraceFile& file, char* buffer, std::size_t bytes, journal::Pass pass,
            std::uint64_t* written = nullptr);
  // In a forked child: lets go of every journal without touching it
  // (allocates nothing, takes no lock).
  void detach();

 private:
  void renewOrThrow(const TraceFile& file, const std::string& trace);

  std::atomic<Journal*> live_{&first_};      // the journal in use
  std::atomic<Journal*> retiring_{nullptr};  // sealed, lines not all written
  std::size_t ringBytes_ = 0;
  std::uint32_t recorderLines_ = 0;
  std::vector<std::unique_ptr<Journal>> renewed_;
  Journal first_;  // made at open
};

}  // namespace plwrt

#endif  // PLWRT_JOURNAL_CHAIN_H
