#include "line/counter/crossing_rule.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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

}  // namespace
}  // namespace counter
