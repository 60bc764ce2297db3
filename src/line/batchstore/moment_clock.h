// The store's two clocks and its one rule for naming moments. Internal to
// the batchstore module.
//
// Durations, timers and the order of events come from the monotonic clock;
// the wall clock only names moments. Every moment is named by the wall
// clock as last corrected, traced back over the monotonic clock: a moment
// taken at monotonic time m is named wallNow - (steadyNow - m). A reading
// whose wall clock differs from the one traced forward from the previous
// reading by more than kStepTolerance is a step (NTP setting the clock, a
// board that booted at 1970 getting its time); smaller differences are the
// slow corrections of a disciplined clock and are taken up silently.
//
// Threads: any; one mutex of its own guards the last reading.
#pragma once

#include <chrono>
#include <functional>

#include "shared/common/mutex.h"
#include "shared/common/timefmt.h"

namespace batchstore {

using SteadyTime = std::chrono::steady_clock::time_point;

// How far the wall clock may move against the monotonic clock between two
// readings before the move counts as a step.
inline constexpr std::chrono::seconds kStepTolerance{2};

class MomentClock {
 public:
  // The wall and monotonic clocks; empty ones are the system's.
  MomentClock(std::function<common::TimePoint()> wall, std::function<SteadyTime()> steady);

  struct Reading {
    common::TimePoint wall;
    SteadyTime steady;
    // How far the wall clock stepped since the previous reading (0 when it
    // did not step beyond the tolerance).
    std::chrono::nanoseconds step{0};
  };

  // Reads both clocks. A step is also added to the steps that takeSteps
  // returns, so that a step that a reader without the store's lock sees is
  // not lost to the store.
  Reading read() EXCLUDES(mu_);

  // The sum of the steps seen since the last call; 0 when none.
  std::chrono::nanoseconds takeSteps() EXCLUDES(mu_);

  // The name of monotonic moment `m` by the wall clock as last read.
  [[nodiscard]] common::TimePoint nameOf(SteadyTime m) const EXCLUDES(mu_);

  // The monotonic moment that wall time `t` names now (the inverse of nameOf).
  [[nodiscard]] SteadyTime momentOf(common::TimePoint t) const EXCLUDES(mu_);

 private:
  const std::function<common::TimePoint()> wall_;
  const std::function<SteadyTime()> steady_;
  mutable common::Mutex mu_;
  bool read_ GUARDED_BY(mu_) = false;
  common::TimePoint lastWall_ GUARDED_BY(mu_){};
  SteadyTime lastSteady_ GUARDED_BY(mu_){};
  std::chrono::nanoseconds pendingSteps_ GUARDED_BY(mu_){0};
};

}  // namespace batchstore
