#include "line/counter/crossing_rule.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace counter {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(CrossedLineTest, DirectionsAndBoundaries) {
  // Line at x 320.
  struct Case {
    const char* direction;
    double prev;
    double cur;
    bool crossed;
  } cases[] = {
      // Right to left, also for every unknown direction text.
      {"rtl", 330, 321, false},
      {"rtl", 321, 320, true},  // arriving exactly on the line
      {"rtl", 330, 310, true},
      {"rtl", 320, 310, false},  // starting on the line
      {"rtl", 320, 320, false},
      {"rtl", 320.0001, 320, true},
      {"rtl", 310, 330, false},   // the other way
      {"rtl", 2000, -500, true},  // no minimum travel, no maximum either
      {"", 330, 310, true},
      {"sideways", 330, 310, true},
      {"sideways", 310, 330, false},
      {"LTR", 310, 330, false},  // direction text is compared as given
      {"LTR", 330, 310, true},
      // Left to right.
      {"ltr", 310, 319.999, false},
      {"ltr", 319, 320, true},
      {"ltr", 310, 330, true},
      {"ltr", 320, 330, false},
      {"ltr", 330, 310, false},
      // Both.
      {"both", 330, 320, true},
      {"both", 310, 320, true},
      {"both", 320, 330, false},
      {"both", 320, 310, false},
      {"both", 310, 315, false},
      {"both", 330, 325, false},
      // NaN never crosses; infinities compare as numbers.
      {"rtl", kNaN, 310, false},
      {"rtl", 330, kNaN, false},
      {"ltr", kNaN, 330, false},
      {"ltr", 310, kNaN, false},
      {"both", kNaN, kNaN, false},
      {"both", kNaN, 310, false},
      {"both", 310, kNaN, false},
      {"rtl", kInf, 310, true},
      {"ltr", -kInf, kInf, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.direction << ": " << c.prev << " -> " << c.cur);
    EXPECT_EQ(CrossedLine(c.prev, c.cur, 320, c.direction), c.crossed);
  }
}

using counting_line::CountingLine;
using counting_line::Direction;
using counting_line::Point;

CountingLine slanted(Point start, Point end, Direction direction) {
  CountingLine line;
  line.slanted = true;
  line.start = start;
  line.end = end;
  line.direction = direction;
  return line;
}

// A slanted line's side test and direction: the line from (100, 0) to
// (300, 400) on a 400 x 400 frame; the side value is negative left of it
// (as "ltr" starts there for the default top-to-bottom line), and a line
// given the other way round swaps the sides.
TEST(CrossedLineTest, SlantedLineSidesAndDirections) {
  const Point left{100, 200};   // side (100-300)(200-0) + 400(100-100) = -40000
  const Point right{300, 200};  // 400 * 200 - 40000 = +40000
  const Point onLine{200, 200};
  struct Case {
    const char* name;
    Point start, end;
    Direction direction;
    Point prev, cur;
    bool crossed;
  } cases[] = {
      {"ltr left to right", {100, 0}, {300, 400}, Direction::kLeftToRight, left, right, true},
      {"ltr right to left", {100, 0}, {300, 400}, Direction::kLeftToRight, right, left, false},
      {"rtl right to left", {100, 0}, {300, 400}, Direction::kRightToLeft, right, left, true},
      {"rtl left to right", {100, 0}, {300, 400}, Direction::kRightToLeft, left, right, false},
      {"arriving on the line counts",
       {100, 0},
       {300, 400},
       Direction::kLeftToRight,
       left,
       onLine,
       true},
      {"starting on the line does not",
       {100, 0},
       {300, 400},
       Direction::kLeftToRight,
       onLine,
       right,
       false},
      {"both, either way", {100, 0}, {300, 400}, Direction::kBoth, right, left, true},
      {"reversed line swaps the sides",
       {300, 400},
       {100, 0},
       Direction::kLeftToRight,
       left,
       right,
       false},
      {"reversed line, rtl", {300, 400}, {100, 0}, Direction::kRightToLeft, left, right, true},
      // A horizontal line drawn from left to right: the side value of (x, y) is
      // (0 - 400)(y - 200), negative below the line (larger y), so "ltr"
      // counts upward.
      {"horizontal line, ltr from below to above",
       {0, 200},
       {400, 200},
       Direction::kLeftToRight,
       {200, 300},
       {200, 100},
       true},
      {"horizontal line, moving along it never crosses",
       {0, 200},
       {400, 200},
       Direction::kBoth,
       {0, 100},
       {400, 100},
       false},
      {"NaN never crosses", {100, 0}, {300, 400}, Direction::kBoth, {kNaN, 200}, right, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CrossedLine(c.prev, c.cur, slanted(c.start, c.end, c.direction)), c.crossed);
  }
}

