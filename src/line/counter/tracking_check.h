// A watch on how well the chicken tracker holds its tracks at the counting
// line.
//
// A chicken is counted when its track carries its centre over the line. When
// the detector's boxes jump from frame to frame more than TRACK_MATCH_THRESH
// lets the tracker follow, tracks break; a track that breaks right at the
// line leaves a first half that ends before the line without having crossed
// and a second half that begins beyond it, and the chicken is never counted.
// The check counts both kinds of broken track within a band of one box width
// around the line, over a rolling window of ten minutes, and when they come
// to more than a small share of the chickens counted in that window it logs
// one line (at most one per window) with the figures and a setting to try.
// Tracks that begin and end at the edges of the picture, as they do on a
// line the tracker follows, are never counted here.
//
// The check only reads: apart from its own line it changes no count, no
// crossing and no output. Times are the frames' wall-clock times; when the
// clock is set back, what was counted after the new time drops out of the
// window and the once-per-window limit starts again.
//
// Its cost on the frame path is one hash-map update per matched chicken and
// a few comparisons per track that ends.
//
// Usage: LineCounter owns one and feeds it from its chicken pass (Matched,
// Counted); the frame loop reports the chicken tracks its tracker dropped
// (Ended). Figures() serves status pages and metrics. Frame loop thread only;
// no locking (readers on other threads take a copy of Figures()).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "line/counting_line/counting_line.h"
#include "shared/common/box.h"

namespace counter {

// The check's figures. Window figures cover the last WindowSec seconds up to
// the latest frame the check saw; totals cover the life of the process.
struct TrackingFigures {
  int64_t CountedAyam = 0;      // chickens counted (first crossings)
  int64_t EndedNearLine = 0;    // tracks that ended in the band without being counted
  int64_t BegunBeyondLine = 0;  // tracks that began in the band past the line
  int64_t CountedAyamTotal = 0;
  int64_t EndedNearLineTotal = 0;
  int64_t BegunBeyondLineTotal = 0;
  int64_t Warnings = 0;  // lines logged since start
  double WindowSec = 0;
  double MatchThresh = 0;           // the tracker's setting
  double SuggestedMatchThresh = 0;  // the setting the line suggests
};

class TrackingCheck {
 public:
  using LogFunc = std::function<void(const std::string&)>;

  static constexpr double kWindowSec = 600;
  // The band: this many box widths either side of the line.
  static constexpr double kBandWidths = 1.0;
  // The line is logged when the larger of the two broken-track figures is
  // at least kMinBroken and more than kWarnShare of the chickens counted.
  // Every track takes part, also one seen in a single frame: when the boxes
  // jump too far for any match, each chicken leaves a chain of such tracks
  // and nothing is counted. kMinBroken keeps a few stray detections near the
  // line (a hand, a reflection) in a quiet window from raising the line.
  static constexpr int64_t kMinBroken = 5;
  static constexpr double kWarnShare = 0.05;
  // The lowest setting the line suggests: below it tracks of neighbouring
  // chickens begin to swap.
  static constexpr double kLowestSuggestion = 0.5;

  // direction is the counted direction ("ltr", "both"; anything else "rtl");
  // matchThresh the tracker's TRACK_MATCH_THRESH; log receives the warning
  // line without a line end (may be empty: no line).
  TrackingCheck(std::string direction, double matchThresh, LogFunc log);

  // A chicken track was matched to (or started from) a detection with this box.
  void Matched(int64_t trackID, const common::Box& box);

  // A chicken track was counted at its first crossing; now is the frame's
  // time in seconds.
  void Counted(int64_t trackID, double now);

  // The chicken tracker dropped these tracks for good in this frame's
  // update; line is the counting line now (its direction is the one
  // watched). May log the warning line.
  void Ended(const std::vector<int64_t>& trackIDs, const counting_line::CountingLine& line,
             double now);
  // The same for the vertical line at lineX, in the direction given at
  // construction.
  void Ended(const std::vector<int64_t>& trackIDs, int64_t lineX, double now);

  // The figures as of the latest frame seen.
  [[nodiscard]] TrackingFigures Figures() const;

  // Tracks currently followed (for tests and monitoring).
  [[nodiscard]] size_t followedTracks() const { return tracks_.size(); }

  // The setting to suggest for a tracker set to matchThresh: 0.1 lower,
  // on a 0.05 step, not below kLowestSuggestion.
  [[nodiscard]] static double SuggestedMatchThresh(double matchThresh);

 private:
  struct Track {
    counting_line::Point first;
    double firstWidth = 0;
    counting_line::Point last;
    double lastWidth = 0;
    bool counted = false;
  };

  enum Figure { kCounted, kEnded, kBegun, kFigures };

  // Counts per slice of the window: kSlices slices of kWindowSec / kSlices.
  struct Slice {
    int64_t index = -1;  // floor(time / slice length); -1: unused
    int64_t counts[kFigures] = {};
  };
  static constexpr int kSlices = 10;
  static constexpr double kSliceSec = kWindowSec / kSlices;

  void add(Figure figure, double now);
  [[nodiscard]] int64_t inWindow(Figure figure) const;
  [[nodiscard]] static bool nearLine(counting_line::Point centre, double width,
                                     const counting_line::CountingLine& line);
  [[nodiscard]] static bool beyondLine(counting_line::Point centre,
                                       const counting_line::CountingLine& line);
  void warnIfBroken(double now);

  // Set at construction, never changed (not const, so that a check can be
  // assigned as a whole).
  std::string direction_;
  double matchThresh_;
  LogFunc log_;

  std::unordered_map<int64_t, Track> tracks_;
  Slice slices_[kSlices];
  int64_t totals_[kFigures] = {};
  double latest_ = 0;  // the latest time seen
  bool warned_ = false;
  double lastWarning_ = 0;  // time of the latest line, when warned_
  int64_t warnings_ = 0;
};

}  // namespace counter
