// The line-crossing rule and its per-track bookkeeping.
//
// After both trackers have been updated on a frame, LineCounter decides which
// tracked cutting boards and chickens crossed the counting line, makes sure
// each track is reported at most once, reports the crossings (cutting boards
// first, then chickens) through CrossingEvents and returns them as the
// frame's crossings, from which the overlay (drawing::CrossingOverlay) draws
// its highlights, pulses and markers. The rule draws nothing. Beside it runs
// the tracking check (tracking_check.h), which watches for chicken tracks
// that break at the line; it only reads and changes nothing of the above.
//
// Used from the frame loop's thread only; no locking.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "line/counter/crossing_rule.h"
#include "line/counter/picture_check.h"
#include "line/counter/tracking_check.h"
#include "line/counting_line/counting_line.h"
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

class LineCounter {
 public:
  // direction is the configured crossing direction ("ltr", "rtl", "both";
  // anything else acts as "rtl"); pruneSec the age after which a per-track
  // entry is forgotten; matchThresh the trackers' TRACK_MATCH_THRESH and log
  // where the tracking check's line goes (empty: nowhere); rules the
  // stricter crossing rules (off by default); predictGaps whether the
  // trackers predict across dropped frames (TRACK_PREDICT_GAPS), for the
  // picture check (picture_check.h).
  LineCounter(std::string direction, double pruneSec, double matchThresh = 0.8,
              TrackingCheck::LogFunc log = {}, CrossingRules rules = {}, bool predictGaps = false);

  // Steps run only on frames with at least one detection: the cutting-board
  // pass, the chicken pass and entries for lost chickens (at their predicted
  // centres: x from ayamLost, y from ayamLostY when given, else the line's
  // middle). frameTime is the frame's wall-clock time in seconds since the
  // Unix epoch. Returns the frame's crossings for the overlay. The line's
  // own direction is the one tested.
  counting_line::Crossings ProcessDetections(
      const ClassDetections& talenan, const ClassDetections& ayam,
      const std::unordered_map<int64_t, double>& ayamLost, const counting_line::CountingLine& line,
      double frameTime, int64_t frameIdx, CrossingEvents& events,
      const std::unordered_map<int64_t, double>* ayamLostY = nullptr);
  // The same on the vertical line at lineX, in the direction given at
  // construction.
  counting_line::Crossings ProcessDetections(const ClassDetections& talenan,
                                             const ClassDetections& ayam,
                                             const std::unordered_map<int64_t, double>& ayamLost,
                                             int64_t lineX, double frameTime, int64_t frameIdx,
                                             CrossingEvents& events);

  // The chicken tracks the tracker dropped in this frame's update
  // (ByteTracker::DroppedIDs), for the tracking check; call after
  // ProcessDetections on the same frame. May log the check's line.
  void ChickenTracksEnded(const std::vector<int64_t>& trackIDs,
                          const counting_line::CountingLine& line, double frameTime);
  void ChickenTracksEnded(const std::vector<int64_t>& trackIDs, int64_t lineX, double frameTime);

  // A frame reached the trackers steps frame intervals after the previous
  // one, by the source's timestamps (for the picture check).
  void FrameSteps(int64_t steps, double frameTime) { picture_.FrameSteps(steps, frameTime); }

  // The frame size, for the picture check (tracks at the picture's edges
  // are not false blobs); call when the source opens.
  void FrameSize(int64_t width, int64_t height) { picture_.FrameSize(width, height); }

  // The picture check's figures of its current window.
  [[nodiscard]] PictureCheck::Figures pictureFigures() const { return picture_.WindowFigures(); }

  // The tracking check's figures, for status pages and metrics.
  [[nodiscard]] TrackingFigures trackingFigures() const { return check_.Figures(); }

  // Forgets per-track entries strictly older than the prune age.
  void PruneStaleTracks(double frameTime);

  // Forgets counted-once ids that their tracker can no longer report: ids
  // below the smallest id each tracker still holds. Track ids only grow, so
  // such an id can never cross again; this keeps memory bounded.
  void ForgetRetiredIDs(int64_t smallestLiveAyamID, int64_t smallestLiveTalenanID);

  // For tests and monitoring: sizes of the per-track containers.
  size_t trackedEntries() const { return ayamTracked_.size() + talenanTracked_.size(); }
  size_t countedIDs() const { return ayamLineCrossed_.size() + talenanLineCrossed_.size(); }

 private:
  struct TrackedEntry {
    double CX = 0;
    double CY = 0;
    double Mono = 0;
    TrackStanding standing;  // under the stricter rules only
  };
  using EntryMap = std::unordered_map<int64_t, TrackedEntry>;

  // One class's pass: tests every tracked detection; onCrossed runs at a
  // track's first crossing, onMatched for every tracked detection after its
  // test.
  struct Pass {
    const ClassDetections& dets;
    EntryMap& tracked;
    std::unordered_set<int64_t>& crossed;
    const counting_line::CountingLine& line;
    double frameTime;
    int64_t frameIdx;
  };
  template <typename OnCrossed, typename OnMatched>
  void crossingPass(const Pass& pass, OnCrossed onCrossed, OnMatched onMatched);
  // Whether the track of entry (null: first seen) crossed on moving to centre.
  bool crossed(TrackedEntry* entry, TrackStanding& standing, counting_line::Point centre,
               const Pass& pass) const;

  std::string direction_;
  double pruneSec_;
  CrossingRules rules_;

  EntryMap ayamTracked_, talenanTracked_;
  std::unordered_set<int64_t> ayamLineCrossed_, talenanLineCrossed_;

  TrackingCheck check_;
  PictureCheck picture_;
};

}  // namespace counter
