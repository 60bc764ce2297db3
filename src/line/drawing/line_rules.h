// Where the counting line is and when a track has crossed it: the rules
// that the line drawn on the frame and the line that counts share. Part of
// the drawing module (drawing/drawing.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace drawing {

// x of the counting line on a frame of width w: lineX when present (not
// clamped to the frame); otherwise w / 2 (integer division) when lineXFrac is
// exactly 0.5; otherwise w * lineXFrac truncated toward zero. A NaN fraction
// gives w / 2, the default position; products beyond the 64-bit range
// (an infinite fraction) saturate, which puts the line far outside the frame.
[[nodiscard]] int64_t ResolveLineX(int w, std::optional<int64_t> lineX, double lineXFrac);

// Whether a track whose centre x moved from prevCX to cx has crossed the line
// at lineX in the given direction:
//   "ltr":  prevCX <  lineX and cx >= lineX
//   "both": either of the two tests
//   other (including "rtl"): prevCX > lineX and cx <= lineX
// Arriving exactly on the line counts, starting exactly on it does not. Any
// NaN position gives false.
[[nodiscard]] bool CrossedLine(double prevCX, double cx, int64_t lineX, std::string_view direction);

}  // namespace drawing
