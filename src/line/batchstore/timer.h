// Timer facilities of the batch store: a restartable one-shot timer whose
// expiry runs on a thread of its own, and a one-shot signal with a timed wait.
// Internal to the batchstore module.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "shared/common/mutex.h"

namespace batchstore {

// A one-shot timer with one worker thread, started at the first start().
// At most one expiry is pending; start() replaces it. The expiry function
// runs on the worker thread with no lock of the timer held, so it may take
// locks that the callers of start() and stop() hold: neither of them ever
// waits for a running expiry. Expiries of one timer run one after another.
class Timer {
 public:
  Timer() = default;
  ~Timer();  // close()
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Arms the timer to call fn once, `after` from now (at once when `after`
  // is zero or negative; delays beyond ten years are cut to ten years),
  // replacing any pending expiry. Returns false, arming nothing, after
  // close() or when the worker thread cannot be started. Thread-safe.
  bool start(std::chrono::nanoseconds after, std::function<void()> fn) EXCLUDES(m_);

  // Drops the pending expiry, if any; an expiry already running goes on.
  // Thread-safe.
  void stop() EXCLUDES(m_);

  // Drops the pending expiry and joins the worker, waiting for a running
  // expiry to return. Must not be called from the expiry itself, nor while
  // holding a lock the expiry takes. Idempotent.
  void close() EXCLUDES(m_);

 private:
  void run() EXCLUDES(m_);

  common::Mutex m_;
  common::CondVar cv_;
  bool armed_ GUARDED_BY(m_) = false;
  bool closed_ GUARDED_BY(m_) = false;
  std::chrono::steady_clock::time_point deadline_ GUARDED_BY(m_);
  std::function<void()> fn_ GUARDED_BY(m_);
  std::thread worker_ GUARDED_BY(m_);  // started under m_, joined by close() without it
};

// A flag raised once that stays raised; waiters are woken when it is.
class Signal {
 public:
  void raise() EXCLUDES(m_);
  // Waits until the signal is raised or `deadline` passes; returns whether
  // the signal is raised.
  bool waitUntil(std::chrono::steady_clock::time_point deadline) EXCLUDES(m_);

 private:
  common::Mutex m_;
  common::CondVar cv_;
  bool raised_ GUARDED_BY(m_) = false;
};

}  // namespace batchstore
