/*
 * Exercises Timer and Signal on the real steady clock with short delays. Expiries bump atomic
 * counters from the timer's worker thread while the test thread polls them through eventually().
 * Checks that something does not happen sleep past the moment when it would have. Cases that could
 * hang run under RunWithDeadline, which aborts the process instead of blocking the test run.
 */
#include "line/batchstore/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "line/batchstore/test_support.h"

namespace batchstore {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing::RunWithDeadline;

// Waits up to five seconds for cond.
template <typename Cond>
bool eventually(Cond cond) {
  const auto until = std::chrono::steady_clock::now() + seconds(5);
  // The condition is tested before the clock, so one that already holds returns true without
  // sleeping.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

TEST(TimerTest, FiresOnceAfterItsDelay) {
  struct Case {
    const char* name;
    nanoseconds delay;
  } cases[] = {
      {"20 ms", milliseconds(20)},
      {"zero", nanoseconds(0)},
      {"negative", -seconds(5)},
      {"most negative", nanoseconds::min()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> fired{0};
    // Declared after the counter, so it is destroyed first and joins its worker before the counter
    // goes away.
    Timer timer;
    const auto started = std::chrono::steady_clock::now();
    timer.start(c.delay, [&] { ++fired; });
    ASSERT_TRUE(eventually([&] { return fired.load() == 1; }));
    // A negative delay counts as zero here, matching the clamp in Timer::start(). That clamp also
    // keeps nanoseconds::min() from being added to the current time.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::max(c.delay, nanoseconds(0)));
    // Leaves time for a wrong second firing to show up in the counter.
    std::this_thread::sleep_for(milliseconds(30));
    EXPECT_EQ(fired.load(), 1);
  }
}

TEST(TimerTest, StartReplacesAndStopDropsThePendingExpiry) {
  std::atomic<int> first{0}, second{0};
  Timer timer;
  timer.start(milliseconds(100), [&] { ++first; });
  timer.start(milliseconds(10), [&] { ++second; });
  ASSERT_TRUE(eventually([&] { return second.load() == 1; }));
  timer.start(milliseconds(20), [&] { ++first; });
  timer.stop();
  // Outlasts both dropped expiries, the replaced one at 100 ms and the stopped one at 20 ms, so
  // either would have raised first.
  std::this_thread::sleep_for(milliseconds(150));
  EXPECT_EQ(first.load(), 0);
  EXPECT_EQ(second.load(), 1);
  // Usable again after stop.
  timer.start(milliseconds(1), [&] { ++first; });
  EXPECT_TRUE(eventually([&] { return first.load() == 1; }));
}

TEST(TimerTest, EndlessDelayNeitherFiresNorHoldsUpClose) {
  std::atomic<int> fired{0};
  RunWithDeadline(seconds(10), [&] {
    Timer timer;
    // Added uncut to the current time, this delay would overflow the deadline. start() cuts it to
    // ten years, and close() must then wake the worker out of that long wait.
    timer.start(nanoseconds::max(), [&] { ++fired; });
    std::this_thread::sleep_for(milliseconds(30));
    timer.close();
  });
  EXPECT_EQ(fired.load(), 0);
}

// The expiry waits for a lock the caller holds: start() and stop() must
// still return (otherwise the store deadlocks).
TEST(TimerTest, StartAndStopNeverWaitForARunningExpiry) {
  std::mutex storeLock;
  std::atomic<bool> entered{false};
  std::atomic<int> finished{0};
  Timer timer;
  RunWithDeadline(seconds(20), [&] {
    // Held until the explicit unlock below. It must be released before close(), which joins an
    // expiry that needs this same lock.
    std::unique_lock held(storeLock);
    timer.start(nanoseconds(0), [&] {
      entered = true;
      std::lock_guard wait(storeLock);
      ++finished;
    });
    ASSERT_TRUE(eventually([&] { return entered.load(); }));
    // The first expiry is still blocked at this point. This one is armed and dropped by stop(),
    // the next is armed and dropped by close(), so finished ends at 1, from the first expiry
    // alone.
    timer.start(seconds(60), [&] { ++finished; });
    timer.stop();
    timer.start(seconds(60), [&] { ++finished; });
    held.unlock();
    ASSERT_TRUE(eventually([&] { return finished.load() == 1; }));
    timer.close();
  });
  EXPECT_EQ(finished.load(), 1);
}

TEST(TimerTest, CloseWaitsForARunningExpiryAndEndsTheTimer) {
  std::atomic<bool> entered{false};
  std::atomic<bool> done{false};
  std::atomic<int> later{0};
  Timer timer;
  timer.start(nanoseconds(0), [&] {
    entered = true;
    std::this_thread::sleep_for(milliseconds(50));
    done = true;
  });
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  timer.close();
  // The expiry sets done only after sleeping 50 ms, so finding it true right after close() shows
  // that close() joined the worker.
  EXPECT_TRUE(done.load());
  // A closed timer refuses to arm, so this function is discarded and later stays 0.
  timer.start(nanoseconds(0), [&] { ++later; });
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(later.load(), 0);
  timer.close();  // again: nothing to do
}

TEST(SignalTest, WaitEndsAtTheDeadlineOrWhenRaised) {
  Signal signal;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(signal.waitUntil(start + milliseconds(20)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(20));

  std::thread raiser([&] {
    // Gives the main thread time to be inside waitUntil(), so that the raise has to wake a waiter.
    // The 60 s deadline is far enough away not to end the wait first.
    std::this_thread::sleep_for(milliseconds(20));
    signal.raise();
  });
  EXPECT_TRUE(signal.waitUntil(std::chrono::steady_clock::now() + seconds(60)));
  raiser.join();
  // Stays raised.
  EXPECT_TRUE(signal.waitUntil(std::chrono::steady_clock::now() + seconds(60)));
}

}  // namespace
}  // namespace batchstore
