/*
 * Remembers the first and latest box of each matched track and judges the track once, when the
 * tracker drops it. Matched fills the map, Counted marks an entry, and Ended removes entries,
 * compares their two end points with the line and files the results through add. For one track
 * Counted must come before Ended, since a later mark finds no entry. The figures sit in a ring of
 * time slices, which inWindow sums up for both the warning and Figures.
 */
#include "line/counter/tracking_check.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "shared/common/strfmt.h"

namespace counter {

TrackingCheck::TrackingCheck(std::string direction, double matchThresh, LogFunc log)
    : direction_(std::move(direction)), matchThresh_(matchThresh), log_(std::move(log)) {}

double TrackingCheck::SuggestedMatchThresh(double matchThresh) {
  // Rounded to the 0.05 step below matchThresh - 0.1 (a small tolerance
  // keeps 0.8 - 0.1 at 0.70 in spite of binary fractions).
  const double lower = std::floor((matchThresh - 0.1) * 20 + 1e-6) / 20;
  // The negated comparison also lets NaN into this branch. The min then keeps the suggestion from
  // rising above the current setting: 0.55 gives 0.5, but 0.3 stays 0.3.
  if (!(lower > kLowestSuggestion)) {
    return std::isnan(matchThresh) ? kLowestSuggestion : std::min(kLowestSuggestion, matchThresh);
  }
  return lower;
}

void TrackingCheck::Matched(int64_t trackID, const common::Box& box) {
  const counting_line::Point centre{(box.x1 + box.x2) * 0.5, (box.y1 + box.y2) * 0.5};
  const double width = std::fabs(box.x2 - box.x1);
  auto [it, isNew] = tracks_.try_emplace(trackID);
  Track& t = it->second;
  if (isNew) {
    t.first = centre;
    t.firstWidth = width;
  }
  t.last = centre;
  t.lastWidth = width;
}

void TrackingCheck::Counted(int64_t trackID, double now) {
  if (const auto it = tracks_.find(trackID); it != tracks_.end()) {
    it->second.counted = true;
  }
  add(kCounted, now);
}

void TrackingCheck::Ended(const std::vector<int64_t>& trackIDs, int64_t lineX, double now) {
  counting_line::CountingLine line;
  line.x = lineX;
  line.direction = counting_line::ParseDirection(direction_);
  Ended(trackIDs, line, now);
}

void TrackingCheck::Ended(const std::vector<int64_t>& trackIDs,
                          const counting_line::CountingLine& line, double now) {
  bool broken = false;
  for (const int64_t id : trackIDs) {
    const auto it = tracks_.find(id);
    if (it == tracks_.end()) {
      continue;
    }
    // A copy, because erase destroys the entry that is judged below.
    const Track t = it->second;
    tracks_.erase(it);
    if (!t.counted && nearLine(t.last, t.lastWidth, line)) {
      add(kEnded, now);
      broken = true;
    }
    // Independent of the test above and of the counted mark, so one track can add to both figures:
    // with rtl, a line at 320 and width 20, a single box centred at 315 is both ended and begun.
    if (beyondLine(t.first, line) && nearLine(t.first, t.firstWidth, line)) {
      add(kBegun, now);
      broken = true;
    }
  }
  // Moves the window on even when no track broke in this frame.
  latest_ = now;
  if (broken) {
    warnIfBroken(now);
  }
}

bool TrackingCheck::nearLine(counting_line::Point centre, double width,
                             const counting_line::CountingLine& line) {
  return std::fabs(line.SignedDistance(centre)) <= kBandWidths * width;
}

// Past the line in the counted direction, where the track can no longer be
// counted; with "both", either side.
bool TrackingCheck::beyondLine(counting_line::Point centre,
                               const counting_line::CountingLine& line) {
  // A centre exactly on the line has side value 0 and is past it in either direction.
  switch (line.direction) {
    case counting_line::Direction::kLeftToRight:
      return line.Side(centre) >= 0;
    case counting_line::Direction::kBoth:
      return true;
    case counting_line::Direction::kRightToLeft:
      break;
  }
  return line.Side(centre) <= 0;
}

void TrackingCheck::add(Figure figure, double now) {
  // The window ends at the latest time, also when the wall clock was set
  // back: slices from the clock's future then lie outside it.
  latest_ = now;
  const auto index = static_cast<int64_t>(std::floor(now / kSliceSec));
  // The second modulo keeps the slot within 0 to 9 for negative times: index -1 leaves -1, which
  // becomes 9.
  Slice& slice = slices_[((index % kSlices) + kSlices) % kSlices];
  // Indexes ten apart share a slot, so old counts are cleared on reuse: time 1000 has index 16 and
  // slot 6, which index 26 takes over.
  if (slice.index != index) {
    slice = Slice{};
    slice.index = index;
  }
  ++slice.counts[figure];
  ++totals_[figure];
}

int64_t TrackingCheck::inWindow(Figure figure) const {
  const auto current = static_cast<int64_t>(std::floor(latest_ / kSliceSec));
  int64_t sum = 0;
  for (const Slice& slice : slices_) {
    // Slots are not cleared as time passes, so stale ones are filtered out by index. With latest_
    // at 1600 the current index is 26 and slices 17 to 26 count; the newest is still filling, so
    // the sum spans nine to ten minutes.
    if (slice.index >= 0 && slice.index <= current && slice.index > current - kSlices) {
      sum += slice.counts[figure];
    }
  }
  return sum;
}

void TrackingCheck::warnIfBroken(double now) {
  // A time before the last warning lifts the limit, as does a gap of exactly kWindowSec.
  if (warned_ && now >= lastWarning_ && now - lastWarning_ < kWindowSec) {
    return;  // at most one line per window
  }
  const int64_t counted = inWindow(kCounted);
  const int64_t ended = inWindow(kEnded);
  const int64_t begun = inWindow(kBegun);
  // The larger figure, not the sum, because one break can leave both an ended and a begun half.
  const int64_t broken = std::max(ended, begun);
  if (broken < kMinBroken || static_cast<double>(broken) <= kWarnShare * counted) {
    return;
  }
  // Set before log_ is tested, so the limit and the warning count advance with an empty log_ too.
  warned_ = true;
  lastWarning_ = now;
  ++warnings_;
  if (!log_) {
    return;
  }
  const double suggestion = SuggestedMatchThresh(matchThresh_);
  std::string advice =
      suggestion < matchThresh_
          ? common::Sprintf("try TRACK_MATCH_THRESH=%.2f (now %.2f)", suggestion, matchThresh_)
          : common::Sprintf(
                "TRACK_MATCH_THRESH is %.2f already: check the camera's focus, "
                "lighting and frame rate",
                matchThresh_);
  log_(
      common::Sprintf("Tracking check: %lld chicken tracks ended near the line uncounted, "
                      "%lld began just past it, %lld chickens counted in the last %.0f min; "
                      "tracks break at the line, so chickens may be missed or counted twice: %s",
                      static_cast<long long>(ended), static_cast<long long>(begun),
                      static_cast<long long>(counted), kWindowSec / 60, advice.c_str()));
}

TrackingFigures TrackingCheck::Figures() const {
  TrackingFigures f;
  f.CountedAyam = inWindow(kCounted);
  f.EndedNearLine = inWindow(kEnded);
  f.BegunBeyondLine = inWindow(kBegun);
  f.CountedAyamTotal = totals_[kCounted];
  f.EndedNearLineTotal = totals_[kEnded];
  f.BegunBeyondLineTotal = totals_[kBegun];
  f.Warnings = warnings_;
  f.WindowSec = kWindowSec;
  f.MatchThresh = matchThresh_;
  f.SuggestedMatchThresh = SuggestedMatchThresh(matchThresh_);
  return f;
}

}  // namespace counter
