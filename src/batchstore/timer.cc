#include "batchstore/timer.h"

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
  std::lock_guard lock(m_);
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
  cv_.notify_all();
  return true;
}

void Timer::stop() {
  std::lock_guard lock(m_);
  armed_ = false;
  fn_ = nullptr;
  cv_.notify_all();
}

void Timer::close() {
  std::thread worker;
  {
    std::lock_guard lock(m_);
    closed_ = true;
    armed_ = false;
    fn_ = nullptr;
    worker = std::move(worker_);
    cv_.notify_all();
  }
  if (worker.joinable()) {
    worker.join();
  }
}

void Timer::run() {
  std::unique_lock lock(m_);
  while (!closed_) {
    if (!armed_) {
      cv_.wait(lock);
      continue;
    }
    if (std::chrono::steady_clock::now() < deadline_) {
      cv_.wait_until(lock, deadline_);
      continue;
    }
    // Expired: run the function without the lock, so that start() and
    // stop() never wait for it.
    armed_ = false;
    std::function<void()> fn = std::move(fn_);
    fn_ = nullptr;
    lock.unlock();
    if (fn) {
      fn();
    }
    lock.lock();
  }
}

void Signal::raise() {
  std::lock_guard lock(m_);
  raised_ = true;
  cv_.notify_all();
}

bool Signal::waitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(m_);
  return cv_.wait_until(lock, deadline, [this] { return raised_; });
}

}  // namespace batchstore
