// A mutex, its scoped lock and a condition variable that Clang's
// thread-safety analysis understands (common/thread_annotations.h).
//
// libstdc++'s std::mutex carries no capability attributes, so a member
// GUARDED_BY a std::mutex could not be checked. These are thin wrappers
// around std::mutex and std::condition_variable, with the same costs:
//
//   mutable common::Mutex mu_;
//   common::CondVar changed_;
//   std::deque<Job> queue_ GUARDED_BY(mu_);
//
//   common::MutexLock lock(mu_);
//   changed_.Wait(mu_, [&]() REQUIRES(mu_) { return !queue_.empty(); });
//
// A condition variable's wait takes the mutex the caller holds (through a
// MutexLock or Lock()); it lets go of it while waiting and holds it again on
// return, as std::condition_variable does. Predicates run with the mutex
// held, and say so (REQUIRES) for the analysis.
//
// Threads: a Mutex and a CondVar are used from any number of threads; a
// MutexLock belongs to the thread that made it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "shared/common/thread_annotations.h"

namespace common {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Waits until the calling thread holds the mutex. Not recursive: the
  // holder must not call it again.
  void Lock() ACQUIRE() { mu_.lock(); }
  // Lets go of the mutex, which the calling thread holds.
  void Unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a mutex from its construction to the end of its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() {
    if (held_) {
      mu_.Unlock();
    }
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Lets go of the mutex for a stretch of the scope (a call that must run
  // without it), and takes it again. The end of the scope lets go of it
  // only when held.
  void Unlock() RELEASE() {
    mu_.Unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// A condition variable for a common::Mutex. Every wait needs the mutex held
// by the caller and may also wake without a notification; the forms with a
// predicate wait until it is true (or the time is up) and check it with the
// mutex held. Their bodies go unchecked, since the analysis cannot tell that
// the predicate's REQUIRES(caller's mutex) names `mu`; the predicate's body
// and every call of a wait are checked.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

  // Until a notification (or a spurious wake-up).
  void Wait(Mutex& mu) REQUIRES(mu) {
    Adopted lock(mu);
    cv_.wait(lock.held);
  }
  // Until ready() is true.
  template <class Predicate>
  void Wait(Mutex& mu, Predicate ready) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    Adopted lock(mu);
    cv_.wait(lock.held, std::move(ready));
  }

  // Until a notification (or a spurious wake-up), or `timeout` has passed.
  template <class Rep, class Period>
  void WaitFor(Mutex& mu, const std::chrono::duration<Rep, Period>& timeout) REQUIRES(mu) {
    Adopted lock(mu);
    cv_.wait_for(lock.held, timeout);
  }
  // Until ready() is true or `timeout` has passed; returns ready().
  template <class Rep, class Period, class Predicate>
  bool WaitFor(Mutex& mu, const std::chrono::duration<Rep, Period>& timeout, Predicate ready)
      REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    Adopted lock(mu);
    return cv_.wait_for(lock.held, timeout, std::move(ready));
  }

  // Until a notification (or a spurious wake-up), or `deadline`.
  template <class Clock, class Duration>
  void WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline) REQUIRES(mu) {
    Adopted lock(mu);
    cv_.wait_until(lock.held, deadline);
  }
  // Until ready() is true or `deadline`; returns ready().
  template <class Clock, class Duration, class Predicate>
  bool WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline,
                 Predicate ready) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    Adopted lock(mu);
    return cv_.wait_until(lock.held, deadline, std::move(ready));
  }

 private:
  // The caller's hold on the mutex, lent to std::condition_variable for one
  // wait and given back, still held, at the end of it (also when the
  // predicate throws).
  struct Adopted {
    explicit Adopted(Mutex& mu) : held(mu.mu_, std::adopt_lock) {}
    ~Adopted() { held.release(); }
    Adopted(const Adopted&) = delete;
    Adopted& operator=(const Adopted&) = delete;
    std::unique_lock<std::mutex> held;
  };

  std::condition_variable cv_;
};

}  // namespace common
