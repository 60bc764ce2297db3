/*
 * Gathers per-track match counts and per-window totals, and logs advice when a total passes its
 * threshold. Matches build up a track's record, which is classified and erased when the track
 * ends. Counts, ended tracks and frame steps first roll the window, so each lands in the window of
 * its own time.
 */
#include "line/counter/picture_check.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "shared/common/strfmt.h"

namespace counter {

PictureCheck::PictureCheck(int64_t confirmFrames, bool predictGaps, LogFunc log)
    : confirmFrames_(confirmFrames), predictGaps_(predictGaps), log_(std::move(log)) {}

// A new window when the current one is over (or the clock went back).
void PictureCheck::roll(double now) {
  // The window starts at the first event, not on a fixed grid: one opened at 1000 lasts until just
  // before 1600. A time before the start also opens a new one. Track records and the warning total
  // carry over.
  if (windowOpen_ && now >= windowStart_ && now - windowStart_ < kWindowSec) {
    return;
  }
  windowOpen_ = true;
  windowStart_ = now;
  window_ = Figures{};
  for (bool& w : warned_) {
    w = false;
  }
}

void PictureCheck::FrameSize(int64_t width, int64_t height) {
  width_ = width;
  height_ = height;
}

void PictureCheck::Matched(int64_t trackID, const common::Box& box) {
  Track& t = tracks_[trackID];
  ++t.matches;
  const double w = static_cast<double>(width_), h = static_cast<double>(height_);
  // Once set, the flag stays for the track's life, so a match made before the size is known rules
  // it out as a false blob. On a 640 wide picture, a right edge at 636 or more counts.
  t.atEdge = t.atEdge || width_ <= 0 || std::min(box.x1, box.x2) <= kEdgePx ||
             std::min(box.y1, box.y2) <= kEdgePx || std::max(box.x1, box.x2) >= w - kEdgePx ||
             std::max(box.y1, box.y2) >= h - kEdgePx;
  t.last = counting_line::Point{(box.x1 + box.x2) * 0.5, (box.y1 + box.y2) * 0.5};
  t.width = std::fabs(box.x2 - box.x1);
}

void PictureCheck::Counted(double now) {
  roll(now);
  ++window_.counted;
}

void PictureCheck::Ended(const std::vector<int64_t>& trackIDs,
                         const counting_line::CountingLine& line, double now) {
  roll(now);
  for (const int64_t id : trackIDs) {
    const auto it = tracks_.find(id);
    // Ids that were never matched here are skipped.
    if (it == tracks_.end()) {
      continue;
    }
    // Copied because erasing invalidates the iterator.
    const Track t = it->second;
    tracks_.erase(it);
    // A 40 wide box centred 10 from the line is near, one 200 away is not. A single-match track
    // near the line is a fragment, not a blob; two matches away from it count as neither.
    const bool nearLine = std::fabs(line.SignedDistance(t.last)) <= t.width;
    if (nearLine && t.matches < kShortFrames) {
      ++window_.fragments;
    } else if (!nearLine && !t.atEdge && t.matches == 1) {
      ++window_.falseBlobs;
    }
  }
  const auto enough = [](int64_t n) { return n >= kMinEvents; };
  // Both limits must be passed: with 50 counted, 10 fragments are not enough but 11 are. With none
  // counted, five suffice.
  if (confirmFrames_ < 2 && enough(window_.fragments) &&
      static_cast<double>(window_.fragments) > kFragmentShare * window_.counted) {
    warn(kFragments);
  }
  if (confirmFrames_ < 2 && enough(window_.falseBlobs)) {
    warn(kFalseBlobs);
  }
}

void PictureCheck::FrameSteps(int64_t steps, double now) {
  roll(now);
  ++window_.frames;
  if (steps > 1) {
    ++window_.gapFrames;
  }
  // Checked on each frame against the totals so far, so five gap frames at the start of a window
  // already warn, while 5 in 100 don't exceed the share.
  if (!predictGaps_ && window_.gapFrames >= kMinEvents &&
      static_cast<double>(window_.gapFrames) > kGapShare * window_.frames) {
    warn(kGaps);
  }
}

void PictureCheck::warn(Kind kind) {
  if (warned_[kind]) {
    return;  // at most one line of a kind per window
  }
  warned_[kind] = true;
  // Counted even when no log function is set.
  ++warnings_;
  if (log_) {
    log_(line(kind));
  }
}

std::string PictureCheck::line(Kind kind) const {
  const auto n = [](int64_t v) { return static_cast<long long>(v); };
  switch (kind) {
    case kFragments:
      return common::Sprintf(
          "Picture check: %lld short chicken tracks ended near the line, %lld chickens counted "
          "in the last 10 min; the picture breaks chickens into fragments: try "
          "TRACK_CONFIRM_FRAMES=3 with TRACK_MATCH_THRESH=0.55 (robust-tracking.env)",
          n(window_.fragments), n(window_.counted));
    case kFalseBlobs:
      return common::Sprintf(
          "Picture check: %lld chicken tracks seen in one frame only, away from the line, in "
          "the last 10 min; false blobs or stray detections: try TRACK_CONFIRM_FRAMES=3",
          n(window_.falseBlobs));
    case kGaps:
    // kKinds only sizes warned_; it is listed so that the switch covers the whole enum.
    case kKinds:
      break;
  }
  return common::Sprintf(
      "Picture check: %lld of %lld frames in the last 10 min came after dropped frames "
      "(gaps in the source's timestamps): try TRACK_PREDICT_GAPS=true",
      n(window_.gapFrames), n(window_.frames));
}

}  // namespace counter
