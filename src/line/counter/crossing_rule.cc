#include "line/counter/crossing_rule.h"

#include <cmath>

namespace counter {

using counting_line::Direction;

bool CrossedLine(double prevCX, double cx, int64_t lineX, std::string_view direction) {
  const double lx = static_cast<double>(lineX);
  // Strict on the previous side, inclusive on the new one: arriving on the
  // line counts, starting on it does not. Comparisons with NaN are false.
  const bool leftToRight = prevCX < lx && cx >= lx;
  const bool rightToLeft = prevCX > lx && cx <= lx;
  if (direction == "ltr") {
    return leftToRight;
  }
  if (direction == "both") {
    return leftToRight || rightToLeft;
  }
  return rightToLeft;
}

bool CrossedLine(counting_line::Point prev, counting_line::Point cur,
                 const counting_line::CountingLine& line) {
  const double before = line.Side(prev);
  const double after = line.Side(cur);
  const bool forward = before < 0 && after >= 0;   // negative to positive: "ltr"
  const bool backward = before > 0 && after <= 0;  // positive to negative: "rtl"
  switch (line.direction) {
    case Direction::kLeftToRight:
      return forward;
    case Direction::kBoth:
      return forward || backward;
    case Direction::kRightToLeft:
      break;
  }
  return backward;
}

namespace {

// Seen on a side "far enough" to come from: beyond the margin, or strictly
// beyond the line when there is none.
bool farOnNegativeSide(double d, double margin) { return margin > 0 ? d <= -margin : d < 0; }
bool farOnPositiveSide(double d, double margin) { return margin > 0 ? d >= margin : d > 0; }

}  // namespace

bool CountsUnderRules(TrackStanding& standing, double d, int64_t frameIdx, Direction direction,
                      const CrossingRules& rules) {
  standing.streak = standing.lastMatched == frameIdx - 1 ? standing.streak + 1 : 1;
  standing.lastMatched = frameIdx;
  if (std::isnan(d)) {
    return false;
  }
  const double margin = rules.marginPx > 0 ? rules.marginPx : 0;
  const bool confirmed = standing.streak >= rules.confirmFrames;
  // Arrived: at least the margin beyond the line (on it, without a margin).
  const bool arrivedPositive = d >= margin;
  const bool arrivedNegative = d <= -margin;
  const bool forward = standing.seenNegative && arrivedPositive;
  const bool backward = standing.seenPositive && arrivedNegative;
  bool counts = false;
  switch (direction) {
    case Direction::kLeftToRight:
      counts = forward;
      break;
    case Direction::kBoth:
      counts = forward || backward;
      break;
    case Direction::kRightToLeft:
      counts = backward;
      break;
  }
  // The side it is on now is a side it may later come from.
  if (farOnNegativeSide(d, margin)) {
    standing.seenNegative = true;
  }
  if (farOnPositiveSide(d, margin)) {
    standing.seenPositive = true;
  }
  return counts && confirmed;
}

}  // namespace counter
