// The line-crossing rule and its per-track bookkeeping.
//
// After both trackers have been updated on a frame, LineCounter decides which
// tracked cutting boards and chickens crossed the counting line, makes sure
// each track is reported at most once, reports the crossings (cutting boards
// first, then chickens) through CrossingEvents, draws the track boxes and
// labels, and keeps the highlight countdowns, the three pulses and the
// floating markers that the status display shows. Beside it runs the
// tracking check (tracking_check.h), which watches for chicken tracks that
// break at the line; it only reads and changes nothing of the above.
//
// Used from the frame loop's thread only; no locking.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "line/counter/tracking_check.h"
#include "line/drawing/drawing.h"
#include "shared/common/box.h"

namespace counter {

// Where the crossing rule reports what it counted. The frame loop implements
// it with the batch store and the crossing log (pipeline::CrossingReports).
class CrossingEvents {
 public:
  virtual ~CrossingEvents() = default;
  // A cutting-board track crossed for the first time; true when the store
  // accepted it (its cooldown was not running).
  virtual bool TalenanCrossed(int64_t trackID) = 0;
  // A chicken track crossed for the first time on frame frameIdx; true when
  // this crossing started a new batch.
  virtual bool AyamCrossed(int64_t trackID, int64_t frameIdx) = 0;
};

// One class's detections of a frame, in detection order, with the tracker's
// detection-index to track-id map.
struct ClassDetections {
  std::vector<common::Box> boxes;
  std::unordered_map<int, int64_t> detToTrack;
};

inline constexpr int kHighlightFrames = 12;
inline constexpr int kLinePulseFrames = 12;
inline constexpr int kCountPulseFrames = 15;
inline constexpr int kBatchPulseFrames = 20;

class LineCounter {
 public:
  // direction is the configured crossing direction ("ltr", "rtl", "both";
  // anything else acts as "rtl"); pruneSec the age after which a per-track
  // entry is forgotten; matchThresh the trackers' TRACK_MATCH_THRESH and log
  // where the tracking check's line goes (empty: nowhere).
  LineCounter(std::string direction, double pruneSec, double matchThresh = 0.8,
              TrackingCheck::LogFunc log = {});

  // Steps run only on frames with at least one detection: the cutting-board
  // pass, the chicken pass, entries for lost chickens, the boxes and labels
  // (drawn onto frame), and the pulses a chicken crossing sets. frameTime is
  // the frame's wall-clock time in seconds since the Unix epoch.
  void ProcessDetections(const ClassDetections& talenan, const ClassDetections& ayam,
                         const std::unordered_map<int64_t, double>& ayamLost, int64_t lineX,
                         double frameTime, int64_t frameIdx, CrossingEvents& events,
                         cv::Mat& frame);

  // Sets the pulses that a closed or a started batch asks for; call on every
  // frame before the status display is drawn. Clears the frame's flags.
  void BeforeStatusDisplay();

  // Counts down the highlights and then the pulses; call on every frame right
  // after the status display.
  void AfterStatusDisplay();

  // The chicken tracks the tracker dropped in this frame's update
  // (ByteTracker::DroppedIDs), for the tracking check; call after
  // ProcessDetections on the same frame. May log the check's line.
  void ChickenTracksEnded(const std::vector<int64_t>& trackIDs, int64_t lineX, double frameTime);

  // The tracking check's figures, for status pages and metrics.
  [[nodiscard]] TrackingFigures trackingFigures() const { return check_.Figures(); }

  // Forgets per-track entries strictly older than the prune age.
  void PruneStaleTracks(double frameTime);

  // Forgets counted-once ids that their tracker can no longer report: ids
  // below the smallest id each tracker still holds. Track ids only grow, so
  // such an id can never cross again; this keeps memory bounded.
  void ForgetRetiredIDs(int64_t smallestLiveAyamID, int64_t smallestLiveTalenanID);

  int linePulse() const { return linePulse_; }
  int countPulse() const { return countPulse_; }
  int batchPulse() const { return batchPulse_; }
  std::vector<drawing::Popup>& popups() { return popups_; }

  // For tests and monitoring: sizes of the per-track containers.
  size_t trackedEntries() const { return ayamTracked_.size() + talenanTracked_.size(); }
  size_t countedIDs() const { return ayamLineCrossed_.size() + talenanLineCrossed_.size(); }

 private:
  struct TrackedEntry {
    double CX = 0;
    double Mono = 0;
  };
  using EntryMap = std::unordered_map<int64_t, TrackedEntry>;
  using FlashMap = std::unordered_map<int64_t, int>;

  // Tests every tracked detection of one class; onCrossed runs at a track's
  // first crossing, onMatched for every tracked detection after its test.
  template <typename OnCrossed, typename OnMatched>
  void crossingPass(const ClassDetections& dets, EntryMap& tracked,
                    std::unordered_set<int64_t>& crossed, int64_t lineX, double frameTime,
                    OnCrossed onCrossed, OnMatched onMatched);
  void drawBoxes(const ClassDetections& dets, const FlashMap& flash, drawing::Color base,
                 const char* labelFormat, cv::Mat& frame) const;

  std::string direction_;
  double pruneSec_;

  EntryMap ayamTracked_, talenanTracked_;
  std::unordered_set<int64_t> ayamLineCrossed_, talenanLineCrossed_;
  FlashMap ayamCrossFlash_, talenanCrossFlash_;
  int linePulse_ = 0, countPulse_ = 0, batchPulse_ = 0;
  std::vector<drawing::Popup> popups_;

  bool batchClosedFrame_ = false;
  bool batchStartedFrame_ = false;

  TrackingCheck check_;
};

}  // namespace counter
