/*
 * Checks where the counting line is placed and when a move counts as crossing it, by running two
 * tables of cases through ResolveLineX and CrossedLine. Both functions work from their arguments
 * alone, so rows share no state and their order does not matter. Each loop labels the current row
 * with SCOPED_TRACE and checks it with EXPECT_EQ, so a failing row is reported and the remaining
 * ones still run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "line/drawing/drawing.h"

namespace drawing {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(ResolveLineXTest, AbsoluteOrFractionOfWidth) {
  struct Case {
    const char* name;
    int w;
    // Presence decides, not the value: if 0 were taken as "not given", the row with an absolute 0
    // would fall through to the fraction and give 640.
    std::optional<int64_t> lineX;
    double frac;
    // Truncation shows on the negative side: 1279 * -0.1 is -127.9 and must give -127, where
    // rounding down would give -128. On width 0 an infinite fraction makes the product NaN, so
    // that row expects 0 / 2 = 0 and not a saturated value.
    int64_t expected;
  } cases[] = {
      {"absolute wins over fraction", 1280, 400, 0.3, 400},
      {"absolute zero is present", 1280, 0, 0.5, 0},
      {"absolute beyond the frame, unclamped", 1280, 5000, 0.5, 5000},
      {"absolute negative, unclamped", 1280, -10, 0.5, -10},
      {"half of even width", 1280, std::nullopt, 0.5, 640},
      {"half of odd width", 1279, std::nullopt, 0.5, 639},
      {"fraction truncated", 1279, std::nullopt, 0.3, 383},               // 383.7
      {"fraction truncated, 1920", 1920, std::nullopt, 0.333, 639},       // 639.36
      {"negative fraction toward zero", 1279, std::nullopt, -0.1, -127},  // -127.9
      {"fraction above one, unclamped", 1280, std::nullopt, 1.5, 1920},
      {"fraction zero", 1280, std::nullopt, 0.0, 0},
      {"NaN fraction takes the middle", 1279, std::nullopt, kNaN, 639},
      {"infinite fraction saturates", 1280, std::nullopt, kInf,
       std::numeric_limits<int64_t>::max()},
      {"negative infinite fraction saturates", 1280, std::nullopt, -kInf,
       std::numeric_limits<int64_t>::min()},
      {"huge fraction saturates", 1280, std::nullopt, 1e300, std::numeric_limits<int64_t>::max()},
      {"infinite fraction, zero width", 0, std::nullopt, kInf, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ResolveLineX(c.w, c.lineX, c.frac), c.expected);
  }
}

TEST(CrossedLineTest, DirectionsAndBoundaries) {
  // Line at x 320.
  struct Case {
    const char* direction;
    double prev;
    double cur;
    // The two boundary rules together keep one pass from counting twice: 321 to 320 counts on
    // arrival, and the following step from 320 to 310 does not, because it starts on the line.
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
    // These rows have no name, so the trace is built from the direction and the two positions.
    SCOPED_TRACE(::testing::Message() << c.direction << ": " << c.prev << " -> " << c.cur);
    EXPECT_EQ(CrossedLine(c.prev, c.cur, 320, c.direction), c.crossed);
  }
}

}  // namespace
}  // namespace drawing
