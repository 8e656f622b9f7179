// LineFormat.cpp - the text of a trace line.
#include "output/LineFormat.h"

#include <cstring>

#include "format/LinePrefix.h"
#include "os/Os.h"

namespace plwrt {

using lineprefix::levelLength;
using lineprefix::putLevel;
using lineprefix::putNumber;

namespace {

// The thread numbers handed out so far (they pick a thread's hazard slot in
// the registry).
std::uint32_t g_numbered = 0;
std::uint32_t nextSlot() { return __atomic_add_fetch(&g_numbered, 1, __ATOMIC_SEQ_CST); }

void fillIds(ThreadState& state, std::uint64_t pid) {
  char* at = putNumber(state.ids, pid);
  *at++ = ' ';
  state.tid = os::threadId();
  at = putNumber(at, state.tid);
  *at++ = ' ';
  state.idsLength = static_cast<std::uint32_t>(at - state.ids);
  state.pid = pid;
}

}  // namespace

thread_local ThreadState t_threadState PLWRT_TLS = {0,     -1, 0,   0,   0, false,
                                                    false, 0,  {0}, {0}, 0, 0};

void initThreadState(ThreadState& state) {
  state.slot = nextSlot();
  fillIds(state, os::processId());
}

std::uint32_t threadsNumbered() { return __atomic_load_n(&g_numbered, __ATOMIC_SEQ_CST); }

void resetThreadState() {
  t_threadState.slot = 0;
  t_threadState.second = -1;
  t_threadState.lastStamp = 0;
  t_threadState.inPut = false;
  t_threadState.nested = false;
}

namespace {
// A stamp behind the thread's last one is lifted to it, but for a step of
// the clock back, which is followed.
std::uint64_t afterLast(const ThreadState& thread, std::uint64_t stamp) {
  if (stamp < thread.lastStamp && stamp + os::kClockStepMicros > thread.lastStamp)
    return thread.lastStamp;
  return stamp;
}
}  // namespace

std::uint64_t takeStamp(ThreadState& thread, std::uint64_t floor) {
  std::uint64_t stamp = afterLast(thread, os::stampMicros());
  if (stamp < floor) stamp = floor;
  thread.lastStamp = stamp;
  return stamp;
}

std::uint64_t takeStampInOrder(ThreadState& thread) {
  const std::uint64_t stamp = afterLast(thread, os::stampMicrosInOrder());
  thread.lastStamp = stamp;
  return stamp;
}

std::size_t prefixLength(const ThreadState& thread, int level, unsigned form) {
  // "YYYY-MM-DD HH:MM:SS" "." micros zone " " ids level " "
  return lineprefix::idsAt(form) + thread.idsLength + levelLength(level) + 1;
}

namespace {

void writeSecond(char* head, char* zone, std::int64_t second, unsigned form) {
  const std::int32_t offset = (form & lineprefix::kUtc) != 0 ? 0 : os::utcOffset(second);
  lineprefix::writeSecond(head, zone, second, offset, form);
}

}  // namespace

char* writePrefix(char* out, ThreadState& thread, std::uint64_t stamp, int level, unsigned form) {
  const std::int64_t second = static_cast<std::int64_t>(stamp / 1000000u);
  using lineprefix::kDateTimeChars;
  using lineprefix::kMicrosAt;
  using lineprefix::kZoneAt;
  const std::size_t zone = lineprefix::zoneLength(form);
  if (thread.nested) {
    // A signal handler's put: the interrupted put may be in the middle of
    // reading or renewing the thread's date text, which stays its own.
    writeSecond(out, out + kZoneAt, second, form);
  } else {
    if (second != thread.second || form != thread.form) {
      writeSecond(thread.date, thread.date + kDateTimeChars, second, form);
      thread.second = second;
      thread.form = static_cast<unsigned char>(form);
    }
    std::memcpy(out, thread.date, kDateTimeChars);
    std::memcpy(out + kZoneAt, thread.date + kDateTimeChars, zone);
  }
  out[kDateTimeChars] = '.';
  std::uint32_t m = static_cast<std::uint32_t>(stamp % 1000000u);
  for (std::size_t i = kMicrosAt + 6; i-- > kMicrosAt;) {
    out[i] = static_cast<char>('0' + m % 10);
    m /= 10;
  }
  const std::size_t ids = lineprefix::kIdsAt + zone;
  out[ids - 1] = ' ';
  std::memcpy(out + ids, thread.ids, thread.idsLength);
  char* at = putLevel(out + ids + thread.idsLength, level);
  *at++ = ' ';
  return at;
}

}  // namespace plwrt
