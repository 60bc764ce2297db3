// What the overlay shows of the crossings: the track boxes with their
// labels, the green highlight of a track that just crossed, the three pulses
// (counting line, large count, new-batch banner) and the floating markers.
// Built from the crossings the crossing rule reports for each frame
// (counter::LineCounter::ProcessDetections); the rule itself draws nothing.
// Part of the drawing module (drawing/drawing.h).
//
// Per frame, in the frame loop's order: Show(crossings) and DrawTracks for
// cutting boards then chickens on frames with detections;
// BeforeStatusDisplay, the status display with the pulses and popups, then
// AfterStatusDisplay on every frame. Frame loop thread only; no locking.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <unordered_map>
#include <vector>

#include "line/counting_line/counting_line.h"
#include "line/drawing/status_display.h"
#include "shared/common/box.h"

namespace drawing {

inline constexpr int kHighlightFrames = 12;
inline constexpr int kLinePulseFrames = 12;
inline constexpr int kCountPulseFrames = 15;
inline constexpr int kBatchPulseFrames = 20;

class CrossingOverlay {
 public:
  // Takes a frame's crossings: a green highlight for each crossed track for
  // kHighlightFrames frames, a marker ("BATCH CLOSED" 20 pixels left of a
  // board's centre, "+1" 12 pixels left of a chicken's) born on frameIdx,
  // the line and count pulses at once when a chicken crossed; the line
  // pulse for a closed batch and the banner pulse for a started one follow
  // in BeforeStatusDisplay.
  void Show(const counting_line::Crossings& crossings, int64_t frameIdx);

  // The boxes (LINE_AA, thickness 2, 3 when highlighted) and labels ("TALENAN
  // <id>" or "ID <id>") of one class's tracked detections; detections
  // without a track are not drawn. Highlighted tracks are drawn in cGreen.
  void DrawTracks(cv::Mat& frame, counting_line::TrackClass trackClass,
                  const std::vector<common::Box>& boxes,
                  const std::unordered_map<int, int64_t>& detToTrack) const;

  // Sets the pulses that a closed or a started batch asks for; call on every
  // frame before the status display is drawn. Clears the frame's flags.
  void BeforeStatusDisplay();

  // Counts down the highlights and then the pulses; call on every frame right
  // after the status display.
  void AfterStatusDisplay();

  [[nodiscard]] int linePulse() const { return linePulse_; }
  [[nodiscard]] int countPulse() const { return countPulse_; }
  [[nodiscard]] int batchPulse() const { return batchPulse_; }
  std::vector<Popup>& popups() { return popups_; }

 private:
  using FlashMap = std::unordered_map<int64_t, int>;

  FlashMap ayamCrossFlash_, talenanCrossFlash_;
  int linePulse_ = 0, countPulse_ = 0, batchPulse_ = 0;
  std::vector<Popup> popups_;
  bool batchClosedFrame_ = false;
  bool batchStartedFrame_ = false;
};

}  // namespace drawing
