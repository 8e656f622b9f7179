// FailingAllocator.cpp - replaced operator new and delete for allocation-failure
// tests. Every block carries a small header saying whether it was counted.
#include "FailingAllocator.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace allocfail {
namespace {

// One copy per thread, so a window on one thread neither numbers nor fails another thread's
// allocations. The arrays are of fixed size because they are filled from inside operator new,
// where a growing container would call back into it.
struct ThreadState {
  bool open = false;
  long target = 0;
  Mode mode = Mode::OnlyNth;
  long allocations = 0;
  long failures = 0;
  // A depth, not a flag, so pauses can nest; opening or closing a window leaves it alone.
  int paused = 0;
  std::size_t sizes[kRememberedAllocations] = {};
  const void* addresses[kRememberedAllocations] = {};
};

thread_local ThreadState t_state;
std::atomic<long> g_liveWindowBlocks{0};

// Keeps every block aligned as malloc would.
constexpr std::size_t kHeader = alignof(std::max_align_t);
constexpr unsigned char kCounted = 0xC1;
constexpr unsigned char kPlain = 0x5A;

// Numbers this allocation; true when it is to fail.
bool nextFails(bool& counted) {
  ThreadState& s = t_state;
  counted = s.open && s.paused == 0;
  if (!counted) return false;
  // Failed allocations take a number too. With target 3 and five allocations, OnlyNth fails number
  // 3 alone, while NthAndLater fails 3, 4 and 5.
  const long n = ++s.allocations;
  const bool fail =
      s.target != kNeverFail && (s.mode == Mode::OnlyNth ? n == s.target : n >= s.target);
  if (fail) ++s.failures;
  return fail;
}

void* allocate(std::size_t size, bool counted) noexcept {
  // Without this check a size near the maximum would wrap when the header is added, and malloc
  // would return a block far too small.
  if (size > static_cast<std::size_t>(-1) - kHeader) return nullptr;
  auto* raw = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (!raw) return nullptr;
  // The tag sits in the first header byte and the caller gets the address kHeader bytes later;
  // release() must step back by the same distance.
  raw[0] = counted ? kCounted : kPlain;
  if (counted) g_liveWindowBlocks.fetch_add(1, std::memory_order_relaxed);
  return raw + kHeader;
}

void release(void* p) noexcept {
  if (!p) return;
  auto* raw = static_cast<unsigned char*>(p) - kHeader;
  // The block's own tag decides, not the thread's state, so a block freed after its window closed,
  // or on another thread, still lowers the count.
  if (raw[0] == kCounted) g_liveWindowBlocks.fetch_sub(1, std::memory_order_relaxed);
  std::free(raw);
}

// Keeps the size and address of a window's allocation, if it is one of the
// first ones.
void remember(bool counted, std::size_t size, const void* p) noexcept {
  ThreadState& s = t_state;
  // nextFails() has already raised the counter, so allocation n belongs in slot n - 1 and number
  // 17 is the first one not kept.
  if (!counted || s.allocations > kRememberedAllocations) return;
  s.sizes[s.allocations - 1] = size;
  s.addresses[s.allocations - 1] = p;
}

void* allocateOrThrow(std::size_t size) {
  bool counted = false;
  // Thrown before remember() runs, so the slot of an injected failure keeps the zero and null the
  // window started with.
  if (nextFails(counted)) throw std::bad_alloc();
  void* p = allocate(size, counted);
  if (!p) throw std::bad_alloc();
  remember(counted, size, p);
  return p;
}

void* allocateNothrow(std::size_t size) noexcept {
  bool counted = false;
  if (nextFails(counted)) return nullptr;
  void* p = allocate(size, counted);
  remember(counted, size, p);
  return p;
}

}  // namespace

FailureWindow::FailureWindow(long n, Mode mode) {
  ThreadState& s = t_state;
  s.open = true;
  s.target = n;
  s.mode = mode;
  s.allocations = 0;
  s.failures = 0;
  for (long i = 0; i < kRememberedAllocations; ++i) {
    s.sizes[i] = 0;
    s.addresses[i] = nullptr;
  }
}

// Only stops the numbering; the counters stay until the next window on this thread clears them.
FailureWindow::~FailureWindow() { t_state.open = false; }

long FailureWindow::allocations() const { return t_state.allocations; }
long FailureWindow::failures() const { return t_state.failures; }

std::size_t FailureWindow::sizeOf(long n) const {
  return n >= 1 && n <= kRememberedAllocations ? t_state.sizes[n - 1] : 0;
}

const void* FailureWindow::addressOf(long n) const {
  return n >= 1 && n <= kRememberedAllocations ? t_state.addresses[n - 1] : nullptr;
}

// Opening a window does not reset this total, so blocks still held from earlier windows are
// included.
long liveWindowBlocks() { return g_liveWindowBlocks.load(); }

void pauseOnThisThread() { ++t_state.paused; }
void resumeOnThisThread() { --t_state.paused; }

}  // namespace allocfail

// The replaceable forms. The aligned forms are left to the standard library:
// nothing under test allocates over-aligned types.
void* operator new(std::size_t size) { return allocfail::allocateOrThrow(size); }
void* operator new[](std::size_t size) { return allocfail::allocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocfail::allocateNothrow(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocfail::allocateNothrow(size);
}
void operator delete(void* p) noexcept { allocfail::release(p); }
void operator delete[](void* p) noexcept { allocfail::release(p); }
void operator delete(void* p, std::size_t) noexcept { allocfail::release(p); }
void operator delete[](void* p, std::size_t) noexcept { allocfail::release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { allocfail::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { allocfail::release(p); }
