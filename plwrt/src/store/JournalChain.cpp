// JournalChain.cpp - a trace's journal, made again when its file is deleted.
#include "store/JournalChain.h"

#include "env/Reporter.h"
#include "os/Os.h"

namespace plwrt {

namespace {

// The journals a trace makes again after deletions. Each costs a page while
// the trace lives (on Windows its whole mapping, which a view cannot shed):
// a folder whose cleaner takes it again and again gets a bounded number.
#if defined(_WIN32)
constexpr std::size_t kMostRenewals = 16;
#else
constexpr std::size_t kMostRenewals = 256;
#endif

}  // namespace

int JournalChain::create(const TraceFile& file, std::size_t ringBytes,
                         std::uint32_t recorderLines) {
  ringBytes_ = ringBytes;
  recorderLines_ = recorderLines;
  return journal().create(file, ringBytes, recorderLines);
}

void JournalChain::record(std::uint64_t tid, int level, const char* text, std::size_t length,
                          std::uint64_t stamp) {
  // A sealed journal: the next one keeps it.
  while (!journal().record(tid, level, text, length, stamp)) {
  }
}

int JournalChain::putWithDump(Journal::Dump& dump, const Journal::StampSource& clock,
                              std::uint64_t tid, int level, const char* text, std::size_t length,
                              int error, bool& wake, std::uint64_t& stamp) {
  for (;;) {
    const int placed =
        journal().putWithDump(dump, clock, tid, level, text, length, error, wake, stamp);
    if (placed != Journal::kMoved) return placed;
  }
}

int JournalChain::put(const Journal::StampSource& clock, std::uint64_t tid, int level,
                      const char* text, std::size_t length, int error, bool& wake,
                      std::uint64_t& stamp) {
  // A journal sealed as the writer made it again: the next one (published
  // before the seal) takes the line. At most a few rounds: each is a
  // re-made journal.
  // A journal whose claims were closed at exit, with no next one: kMoved.
  for (;;) {
    Journal& live = journal();
    const int placed = live.put(clock, tid, level, text, length, error, wake, stamp);
    if (placed != Journal::kMoved || &journal() == &live) return placed;
  }
}

void JournalChain::countLost(int error) {
  while (!journal().countLost(error)) {
  }
}

std::uint64_t JournalChain::pending() const {
  const Journal* retiring = retiring_.load(std::memory_order_acquire);
  return journal().pending() + (retiring ? retiring->pending() : 0);
}

std::uint64_t JournalChain::unreportedLosses() const {
  const Journal* retiring = retiring_.load(std::memory_order_relaxed);
  return journal().unreportedLosses() + (retiring ? retiring->unreportedLosses() : 0);
}

void JournalChain::renew(const TraceFile& file, const std::string& trace) {
  try {
    renewOrThrow(file, trace);
  } catch (...) {
    // Out of memory: tried again at the next look.
  }
}

void JournalChain::renewOrThrow(const TraceFile& file, const std::string& trace) {
  Journal& live = journal();
  if (retiring_.load(std::memory_order_relaxed) || !live.open() || !live.fileGone()) return;
  if (renewed_.size() >= kMostRenewals) {
    report(trace, "journal not made again",
           "its journal " + live.path() + " was deleted " + std::to_string(kMostRenewals) +
               " times: not made again");
    return;
  }
  std::unique_ptr<Journal> made(new Journal());
  renewed_.reserve(renewed_.size() + 1);
  Journal& next = *made;
  int error = next.create(file, ringBytes_, recorderLines_);
  if (error != 0 && !file.folder.empty() && !file.dir) {
    // Its folder went with it: made again (an open folder makes itself
    // again, refusing a link in its place).
    os::makeFolders(file.folder.substr(0, file.folder.size() - 1));
    error = next.create(file, ringBytes_, recorderLines_);
  }
  if (error != 0) {
    // Tried again at the next look; the lines go on into the deleted file.
    report(trace, "journal not made again",
           "its journal " + live.path() +
               " was deleted and cannot be made again: " + os::errorText(error));
    return;
  }
  std::string said = "its journal was deleted: made again as " + next.path();
  // Nothing below throws (the vector's room is reserved).
  renewed_.push_back(std::move(made));
  // Published first, then the old one sealed: a put that finds the seal
  // finds the new journal.
  live_.store(&next, std::memory_order_release);
  live.retireInto(next);
  retiring_.store(&live, std::memory_order_release);
  report(trace, "journal made again", said);
}

int JournalChain::drain(TraceFile& file, char* buffer, std::size_t bytes, journal::Pass pass,
                        std::uint64_t* written) {
  Journal& live = journal();
  std::uint64_t before = 0;
  if (Journal* retiring = retiring_.load(std::memory_order_relaxed)) {
    // Its lines come before every line of the live journal, which waits.
    retiring->liftTo(live.lastStamp());
    const std::uint64_t wrote = retiring->lastStamp();
    const int error = retiring->drain(file, buffer, bytes, journal::Pass::final, &before);
    // The live journal's lines follow the ones it wrote (a step of the
    // clock back among them too).
    if (retiring->lastStamp() != wrote) live.followOn(*retiring);
    if (written) *written = before;
    if (error != 0 || !retiring->retired()) return error;
    retiring_.store(nullptr, std::memory_order_release);
    retiring->releaseRing();
  }
  const int error = live.drain(file, buffer, bytes, pass, written);
  if (written) *written += before;
  return error;
}

void JournalChain::detach() {
  first_.detach();
  for (const std::unique_ptr<Journal>& journal : renewed_) journal->detach();
  retiring_.store(nullptr, std::memory_order_relaxed);
}

}  // namespace plwrt
