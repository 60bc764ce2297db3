/*
 * Tracks one outage at a time, in memory in state_ and as a store row that outageID_ ties to it.
 * Begin opens both, StillOut refreshes the row's last sighting, and FrameArrived and Stop end it
 * through close. Outage times are wall-clock times, while the spacing of sightings is measured on
 * the steady clock, so setting the wall clock does not disturb it.
 */
#include "line/source/outage_watch.h"

#include <algorithm>
#include <iostream>
#include <utility>

#include "line/console/io_util.h"
#include "shared/common/strfmt.h"

namespace source {
namespace {

constexpr auto kSeenEvery = std::chrono::seconds(1);

}  // namespace

OutageWatch::OutageWatch(batchstore::Store& store, std::function<common::TimePoint()> clock)
    : store_(store), clock_(std::move(clock)) {}

common::TimePoint OutageWatch::now() const { return clock_ ? clock_() : common::Clock::now(); }

const char* OutageWatch::ReasonForFailedRead(common::TimePoint lastFrame,
                                             common::TimePoint failedAt) {
  // Negative when the wall clock was set back, which then counts as dropped.
  const double waited = std::chrono::duration<double>(failedAt - lastFrame).count();
  return waited >= kStallSeconds ? "stalled" : "dropped";
}

bool OutageWatch::IsStall(common::TimePoint lastFrame,
                          std::optional<common::TimePoint> waitingSince, common::TimePoint now) {
  if (!waitingSince) {
    return false;
  }
  // The later moment counts: a reader that began waiting 59 s after the last frame has waited only
  // 1 s at 60 s, which is no stall.
  const auto since = std::max(lastFrame, *waitingSince);
  return std::chrono::duration<double>(now - since).count() >= kStallSeconds;
}

bool OutageWatch::NoFrameSince(common::TimePoint lastFrame,
                               std::optional<common::TimePoint> waitingSince) {
  if (state_.open) {
    StillOut();
    return false;
  }
  if (!IsStall(lastFrame, waitingSince, now())) {
    return false;
  }
  Begin("stalled", lastFrame);
  return true;
}

void OutageWatch::Begin(const std::string& reason, common::TimePoint lastFrame) {
  if (state_.open) {
    return;
  }
  state_.open = true;
  state_.reason = reason;
  state_.since = lastFrame;
  ++state_.outages;
  outageID_ = store_.BeginOutage(reason, lastFrame);
  // The new row counts as a sighting, so the first OutageSeen comes a second later at the
  // earliest.
  lastSeenWrite_ = std::chrono::steady_clock::now();
}

void OutageWatch::StillOut() {
  if (!state_.open) {
    return;
  }
  const auto steadyNow = std::chrono::steady_clock::now();
  if (steadyNow - lastSeenWrite_ < kSeenEvery) {
    return;
  }
  lastSeenWrite_ = steadyNow;
  store_.OutageSeen(outageID_, now());
}

void OutageWatch::FrameArrived(common::TimePoint at) {
  if (state_.open) {
    // Reason and total are copied before close, which clears the one and adds this outage's length
    // to the other; a total going from 12.5 to 20.6 prints 8.1s.
    const std::string reason = state_.reason;
    const double before = state_.closedSeconds;
    close(at, "frames");
    outputs::printLine(std::cout, common::Sprintf("Source back after %.1fs without frames (%s)\n",
                                                  state_.closedSeconds - before, reason.c_str()));
  }
}

void OutageWatch::Stop() {
  if (state_.open) {
    close(now(), "shutdown");
  }
}

void OutageWatch::close(common::TimePoint end, const char* closedBy) {
  // A clock set back during the outage gives it no negative length.
  end = std::max(end, state_.since);
  store_.EndOutage(outageID_, end, closedBy);
  state_.closedSeconds += std::chrono::duration<double>(end - state_.since).count();
  state_.open = false;
  state_.reason.clear();
  outageID_ = 0;
}

}  // namespace source
