// WaitWordTest.cpp - the platform seam's wait on a word (os::waitWhileEqual,
// os::wakeWaiters), which puts into a full journal sleep on: a waiter wakes
// when the word changes and it is woken, returns at once when the word no
// longer holds the value, and returns by its timeout when nothing happens.
// The bounds are loose: a wait that misses its wake-up sits out its 30 s.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "os/Os.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::int64_t kLong = 30 * 1000 * 1000;  // microseconds

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(WaitWord, WakesOnAChangeReturnsAtOnceOnAnotherValueAndByItsTimeout) {
  std::atomic<std::uint32_t> word{0};
  {
    // Woken by another thread after it changed the word: the waiter may
    // also return before (a return for no reason is allowed), so it looks
    // again, as the puts do.
    std::thread waker([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      word.store(1);
      plwrt::os::wakeWaiters(word);
    });
    const Clock::time_point start = Clock::now();
    while (word.load() == 0) plwrt::os::waitWhileEqual(word, 0, kLong);
    EXPECT_LT(secondsSince(start), 10.0);
    waker.join();
  }
  // The word no longer holds the value: no sleep.
  Clock::time_point start = Clock::now();
  plwrt::os::waitWhileEqual(word, 0, kLong);
  EXPECT_LT(secondsSince(start), 10.0);
  // Nothing changes, nobody wakes it: back after its timeout.
  start = Clock::now();
  plwrt::os::waitWhileEqual(word, 1, 20 * 1000);
  EXPECT_LT(secondsSince(start), 10.0);
  // A wake with nobody waiting is harmless.
  plwrt::os::wakeWaiters(word);
}

}  // namespace
