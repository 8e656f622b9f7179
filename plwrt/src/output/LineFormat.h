// LineFormat.h - a trace line as the put path writes it, in the shape of
// format/LinePrefix.h, and what each thread keeps between puts to build it cheaply: the text of
// its process and thread id, and the date and time text of the last second
// it formatted.
#ifndef PLWRT_LINE_FORMAT_H
#define PLWRT_LINE_FORMAT_H

#include <cstddef>
#include <cstdint>

#include "format/LinePrefix.h"

namespace plwrt {

// What a thread keeps between puts, reached once per put. Trivially
// destructible on purpose: a thread_local with a destructor registers a
// thread-exit handler, which pins the module in memory (dlclose could no
// longer unload it), and would already be gone for a put from a static
// destructor.
struct ThreadState {
  std::uint64_t pid;        // the process `ids` was formatted for
  std::int64_t second;      // the second `date` holds, -1 for none
  std::uint64_t lastStamp;  // microseconds of this thread's last line
  std::uint32_t slot;       // 1 + the thread's number, 0 before its first put
  std::uint32_t idsLength;
  bool inPut;          // a put of this thread is under way (a signal handler's put sees it)
  bool nested;         // this put interrupted another one (formats without the caches)
  unsigned char form;  // the time form `date` holds
  // The date and time text of `second`, then its zone text.
  char date[lineprefix::kDateTimeChars + lineprefix::kLongestZone];
  char ids[44];       // "<pid> <tid> "
  std::uint64_t tid;  // the thread's id as `ids` holds it
  // The frame of the put that set inPut: a later put at or above it, not on
  // an alternate signal stack, finds inPut left by a jump out of that put.
  std::uintptr_t putFrame;
};

// Thread-locals of the runtime use the initial-exec model where the
// platform has it: one register-relative access instead of a call per use.
// Sanitizer builds keep the default model, which their run-time follows.
#if defined(__ELF__) && !defined(PLWRT_NO_INITIAL_EXEC) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(__SANITIZE_THREAD__)
#define PLWRT_TLS __attribute__((tls_model("initial-exec")))
#else
#define PLWRT_TLS
#endif

extern thread_local ThreadState t_threadState PLWRT_TLS;
// Gives the calling thread its number and ids (its first put, or after fork).
void initThreadState(ThreadState& state);

// The calling thread's state, its ids filled in for this process.
inline ThreadState& threadState() {
  ThreadState& state = t_threadState;
  if (__builtin_expect(state.slot == 0, 0)) initThreadState(state);
  return state;
}
// In a forked child: forgets the calling thread's ids.
void resetThreadState();
// The thread numbers handed out so far: every ThreadState::slot is at most
// this.
std::uint32_t threadsNumbered();

// Microseconds since 1970-01-01 UTC for a line of the calling thread: the
// stamp clock (os::stampMicros), never earlier than `floor`, nor than the
// thread's previous stamp unless the clock stepped back (by
// os::kClockStepMicros or more), which the stamps then follow.
std::uint64_t takeStamp(ThreadState& thread, std::uint64_t floor);
// takeStamp(thread, 0) with the clock read in order (os::stampMicrosInOrder):
// the stamp a journal claim reads.
std::uint64_t takeStampInOrder(ThreadState& thread);

// Length of the line prefix (everything before the text) for `level`, its
// time in `form` (lineprefix::writeForm(), read once for the line).
std::size_t prefixLength(const ThreadState& thread, int level, unsigned form);
// Writes the prefix for `stamp` and `level` at `out`, its time in `form`;
// returns its end.
char* writePrefix(char* out, ThreadState& thread, std::uint64_t stamp, int level, unsigned form);
// The longest prefix: the date, micros and zone, the ids' text, a level of
// ten digits and its sign, a blank.
constexpr std::size_t kLongestPrefix =
    lineprefix::kIdsAt + lineprefix::kLongestZone + sizeof(ThreadState::ids) + 12;

}  // namespace plwrt

#endif  // PLWRT_LINE_FORMAT_H
