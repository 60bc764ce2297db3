/*
 * Checks the line's placement, parsing and geometry against values worked out by hand. The first
 * three tests run tables of named or quoted cases through ResolveLineX, ParsePoint and Resolve,
 * with SCOPED_TRACE showing which row failed. The last one builds CountingLine values directly,
 * without Resolve, to test Side and SignedDistance on their own.
 */
#include "line/counting_line/counting_line.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace counting_line {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(ResolveLineXTest, AbsoluteOrFractionOfWidth) {
  // The rows cover the order of the rules: a present lineX wins, even 0, then the middle for 0.5
  // or NaN, then the truncated product, and saturation where the product does not fit. Infinity on
  // width 0 gives NaN as product and so ends at 0 / 2 = 0.
  struct Case {
    const char* name;
    int w;
    std::optional<int64_t> lineX;
    double frac;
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

TEST(ParsePointTest, TwoFiniteNumbers) {
  // In the rows that must fail, x and y are fillers that are not compared.
  struct Case {
    const char* text;
    bool ok;
    double x, y;
  } cases[] = {
      {"0.5,0", true, 0.5, 0},  {" 0.25 , 1 ", true, 0.25, 1}, {"-0.1,1.2", true, -0.1, 1.2},
      {"", false, 0, 0},        {"0.5", false, 0, 0},          {"0.5;0", false, 0, 0},
      {"a,b", false, 0, 0},     {"0.5,", false, 0, 0},         {",0.5", false, 0, 0},
      {"0.5,0,1", false, 0, 0}, {"nan,0", false, 0, 0},        {"0.5,inf", false, 0, 0},
      {"0.5x,0", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<Point> p = ParsePoint(c.text);
    // ASSERT leaves the test on a mismatch, so p is not dereferenced below when it is empty.
    ASSERT_EQ(p.has_value(), c.ok);
    if (c.ok) {
      EXPECT_DOUBLE_EQ(p->x, c.x);
      EXPECT_DOUBLE_EQ(p->y, c.y);
    }
  }
}

// Where the line goes on a 1280 x 720 frame, and which settings win.
TEST(ResolveTest, VerticalByDefaultSlantedWithBothPoints) {
  // The points scale by 1280 and 720: 0.4 and 0.6 become x 512 and 768, and y 1 becomes 720. With
  // LINE_START alone the fraction 0.3 still decides, giving 384. Two rows set LINE_X to 400 beside
  // both points to show that it is ignored.
  struct Case {
    const char* name;
    LineSettings settings;
    bool slanted;
    int64_t x;
    Point start, end;
    const char* described;
  } cases[] = {
      {"defaults", {}, false, 640, {640, 0}, {640, 720}, "x=640"},
      {"LINE_X",
       {400, 0.5, std::nullopt, std::nullopt, "rtl"},
       false,
       400,
       {400, 0},
       {400, 720},
       "x=400"},
      {"only LINE_START: the vertical line",
       {std::nullopt, 0.3, Point{0.2, 0}, std::nullopt, "rtl"},
       false,
       384,
       {384, 0},
       {384, 720},
       "x=384"},
      {"the default line as two points",
       {400, 0.5, Point{0.5, 0}, Point{0.5, 1}, "rtl"},
       false,
       640,
       {640, 0},
       {640, 720},
       "x=640"},
      {"slanted",
       {400, 0.5, Point{0.4, 0}, Point{0.6, 1}, "rtl"},
       true,
       0,
       {512, 0},
       {768, 720},
       "(512,0)-(768,720)"},
      {"vertical from the bottom up keeps its sides",
       {std::nullopt, 0.5, Point{0.5, 1}, Point{0.5, 0}, "rtl"},
       true,
       0,
       {640, 720},
       {640, 0},
       "(640,720)-(640,0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CountingLine line = Resolve(1280, 720, c.settings);
    EXPECT_EQ(line.slanted, c.slanted);
    // Resolve leaves x at its default for a slanted line, so the column means something for
    // vertical ones only.
    if (!c.slanted) {
      EXPECT_EQ(line.x, c.x);
    }
    EXPECT_DOUBLE_EQ(line.start.x, c.start.x);
    EXPECT_DOUBLE_EQ(line.start.y, c.start.y);
    EXPECT_DOUBLE_EQ(line.end.x, c.end.x);
    EXPECT_DOUBLE_EQ(line.end.y, c.end.y);
    EXPECT_EQ(Describe(line), c.described);
  }
}

// The side value and the signed distance: negative on the side "ltr"
// starts from, for the vertical line and for a slanted one.
TEST(CountingLineGeometryTest, SidesAndDistances) {
  // Start and end can stay unset, because Side reads x alone while slanted is false.
  CountingLine vertical;
  vertical.x = 100;
  EXPECT_LT(vertical.Side({90, 5}), 0);
  EXPECT_GT(vertical.Side({110, 5}), 0);
  EXPECT_DOUBLE_EQ(vertical.SignedDistance({90, 5}), -10);

  CountingLine slanted;
  slanted.slanted = true;
  slanted.start = {0, 0};
  slanted.end = {100, 100};  // the diagonal; (100, 0) lies on its right
  // The side value is (0 - 100) * 0 + 100 * 100 = 10000; for (0, 100) it is -10000.
  EXPECT_GT(slanted.Side({100, 0}), 0);
  EXPECT_LT(slanted.Side({0, 100}), 0);
  // 10000 divided by the length 100 * sqrt(2). The tolerance allows for rounding in the square
  // roots.
  EXPECT_NEAR(slanted.SignedDistance({100, 0}), 100 / std::sqrt(2.0), 1e-9);
  EXPECT_DOUBLE_EQ(slanted.SignedDistance({50, 50}), 0);

  // Both points coincide, so the length is 0 and dividing by it would give NaN; the expected
  // result is a plain 0, though (9, 9) is not on the point.
  CountingLine point;
  point.slanted = true;
  point.start = point.end = {5, 5};
  EXPECT_DOUBLE_EQ(point.SignedDistance({9, 9}), 0);
}

}  // namespace
}  // namespace counting_line
