// The counting line: where it lies on the frame and which way over it counts.
//
// One value of CountingLine is made from the settings when the source opens
// (and again when a reconnected source has another size) and is handed to
// everything that needs the line: the crossing rule (counter), the overlay
// (drawing) and the tracking check. The default is today's vertical line at
// x = LINE_X or width * LINE_X_FRAC; LINE_START and LINE_END (each "x,y" as
// fractions of the frame) give a line through any two points.
//
// Sides: for the line from start (xs, ys) to end (xe, ye) a point (x, y) has
// the side value (xs - xe) * (y - ys) + (ye - ys) * (x - xs). "ltr" counts
// from the side where it is negative to where it is positive, "rtl" the
// other way, "both" either. For the default line from top to bottom this is
// left to right, as the words say. The line is the whole straight line
// through the two points, across the frame.
//
// Plain values and pure functions; no state, no locking.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/common/box.h"

namespace counting_line {

enum class Direction { kRightToLeft, kLeftToRight, kBoth };

// "ltr" and "both"; any other text (including "rtl") is right to left.
[[nodiscard]] Direction ParseDirection(std::string_view text);

struct Point {
  double x = 0;
  double y = 0;
};

struct CountingLine {
  // false: the vertical line at x over the whole frame height (start and
  // end are (x, 0) and (x, height)); true: the line through start and end.
  bool slanted = false;
  int64_t x = 0;
  Point start;
  Point end;
  Direction direction = Direction::kRightToLeft;

  // The side value of p (see above); for a vertical line from the top, the
  // sign of p.x - x.
  [[nodiscard]] double Side(Point p) const;
  // The signed distance of p from the line in pixels, with Side's sign
  // (for a vertical line p.x - x); 0 for a line whose two points coincide.
  [[nodiscard]] double SignedDistance(Point p) const;
  // The middle of start and end.
  [[nodiscard]] Point Middle() const;
};

// One first crossing of a track as the crossing rule reports it to the
// overlay: which tracker's track, its box on the frame of the crossing, and
// for a chicken whether its count started a new batch. A cutting board's
// crossing is reported only when the store accepted it.
enum class TrackClass { kTalenan, kAyam };
struct Crossing {
  TrackClass trackClass = TrackClass::kAyam;
  int64_t trackID = 0;
  common::Box box;
  bool startedBatch = false;
};
// A frame's crossings: cutting boards first, then chickens, each in
// detection order.
using Crossings = std::vector<Crossing>;

// x of the counting line on a frame of width w: lineX when present (not
// clamped to the frame); otherwise w / 2 (integer division) when lineXFrac is
// exactly 0.5; otherwise w * lineXFrac truncated toward zero. A NaN fraction
// gives w / 2, the default position; products beyond the 64-bit range
// (an infinite fraction) saturate, which puts the line far outside the frame.
[[nodiscard]] int64_t ResolveLineX(int w, std::optional<int64_t> lineX, double lineXFrac);

// The settings that place the line.
struct LineSettings {
  std::optional<int64_t> lineX;        // LINE_X
  double lineXFrac = 0.5;              // LINE_X_FRAC
  std::optional<Point> startFraction;  // LINE_START, fractions of the frame
  std::optional<Point> endFraction;    // LINE_END
  std::string direction = "rtl";       // CROSS_DIRECTION
};

// The line on a frame of w x h. Without both LINE_START and LINE_END, the
// vertical line of ResolveLineX. With both, the line through the two points
// (x * w, y * h); two points with the same x spanning the whole height
// (y 0 and 1, top first) give the vertical line at x * w truncated, the same
// line as LINE_X_FRAC would.
[[nodiscard]] CountingLine Resolve(int w, int h, const LineSettings& settings);

// A point "x,y" of two finite numbers (spaces allowed around them), as
// LINE_START and LINE_END take it; nothing for any other text.
[[nodiscard]] std::optional<Point> ParsePoint(std::string_view text);

// The line for the start-up line: "x=640" for a vertical line, otherwise
// "(x1,y1)-(x2,y2)" in whole pixels.
[[nodiscard]] std::string Describe(const CountingLine& line);

}  // namespace counting_line
