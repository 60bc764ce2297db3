// Where the counting line is, and when a track has crossed it.
#include "line/drawing/line_rules.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace drawing {

int64_t ResolveLineX(int w, std::optional<int64_t> lineX, double lineXFrac) {
  if (lineX.has_value()) {
    return *lineX;
  }
  // A NaN fraction cannot place a line; it gets the default position, the
  // same as the exact 0.5.
  if (lineXFrac == 0.5 || std::isnan(lineXFrac)) {
    return w / 2;
  }
  const double x = static_cast<double>(w) * lineXFrac;
  if (std::isnan(x)) {  // 0 * infinity on a frame of width 0
    return w / 2;
  }
  // 2^63 is exact as a double; anything at or beyond it does not fit.
  constexpr double kLimit = 9223372036854775808.0;
  if (x >= kLimit) {
    return std::numeric_limits<int64_t>::max();
  }
  if (x < -kLimit) {
    return std::numeric_limits<int64_t>::min();
  }
  return static_cast<int64_t>(x);  // truncates toward zero
}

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

}  // namespace drawing
