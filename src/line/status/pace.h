// The line's pace for the web page and the status API: chickens counted per
// minute over a rolling window of the last kPaceWindowSeconds of time in
// which frames came.
//
// Only seconds with at least one frame count as seen: the time before the
// process started (a restart) and the seconds of an outage are left out, so
// the pace neither spreads the day's total over a few seconds of run time
// nor falls because the camera was away. Until kPaceMinSeenSeconds have been
// seen in the window there is no pace yet (NaN): a handful of seconds says
// nothing about a line.
//
// The video's RATE (the specified overlay) keeps its own figure, the day's
// total over the run time (PacePerMinute in status.h).
//
// Threads: one PaceWindow belongs to the frame loop; the Pace it returns is
// a plain value carried in the Snapshot.
#pragma once

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>

namespace status {

inline constexpr int kPaceWindowSeconds = 600;  // ten minutes
inline constexpr int kPaceMinSeenSeconds = 60;  // a minute of frames before a pace is shown

struct Pace {
  double perMinute = NAN;   // NaN: not kPaceMinSeenSeconds seen in the window yet
  int64_t seenSeconds = 0;  // seconds with frames in the window (at most kPaceWindowSeconds)
  int64_t chickens = 0;     // chickens counted in those seconds
};

class PaceWindow {
 public:
  // Records a frame at `t`, with `countedSinceStart` chickens counted by the
  // store since start-up (a count that never falls), and returns the pace
  // over the window ending at t.
  Pace Frame(std::chrono::steady_clock::time_point t, int64_t countedSinceStart);

 private:
  struct Second {
    int64_t index = -1;  // whole seconds of the steady clock; -1: never seen
    int64_t chickens = 0;
  };
  std::array<Second, kPaceWindowSeconds> seconds_{};
  int64_t lastCounted_ = 0;
  bool started_ = false;
};

}  // namespace status
