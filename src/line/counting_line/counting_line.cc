/*
 * Turns the line settings into a CountingLine and answers on which side of it, and how far away, a
 * point lies. ParsePoint reads a point from text, and Resolve scales such fractions to pixels or
 * falls back to ResolveLineX for a vertical line. Side and SignedDistance then branch on slanted:
 * a vertical line uses x alone, a slanted one start and end.
 */
#include "line/counting_line/counting_line.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace counting_line {

// The match is exact, with no trimming or case folding, so "LTR" is right to left.
Direction ParseDirection(std::string_view text) {
  if (text == "ltr") {
    return Direction::kLeftToRight;
  }
  if (text == "both") {
    return Direction::kBoth;
  }
  return Direction::kRightToLeft;
}

double CountingLine::Side(Point p) const {
  if (!slanted) {
    return p.x - static_cast<double>(x);
  }
  // A cross product, scaled by the line's length: for (0,0) to (100,100) the point (100,0) gives
  // 100 * 100 = 10000. SignedDistance divides by the length 141.4 and gets 70.7.
  return (start.x - end.x) * (p.y - start.y) + (end.y - start.y) * (p.x - start.x);
}

double CountingLine::SignedDistance(Point p) const {
  if (!slanted) {
    return Side(p);
  }
  const double length = std::hypot(end.x - start.x, end.y - start.y);
  return length > 0 ? Side(p) / length : 0;
}

Point CountingLine::Middle() const {
  return Point{(start.x + end.x) * 0.5, (start.y + end.y) * 0.5};
}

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
  // Converting a double that does not fit to int64_t is undefined behaviour, so both ends are
  // caught before the cast. The lower test is strict because -2^63 itself fits.
  if (x >= kLimit) {
    return std::numeric_limits<int64_t>::max();
  }
  if (x < -kLimit) {
    return std::numeric_limits<int64_t>::min();
  }
  return static_cast<int64_t>(x);  // truncates toward zero
}

CountingLine Resolve(int w, int h, const LineSettings& settings) {
  CountingLine line;
  line.direction = ParseDirection(settings.direction);
  const std::optional<Point>& s = settings.startFraction;
  const std::optional<Point>& e = settings.endFraction;
  // Only the top-to-bottom order qualifies. From the bottom up the side values change sign, so
  // that line stays slanted and keeps them.
  const bool fullHeightVertical = s && e && s->x == e->x && s->y == 0 && e->y == 1;
  if (!s || !e || fullHeightVertical) {
    // Passing no lineX makes the two points win over LINE_X.
    line.x = fullHeightVertical ? ResolveLineX(w, std::nullopt, s->x)
                                : ResolveLineX(w, settings.lineX, settings.lineXFrac);
    line.start = Point{static_cast<double>(line.x), 0};
    line.end = Point{static_cast<double>(line.x), static_cast<double>(h)};
    return line;
  }
  line.slanted = true;
  line.start = Point{s->x * w, s->y * h};
  line.end = Point{e->x * w, e->y * h};
  return line;
}

namespace {

// A finite number filling text apart from surrounding spaces.
std::optional<double> parseNumber(std::string_view text) {
  while (!text.empty() && text.front() == ' ') {
    text.remove_prefix(1);
  }
  while (!text.empty() && text.back() == ' ') {
    text.remove_suffix(1);
  }
  // Needed before strtod: on an empty string it stops at the end with 0, which the check below
  // would accept.
  if (text.empty()) {
    return std::nullopt;
  }
  // strtod needs a terminated string, which a string_view does not promise.
  const std::string owned(text);
  char* endPtr = nullptr;
  const double value = std::strtod(owned.c_str(), &endPtr);
  // The end test refuses "0.5x" and the "0,1" left over from "0.5,0,1"; isfinite refuses "nan",
  // "inf" and overflow such as 1e999.
  if (endPtr != owned.c_str() + owned.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<Point> ParsePoint(std::string_view text) {
  const size_t comma = text.find(',');
  if (comma == std::string_view::npos) {
    return std::nullopt;
  }
  const std::optional<double> x = parseNumber(text.substr(0, comma));
  const std::optional<double> y = parseNumber(text.substr(comma + 1));
  if (!x || !y) {
    return std::nullopt;
  }
  return Point{*x, *y};
}

std::string Describe(const CountingLine& line) {
  char text[128];
  if (!line.slanted) {
    std::snprintf(text, sizeof text, "x=%lld", static_cast<long long>(line.x));
  } else {
    std::snprintf(text, sizeof text, "(%.0f,%.0f)-(%.0f,%.0f)", line.start.x, line.start.y,
                  line.end.x, line.end.y);
  }
  return text;
}

}  // namespace counting_line
