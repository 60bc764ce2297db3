// When a track has crossed the counting line: the test on two positions of a
// track's box centre, and the stricter rules that the settings
// TRACK_CONFIRM_FRAMES and LINE_MARGIN_PX switch on. Part of the counter
// module (line_counter.h runs them).
#pragma once

#include <cstdint>
#include <string_view>

#include "line/counting_line/counting_line.h"

namespace counter {

// Whether a track whose centre x moved from prevCX to cx has crossed the
// vertical line at lineX in the given direction:
//   "ltr":  prevCX <  lineX and cx >= lineX
//   "both": either of the two tests
//   other (including "rtl"): prevCX > lineX and cx <= lineX
// Arriving exactly on the line counts, starting exactly on it does not. Any
// NaN position gives false.
[[nodiscard]] bool CrossedLine(double prevCX, double cx, int64_t lineX, std::string_view direction);

// The same test for any counting line, on the side values of the two
// centres (counting_line::CountingLine::Side): "ltr" from negative to zero
// or positive, "rtl" from positive to zero or negative. For the vertical
// line it is exactly the test above on the x coordinates.
[[nodiscard]] bool CrossedLine(counting_line::Point prev, counting_line::Point cur,
                               const counting_line::CountingLine& line);

// The stricter rules, all off by default (0).
struct CrossingRules {
  // A track counts only once it has been matched in this many consecutive
  // processed frames (TRACK_CONFIRM_FRAMES); 0 or 1: from its first match.
  int64_t confirmFrames = 0;
  // The centre must have been at least this far (pixels) on the side it
  // comes from and then pass at least this far beyond the line
  // (LINE_MARGIN_PX); 0: the plain test of two consecutive positions.
  double marginPx = 0;

  // Whether any rule is on; off, the crossing rule is CrossedLine above.
  [[nodiscard]] bool active() const { return confirmFrames > 1 || marginPx > 0; }
};

// A track's standing under the stricter rules.
struct TrackStanding {
  int64_t streak = 0;         // consecutive processed frames matched
  int64_t lastMatched = -1;   // frame index of the latest match
  bool seenPositive = false;  // seen far enough on the positive side ("rtl" comes from it)
  bool seenNegative = false;  // seen far enough on the negative side ("ltr" comes from it)
};

// Takes the track's match on frame frameIdx at signed distance d from the
// line (counting_line::CountingLine::SignedDistance) into its standing and
// tells whether the track now counts under rules: confirmed (streak at
// least confirmFrames), seen at least marginPx on the side it comes from
// earlier in its life, and now at least marginPx beyond (arriving exactly
// at the margin counts). With margin 0 the side it comes from needs a
// distance strictly beyond the line, as the plain test does. A NaN distance
// never counts and arms nothing. The caller makes sure a track counts once.
[[nodiscard]] bool CountsUnderRules(TrackStanding& standing, double d, int64_t frameIdx,
                                    counting_line::Direction direction, const CrossingRules& rules);

}  // namespace counter
