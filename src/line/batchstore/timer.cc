#include "line/batchstore/timer.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace batchstore {
namespace {

// Longest delay the timer waits for; longer ones (a timeout of years, or an
// infinite one) are cut to it so that the deadline cannot overflow.
constexpr std::chrono::nanoseconds kMaxDelay = std::chrono::hours(24 * 365 * 10);

}  // namespace

Timer::~Timer() { close(); }

bool Timer::start(std::chrono::nanoseconds after, std::function<void()> fn) {
  common::MutexLock lock(m_);
  if (closed_) {
    return false;
  }
  after = std::clamp(after, std::chrono::nanoseconds::zero(), kMaxDelay);
  deadline_ = std::chrono::steady_clock::now() +
              std::chrono::duration_cast<std::chrono::steady_clock::duration>(after);
  fn_ = std::move(fn);
  armed_ = true;
  if (!worker_.joinable()) {
    try {
      worker_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      armed_ = false;  // no thread to run it: the expiry is dropped
      fn_ = nullptr;
      return false;
    }
  }
  cv_.NotifyAll();
  return true;
}

void Timer::stop() {
  common::MutexLock lock(m_);
  armed_ = false;
  fn_ = nullptr;
  cv_.NotifyAll();
}

void Timer::close() {
  std::thread worker;
  {
    common::MutexLock lock(m_);
    closed_ = true;
    armed_ = false;
    fn_ = nullptr;
    worker = std::move(worker_);
    cv_.NotifyAll();
  }
  if (worker.joinable()) {
    worker.join();
  }
}

void Timer::run() {
  common::MutexLock lock(m_);
  while (!closed_) {
    if (!armed_) {
      cv_.Wait(m_);
      continue;
    }
    if (std::chrono::steady_clock::now() < deadline_) {
      cv_.WaitUntil(m_, deadline_);
      continue;
    }
    // Expired: run the function without the lock, so that start() and
    // stop() never wait for it.
    armed_ = false;
    std::function<void()> fn = std::move(fn_);
    fn_ = nullptr;
    lock.Unlock();
    if (fn) {
      fn();
    }
    lock.Lock();
  }
}

void Signal::raise() {
  common::MutexLock lock(m_);
  raised_ = true;
  cv_.NotifyAll();
}

bool Signal::waitUntil(std::chrono::steady_clock::time_point deadline) {
  common::MutexLock lock(m_);
  return cv_.WaitUntil(m_, deadline, [this]() REQUIRES(m_) { return raised_; });
}

}  // namespace batchstore
