/*
 * Turns raw frame figures into the rates, ages and messages readers show, and passes snapshots
 * between threads. Board swaps shared pointers to constant snapshots under its mutex. Age and
 * frame rate are worked out from the reader's `now`, so they stay current after publishing stops.
 */
#include "line/status/status.h"

#include <limits>

namespace status {

const char* SourceStateName(SourceState state) {
  switch (state) {
    case SourceState::kConnecting:
      return "connecting";
    case SourceState::kConnected:
      return "connected";
    case SourceState::kReconnecting:
      return "reconnecting";
    case SourceState::kEnded:
      return "ended";
  }
  return "unknown";
}

void FrameTimeHistogram::Observe(double seconds) {
  for (size_t i = 0; i < kFrameSecondsBounds.size(); ++i) {
    // No break: the counts are cumulative, so 0.04 s raises the buckets from 0.05 up.
    if (seconds <= kFrameSecondsBounds[i]) {
      ++counts[i];
    }
  }
  ++total;
  sumSeconds += seconds;
}

double LastFrameAgeSeconds(const Snapshot& s, std::chrono::steady_clock::time_point now) {
  if (s.framesProcessed == 0) {
    return std::numeric_limits<double>::infinity();
  }
  return std::chrono::duration<double>(now - s.lastFrameSteady).count();
}

double FramesPerSecondNow(const Snapshot& s, std::chrono::steady_clock::time_point now) {
  // Before the first frame the age is infinite, which fails the comparison and gives 0.
  return LastFrameAgeSeconds(s, now) <= kFrameStaleSeconds ? s.fps : 0;
}

double PacePerMinute(int64_t displayTotal, double runSeconds) {
  return runSeconds > 0 ? static_cast<double>(displayTotal) / runSeconds * 60 : 0;
}

Board::Board() : latest_(std::make_shared<const Snapshot>()) {}

void Board::Publish(Snapshot snapshot) {
  // Allocated before the lock is taken, so readers wait for the swap alone.
  auto next = std::make_shared<const Snapshot>(std::move(snapshot));
  common::MutexLock lock(mu_);
  latest_.swap(next);
  // The previous snapshot is freed after the unlock, when `next` goes.
}

std::shared_ptr<const Snapshot> Board::Latest() const {
  common::MutexLock lock(mu_);
  return latest_;
}

// The rate is the frame count of the last full window, refreshed each time
// a window closes; until the first window closes it is the rate so far.
double RateMeter::Tick(std::chrono::steady_clock::time_point t) {
  if (framesInWindow_ == 0) {
    windowStart_ = t;
  }
  ++framesInWindow_;
  const auto elapsed = t - windowStart_;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  if (elapsed >= window_) {
    // N frames span N - 1 intervals: at 40 ms apart, the 26th frame closes a 1 s window with 25 /
    // 1.0 = 25. That frame also opens the next window, hence the count of 1 below.
    rate_ = static_cast<double>(framesInWindow_ - 1) / seconds;
    windowStart_ = t;
    framesInWindow_ = 1;
    fullWindow_ = true;
  } else if (!fullWindow_ && seconds > 0) {
    rate_ = static_cast<double>(framesInWindow_ - 1) / seconds;
  }
  return rate_;
}

void RateMeter::Reset() {
  framesInWindow_ = 0;
  fullWindow_ = false;
  rate_ = 0;
}

std::string BooksProblem(const Snapshot& s) {
  // The first problem found hides the later ones.
  if (!s.clockSet) {
    return "waiting for the clock";
  }
  if (s.stateUnsaved) {
    return "cannot write the state file";
  }
  if (s.unstoredBatches > 0) {
    return "batches waiting to be stored";
  }
  return "";
}

}  // namespace status
