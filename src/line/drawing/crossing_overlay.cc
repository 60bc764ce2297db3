/*
 * Turns reported crossings into effects that fade over the following frames. Show starts highlight
 * countdowns by track id, adds markers and notes batch events; DrawTracks reads the highlights;
 * BeforeStatusDisplay turns the batch events into pulses, and AfterStatusDisplay takes one frame
 * off each countdown. Because counting down comes last, an effect is seen at its full value on the
 * frame that starts it.
 */
#include "line/drawing/crossing_overlay.h"

#include <algorithm>
#include <opencv2/imgproc.hpp>

#include "shared/common/strfmt.h"

namespace drawing {
namespace {

using counting_line::TrackClass;

void countDown(std::unordered_map<int64_t, int>& flash) {
  for (auto it = flash.begin(); it != flash.end();) {
    // erase returns the next entry, so the loop goes on safely after a removal. An entry set to 12
    // is erased by the twelfth call, which keeps finished tracks from piling up in the map.
    it = --it->second <= 0 ? flash.erase(it) : std::next(it);
  }
}

void countDown(int& pulse) {
  if (pulse > 0) {
    --pulse;
  }
}

}  // namespace

void CrossingOverlay::Show(const counting_line::Crossings& crossings, int64_t frameIdx) {
  bool ayamCrossed = false;
  for (const counting_line::Crossing& c : crossings) {
    const int cx = static_cast<int>((c.box.x1 + c.box.x2) * 0.5);
    const int cy = static_cast<int>((c.box.y1 + c.box.y2) * 0.5);
    // A board is handled completely here: it must not reach the chicken code below, which would
    // add a "+1" and start the count pulse.
    if (c.trackClass == TrackClass::kTalenan) {
      talenanCrossFlash_[c.trackID] = kHighlightFrames;
      popups_.push_back(Popup{cx - 20, cy, frameIdx, "BATCH CLOSED"});
      batchClosedFrame_ = true;
      continue;
    }
    ayamCrossFlash_[c.trackID] = kHighlightFrames;
    popups_.push_back(Popup{cx - 12, cy, frameIdx, "+1"});
    ayamCrossed = true;
    if (c.startedBatch) {
      batchStartedFrame_ = true;
    }
  }
  // Set once after the loop, to the full length: several chickens in one frame, or a new crossing
  // during a pulse, restart it rather than add up.
  if (ayamCrossed) {
    linePulse_ = kLinePulseFrames;
    countPulse_ = kCountPulseFrames;
  }
}

void CrossingOverlay::DrawTracks(cv::Mat& frame, TrackClass trackClass,
                                 const std::vector<common::Box>& boxes,
                                 const std::unordered_map<int, int64_t>& detToTrack) const {
  const bool board = trackClass == TrackClass::kTalenan;
  const FlashMap& flash = board ? talenanCrossFlash_ : ayamCrossFlash_;
  const Color base = board ? cTalenanBox : cAyamBox;
  const char* labelFormat = board ? "TALENAN %lld" : "ID %lld";
  for (int di = 0; di < static_cast<int>(boxes.size()); ++di) {
    // The key is the detection's index in boxes, so both arguments must come from the same frame
    // and class, with the order unchanged.
    const auto match = detToTrack.find(di);
    if (match == detToTrack.end()) {
      continue;
    }
    const int64_t tid = match->second;
    const common::Box& box = boxes[di];
    const int x1 = static_cast<int>(box.x1), y1 = static_cast<int>(box.y1);
    const int x2 = static_cast<int>(box.x2), y2 = static_cast<int>(box.y2);
    // Uses find because operator[] would insert an entry for each track that has not crossed, and
    // cannot be used on a const map.
    const auto countdown = flash.find(tid);
    const bool highlighted = countdown != flash.end() && countdown->second > 0;
    const Color colour = highlighted ? cGreen : base;
    cv::rectangle(frame, cv::Point(std::min(x1, x2), std::min(y1, y2)),
                  cv::Point(std::max(x1, x2), std::max(y1, y2)), ToScalar(colour),
                  highlighted ? 3 : 2, cv::LINE_AA);
    DrawPill(frame, common::Sprintf(labelFormat, static_cast<long long>(tid)), x1, y1 - 4, colour);
  }
}

void CrossingOverlay::BeforeStatusDisplay() {
  if (batchClosedFrame_) {
    linePulse_ = kLinePulseFrames;
  }
  if (batchStartedFrame_) {
    batchPulse_ = kBatchPulseFrames;
  }
  batchClosedFrame_ = false;
  batchStartedFrame_ = false;
}

void CrossingOverlay::AfterStatusDisplay() {
  countDown(ayamCrossFlash_);
  countDown(talenanCrossFlash_);
  countDown(linePulse_);
  countDown(countPulse_);
  countDown(batchPulse_);
}

}  // namespace drawing
