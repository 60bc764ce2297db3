// A watch on the camera's picture, beside the tracking check
// (tracking_check.h): it recognises three faults of a real camera's picture
// from the chicken tracks and the source's timestamps, and names the
// setting that helps (all in packaging/robust-tracking.env):
//   fragments     many short chicken tracks (fewer than kShortFrames
//                 matches) that end within one box width of the line: noise
//                 or blur breaks chickens into pieces -> TRACK_CONFIRM_FRAMES
//                 (with a lower TRACK_MATCH_THRESH);
//   false blobs   chicken tracks seen in one frame only, away from the line
//                 and from the picture's edges (where an entering chicken's
//                 growing box starts a few short tracks): stray detections
//                 -> TRACK_CONFIRM_FRAMES;
//   dropped frames  frames that come after a gap in the source's timestamps
//                 -> TRACK_PREDICT_GAPS.
// Each line ("Picture check: ...", apart from the tracking check's own
// "Tracking check: ..." line) is logged at most once per window of ten
// minutes, and only while its setting is off. The check only reads; it changes no count.
//
// Frame loop thread only (through LineCounter); no locking.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "line/counting_line/counting_line.h"
#include "shared/common/box.h"

namespace counter {

class PictureCheck {
 public:
  using LogFunc = std::function<void(const std::string&)>;

  static constexpr double kWindowSec = 600;
  static constexpr int64_t kShortFrames = 3;     // a track matched fewer times is short
  static constexpr int64_t kMinEvents = 5;       // no line below this many in a window
  static constexpr double kFragmentShare = 0.2;  // of the chickens counted
  static constexpr double kGapShare = 0.05;      // of the frames

  // confirmFrames and predictGaps: the settings in use; log as for the
  // tracking check (may be empty).
  PictureCheck(int64_t confirmFrames, bool predictGaps, LogFunc log);

  // The picture's size; until it is known no track counts as a false blob.
  void FrameSize(int64_t width, int64_t height);

  void Matched(int64_t trackID, const common::Box& box);
  void Counted(double now);
  void Ended(const std::vector<int64_t>& trackIDs, const counting_line::CountingLine& line,
             double now);
  // A frame reached the trackers steps frame intervals after the previous
  // one (more than 1: frames were dropped), by the source's timestamps.
  void FrameSteps(int64_t steps, double now);

  struct Figures {
    int64_t fragments = 0;   // short tracks near the line
    int64_t falseBlobs = 0;  // one-frame tracks away from the line
    int64_t gapFrames = 0;   // frames after a gap
    int64_t frames = 0;      // frames that reached the trackers
    int64_t counted = 0;     // chickens counted
  };
  // The current window's figures, and the lines logged since start.
  [[nodiscard]] Figures WindowFigures() const { return window_; }
  [[nodiscard]] int64_t Warnings() const { return warnings_; }

 private:
  struct Track {
    int64_t matches = 0;
    counting_line::Point last;
    double width = 0;
    bool atEdge = false;  // its box reached within kEdgePx of the picture's edge
  };
  static constexpr double kEdgePx = 4;
  enum Kind { kFragments, kFalseBlobs, kGaps, kKinds };

  void roll(double now);
  void warn(Kind kind);
  [[nodiscard]] std::string line(Kind kind) const;

  int64_t confirmFrames_;
  bool predictGaps_;
  LogFunc log_;
  int64_t width_ = 0, height_ = 0;
  std::unordered_map<int64_t, Track> tracks_;
  Figures window_;
  bool windowOpen_ = false;
  double windowStart_ = 0;
  bool warned_[kKinds] = {};
  int64_t warnings_ = 0;
};

}  // namespace counter