// The vertical line gives the same answers as the test on x alone.
TEST(CrossedLineTest, VerticalLineMatchesTheTestOnX) {
  const double xs[] = {-kInf, 0, 319, 320, 320.0001, 321, 640, kInf, kNaN};
  for (const char* text : {"rtl", "ltr", "both"}) {
    CountingLine line;
    line.x = 320;
    line.direction = counting_line::ParseDirection(text);
    for (double a : xs) {
      for (double b : xs) {
        SCOPED_TRACE(::testing::Message() << text << ": " << a << " -> " << b);
        EXPECT_EQ(CrossedLine(Point{a, 7}, Point{b, 99}, line), CrossedLine(a, b, 320, text));
      }
    }
  }
}

// The stricter rules on one track's signed distances from the line, one per
// frame (frame indices 0, 1, ...; a gap in the indices is a frame the track
// was not matched in): the frame on which it counts, or -1.
TEST(CountsUnderRulesTest, ConfirmationAndMargin) {
  struct Case {
    const char* name;
    Direction direction;
    CrossingRules rules;
    std::vector<std::pair<int64_t, double>> seen;  // (frame, distance)
    int64_t countsAt;
  } cases[] = {
      // Margin only.
      {"margin: passes far enough",
       Direction::kLeftToRight,
       {0, 5},
       {{0, -9}, {1, -1}, {2, 4}, {3, 6}},
       3},
      {"margin: arriving exactly at the margin",
       Direction::kLeftToRight,
       {0, 5},
       {{0, -5}, {1, 5}},
       1},
      {"margin: never far enough before", Direction::kLeftToRight, {0, 5}, {{0, -4}, {1, 9}}, -1},
      {"margin: jitter on the line never counts",
       Direction::kBoth,
       {0, 5},
       {{0, -2}, {1, 3}, {2, -3}, {3, 2}, {4, -4}},
       -1},
      {"margin: rtl mirrored", Direction::kRightToLeft, {0, 5}, {{0, 7}, {1, 0}, {2, -5}}, 2},
      {"margin: wrong way", Direction::kRightToLeft, {0, 5}, {{0, -7}, {1, 7}}, -1},
      {"margin: both, back again", Direction::kBoth, {0, 5}, {{0, 8}, {1, -8}}, 1},
      // Confirmation only.
      {"confirm 3: counts when confirmed on the far side",
       Direction::kLeftToRight,
       {3, 0},
       {{0, -4}, {1, 2}, {2, 6}},
       2},
      {"confirm 3: crossed on its first match already",
       Direction::kLeftToRight,
       {3, 0},
       {{0, -1}, {1, 1}, {2, 3}, {3, 5}},
       2},
      {"confirm 3: a fragment of two frames never counts",
       Direction::kLeftToRight,
       {3, 0},
       {{0, -1}, {1, 1}},
       -1},
      {"confirm 3: a missed frame restarts the streak",
       Direction::kLeftToRight,
       {3, 0},
       {{0, -3}, {1, 1}, {3, 4}, {4, 5}, {5, 6}},
       5},
      {"confirm 3: back before confirmed",
       Direction::kLeftToRight,
       {3, 0},
       {{0, -3}, {1, 1}, {2, -1}, {3, -2}},
       -1},
      {"confirm 1 is off: first crossing", Direction::kLeftToRight, {1, 0}, {{0, -3}, {1, 0}}, 1},
      // Both rules.
      {"confirm 2 and margin 4", Direction::kLeftToRight, {2, 4}, {{0, -6}, {1, 3}, {2, 5}}, 2},
      {"first seen beyond never counts", Direction::kLeftToRight, {2, 4}, {{0, 6}, {1, 8}}, -1},
      {"NaN arms nothing", Direction::kLeftToRight, {2, 4}, {{0, kNaN}, {1, 6}, {2, 8}}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrackStanding standing;
    int64_t countsAt = -1;
    for (const auto& [frame, d] : c.seen) {
      if (CountsUnderRules(standing, d, frame, c.direction, c.rules) && countsAt < 0) {
        countsAt = frame;
      }
    }
    EXPECT_EQ(countsAt, c.countsAt);
  }
}

}  // namespace
}  // namespace counter
