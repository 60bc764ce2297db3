#include "shared/common/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace common {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Long enough for a loaded machine; a passing test never waits for it.
constexpr milliseconds kLongWait{20000};

// A value that one thread sets and another waits for.
struct Flag {
  Mutex mu;
  CondVar changed;
  int value GUARDED_BY(mu) = 0;

  void Set(int v) EXCLUDES(mu) {
    {
      MutexLock lock(mu);
      value = v;
    }
    changed.NotifyAll();
  }
};

// Every form of wait returns once another thread has made the predicate
// true, and the waiter then holds the mutex (it reads the value the other
// thread wrote under it). A wait that kept the mutex while waiting would
// keep the setter out and time out.
TEST(CondVarTest, EveryWaitSeesWhatAnotherThreadSetUnderTheMutex) {
  enum class Form { kWait, kWaitFor, kWaitUntil };
  struct Case {
    const char* name;
    Form form;
  } cases[] = {
      {"Wait", Form::kWait},
      {"WaitFor", Form::kWaitFor},
      {"WaitUntil", Form::kWaitUntil},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Flag flag;
    MutexLock lock(flag.mu);
    std::thread setter([&] { flag.Set(7); });
    const auto ready = [&]() REQUIRES(flag.mu) { return flag.value == 7; };
    bool seen = true;
    switch (c.form) {
      case Form::kWait:
        flag.changed.Wait(flag.mu, ready);
        break;
      case Form::kWaitFor:
        seen = flag.changed.WaitFor(flag.mu, kLongWait, ready);
        break;
      case Form::kWaitUntil:
        seen = flag.changed.WaitUntil(flag.mu, steady_clock::now() + kLongWait, ready);
        break;
    }
    EXPECT_TRUE(seen);
    EXPECT_EQ(flag.value, 7);
    lock.Unlock();
    setter.join();
  }
}

// The timed waits with a predicate return the predicate's value: at once
// when it is true already, after the time is up when nothing makes it true.
TEST(CondVarTest, TimedWaitsReturnThePredicateWhenTheTimeIsUp) {
  struct Case {
    const char* name;
    int value;
    milliseconds timeout;
    bool want;
  } cases[] = {
      {"true already, no time", 1, milliseconds(0), true},
      {"true already, a long time", 1, kLongWait, true},
      {"never true, no time", 0, milliseconds(0), false},
      {"never true, a short time", 0, milliseconds(20), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Flag flag;
    MutexLock lock(flag.mu);
    flag.value = c.value;
    const auto ready = [&]() REQUIRES(flag.mu) { return flag.value == 1; };
    const auto start = steady_clock::now();
    EXPECT_EQ(flag.changed.WaitFor(flag.mu, c.timeout, ready), c.want);
    EXPECT_EQ(flag.changed.WaitUntil(flag.mu, steady_clock::now() + c.timeout, ready), c.want);
    // Neither returned before its time was up when the predicate stayed false.
    if (!c.want && c.timeout > milliseconds(0)) {
      EXPECT_GE(steady_clock::now() - start, 2 * c.timeout);
    }
  }
}

// MutexLock::Unlock lets other threads in for a stretch of the scope, Lock
// takes the mutex back, and the end of the scope lets go of it once (the
// ThreadSanitizer run reports an unlock of a mutex nobody holds).
TEST(MutexLockTest, UnlockLetsOthersInUntilLockAndTheScopeEndsHoldingIt) {
  Flag flag;
  {
    MutexLock lock(flag.mu);
    flag.value = 1;
    std::thread other([&] {
      MutexLock inner(flag.mu);
      flag.value += 10;
    });
    lock.Unlock();
    other.join();  // waits for ever if Unlock kept the mutex
    lock.Lock();
    EXPECT_EQ(flag.value, 11);
  }
  {
    MutexLock lock(flag.mu);
    lock.Unlock();
  }
  // Free again after both scopes: another thread takes it at once.
  std::thread later([&] { flag.Set(12); });
  later.join();
  MutexLock lock(flag.mu);
  EXPECT_EQ(flag.value, 12);
}

}  // namespace
}  // namespace common
