// FailingAllocator.h - a replaced global operator new that fails on demand.
//
// A program that links FailingAllocator.cpp gets every form of operator new
// and delete replaced. While a FailureWindow is open on a thread, that
// thread's allocations are numbered 1, 2, ... and the chosen ones fail: the
// throwing forms raise std::bad_alloc, the nothrow forms return null. Other
// threads are never failed. Allocations made while the thread is paused
// (pauseOnThisThread) are neither numbered nor failed: a test harness pauses
// around its own bookkeeping.
//
// Blocks allocated inside a window (and not paused) are counted until they are
// freed, on any thread, so a test sees whether the code under test leaked.
// The sizes and addresses of a window's first allocations are kept, so that a
// test can check what the code under test asked for.
#ifndef OXAPLW_TESTS_FAILING_ALLOCATOR_H
#define OXAPLW_TESTS_FAILING_ALLOCATOR_H

#include <cstddef>

namespace allocfail {

// A window opened with this N, in either mode, counts allocations and never
// fails one.
constexpr long kNeverFail = 0;

// How many of a window's first allocations keep their size and address.
constexpr long kRememberedAllocations = 16;

enum class Mode {
  OnlyNth,      // allocation N fails, every other one succeeds
  NthAndLater,  // allocation N and every later one fail
};

// Opens an injection window on the calling thread for its lifetime.
// Windows do not nest.
class FailureWindow {
 public:
  FailureWindow(long n, Mode mode);
  ~FailureWindow();
  FailureWindow(const FailureWindow&) = delete;
  FailureWindow& operator=(const FailureWindow&) = delete;

  // Allocations numbered so far in this window, and how many of them failed.
  long allocations() const;
  long failures() const;
  // Size and address of allocation n (1 to kRememberedAllocations) of this
  // window; 0 and null for one that was not made, failed or is not kept.
  std::size_t sizeOf(long n) const;
  const void* addressOf(long n) const;
};

// Blocks allocated inside any window and not yet freed.
long liveWindowBlocks();

// Pause and resume numbering on the calling thread; they nest.
void pauseOnThisThread();
void resumeOnThisThread();

}  // namespace allocfail

#endif  // OXAPLW_TESTS_FAILING_ALLOCATOR_H
