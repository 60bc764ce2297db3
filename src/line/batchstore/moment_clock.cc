/*
 * Pairs a wall clock with a monotonic clock and converts moments between the two. Each reading is
 * checked against the one before it for jumps, then becomes the anchor for both conversions until
 * the next reading. Detected jumps add up until they are taken.
 */
#include "line/batchstore/moment_clock.h"

#include <utility>

namespace batchstore {

MomentClock::MomentClock(std::function<common::TimePoint()> wall,
                         std::function<SteadyTime()> steady)
    : wall_(wall ? std::move(wall) : [] { return common::Clock::now(); }),
      steady_(steady ? std::move(steady) : [] { return std::chrono::steady_clock::now(); }) {}

MomentClock::Reading MomentClock::read() {
  common::MutexLock lock(mu_);
  Reading r{wall_(), steady_(), std::chrono::nanoseconds{0}};
  if (read_) {
    const common::TimePoint traced =
        lastWall_ + std::chrono::duration_cast<common::Clock::duration>(r.steady - lastSteady_);
    // If the steady clock advanced 10 s and the wall clock 15 s, moved is +5 s and counts as a
    // step; at 11 s it is +1 s and does not.
    const auto moved = std::chrono::duration_cast<std::chrono::nanoseconds>(r.wall - traced);
    if (moved > kStepTolerance || moved < -kStepTolerance) {
      r.step = moved;
      pendingSteps_ += moved;
    }
  }
  read_ = true;
  lastWall_ = r.wall;
  lastSteady_ = r.steady;
  return r;
}

std::chrono::nanoseconds MomentClock::takeSteps() {
  common::MutexLock lock(mu_);
  return std::exchange(pendingSteps_, std::chrono::nanoseconds{0});
}

common::TimePoint MomentClock::nameOf(SteadyTime m) const {
  common::MutexLock lock(mu_);
  // With no reading to anchor on yet, both clocks are asked directly and nothing is stored.
  if (!read_) {
    return wall_() - std::chrono::duration_cast<common::Clock::duration>(steady_() - m);
  }
  return lastWall_ - std::chrono::duration_cast<common::Clock::duration>(lastSteady_ - m);
}

SteadyTime MomentClock::momentOf(common::TimePoint t) const {
  common::MutexLock lock(mu_);
  if (!read_) {
    return steady_() - std::chrono::duration_cast<SteadyTime::duration>(wall_() - t);
  }
  return lastSteady_ - std::chrono::duration_cast<SteadyTime::duration>(lastWall_ - t);
}

}  // namespace batchstore
