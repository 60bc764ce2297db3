/*
 * Checks the overlap measure and the greedy assignment, first on small tables with results worked
 * out by hand, then on random input. The random tests hold no expected results: they compare the
 * matrix with the single-pair function, or test the properties any greedy assignment must have.
 * Their generators have fixed seeds, so a failing trial number leads back to the same input on the
 * next run with the same standard library.
 */
#include "line/iou/iou.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace iou {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(PairwiseIoUTest, PairValues) {
  struct Case {
    const char* name;
    common::Box a, b;
    double want;  // NaN: the result must be NaN
  };
  // Half overlap: the shared area is 5 x 10 = 50 and the union 100 + 100 - 50 = 150. The inverted
  // box still has area (-10) x (-10) = 100, but its overlap width clamps to 0. In the NaN row the
  // clamp also makes the overlap 0, so the NaN reaches the result through the box's area, as 0 /
  // NaN.
  const Case cases[] = {
      {"identical boxes", {3, 4, 13, 24}, {3, 4, 13, 24}, 1},
      {"half overlap", {0, 0, 10, 10}, {5, 0, 15, 10}, 50.0 / 150},
      {"touching along an edge", {0, 0, 10, 10}, {10, 0, 20, 10}, 0},
      {"apart", {0, 0, 10, 10}, {30, 30, 40, 40}, 0},
      {"contained", {0, 0, 10, 10}, {2, 2, 4, 4}, 4.0 / 100},
      {"identical zero-area boxes", {5, 5, 5, 5}, {5, 5, 5, 5}, 0},
      {"inverted box overlaps nothing", {10, 10, 0, 0}, {0, 0, 10, 10}, 0},
      {"NaN coordinate", {kNaN, 0, 10, 10}, {0, 0, 10, 10}, kNaN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Matrix m = PairwiseIoU({c.a}, {c.b});
    ASSERT_EQ(m.size(), 1u);
    ASSERT_EQ(m[0].size(), 1u);
    const double pair = BoxIoU(c.a, c.b);
    // NaN compares unequal to everything, itself included, so it needs its own branch.
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(m[0][0])) << m[0][0];
      EXPECT_TRUE(std::isnan(pair)) << pair;
    } else {
      EXPECT_NEAR(m[0][0], c.want, 1e-15);
      EXPECT_TRUE(std::isfinite(m[0][0]));
      EXPECT_EQ(pair, m[0][0]) << "the pair and the matrix differ";
    }
  }
}

// Every cell of the matrix is the pair's IoU, bit for bit, either way round:
// the tracker and the detector's suppression measure overlap alike.
TEST(PairwiseIoUTest, CellsAreThePairsIoUInEitherOrder) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> corner(0, 1920);
  std::uniform_real_distribution<double> side(-5, 300);  // some inverted and empty boxes
  const auto boxes = [&](int n) {
    std::vector<common::Box> out;
    for (int i = 0; i < n; ++i) {
      const double x = corner(rng), y = corner(rng);
      out.push_back({x, y, x + side(rng), y + side(rng)});
    }
    return out;
  };
  for (int trial = 0; trial < 50; ++trial) {
    SCOPED_TRACE(trial);
    const std::vector<common::Box> a = boxes(7), b = boxes(5);
    const Matrix m = PairwiseIoU(a, b);
    for (size_t i = 0; i < a.size(); ++i) {
      for (size_t j = 0; j < b.size(); ++j) {
        EXPECT_EQ(m[i][j], BoxIoU(a[i], b[j])) << i << "," << j;
        // Exact equality holds with the boxes swapped because max, min and the sum of the two
        // areas do not depend on the order of their operands.
        EXPECT_EQ(m[i][j], BoxIoU(b[j], a[i])) << i << "," << j;
      }
    }
  }
}

TEST(PairwiseIoUTest, ExactBoundaryValuesTheTrackerComparesAgainst) {
  // 80 / 100 and 50 / 100 must come out as the doubles 0.8 and 0.5, which the
  // tracker's cut-offs compare against.
  const Matrix m = PairwiseIoU({{0, 0, 10, 10}}, {{0, 0, 10, 8}, {0, 0, 10, 5}});
  // The 1e-16 in the denominator is far smaller than the spacing of doubles near 100, so it is
  // lost in the sum and the quotient is exactly 80 / 100.
  EXPECT_EQ(m[0][0], 0.8);
  EXPECT_EQ(m[0][1], 0.5);
}

TEST(PairwiseIoUTest, ShapeAndOrientation) {
  const std::vector<common::Box> a = {{0, 0, 10, 10}, {100, 0, 110, 10}};
  // The first two boxes are those of a in reverse order, so the ones in the matrix lie off the
  // diagonal, and the 2 x 3 shape shows up swapped rows and columns.
  const std::vector<common::Box> b = {{100, 0, 110, 10}, {0, 0, 10, 10}, {0, 0, 10, 5}};
  const Matrix m = PairwiseIoU(a, b);
  ASSERT_EQ(m.size(), 2u);
  for (const auto& row : m) ASSERT_EQ(row.size(), 3u);
  EXPECT_NEAR(m[0][1], 1, 1e-15);
  EXPECT_EQ(m[0][2], 0.5);
  EXPECT_NEAR(m[1][0], 1, 1e-15);
  EXPECT_EQ(m[0][0], 0);
  EXPECT_EQ(m[1][1], 0);

  // No rows gives an empty matrix, whereas no columns keeps one empty row for each box of a.
  EXPECT_TRUE(PairwiseIoU({}, b).empty());
  const Matrix noColumns = PairwiseIoU(a, {});
  ASSERT_EQ(noColumns.size(), 2u);
  for (const auto& row : noColumns) EXPECT_TRUE(row.empty());
}

TEST(GreedyMatchRowColTest, Cases) {
  struct Case {
    const char* name;
    Matrix cost;
    double threshold;
    std::vector<Match> want;  // in acceptance order
  };
  // In the first case 0.1 at (0, 0) is taken, which blocks 0.2 by its row and 0.15 by its column,
  // and 0.9 is over the cut-off. One pair results, although 0.2 and 0.15 together would have
  // matched both rows. Equal costs never decide a result in this table, since their order is
  // undefined.
  const Case cases[] = {
      {"cheapest first, not optimal", {{0.1, 0.2}, {0.15, 0.9}}, 0.5, {{0, 0}}},
      {"empty matrix", {}, 0.5, {}},
      {"rows without columns", {{}, {}}, 0.5, {}},
      {"cost equal to the threshold is refused", {{0.5, 0.7}, {0.7, 0.49}}, 0.5, {{1, 1}}},
      {"threshold at the smallest cost takes nothing", {{0.3, 0.4}, {0.5, 0.6}}, 0.3, {}},
      {"threshold below every cost takes nothing", {{0.3, 0.4}, {0.5, 0.6}}, 0.1, {}},
      {"threshold above every cost pairs all rows",
       {{0.9, 0.1, 0.5}, {0.2, 0.8, 0.3}},
       1.0,
       {{0, 1}, {1, 0}}},
      {"more rows than columns", {{0.4}, {0.1}, {0.3}}, 1.0, {{1, 0}}},
      {"acceptance order is by cost", {{0.3, 0.9}, {0.9, 0.2}}, 1.0, {{1, 1}, {0, 0}}},
      {"NaN cost is never accepted", {{kNaN, 0.3}, {0.2, kNaN}}, 0.5, {{1, 0}, {0, 1}}},
      {"NaN threshold accepts nothing", {{0.1}}, kNaN, {}},
      {"short row: only the cells it has", {{0.4, 0.3}, {0.1}}, 1.0, {{1, 0}, {0, 1}}},
      {"long row: cells beyond the first row are absent", {{0.4}, {0.9, 0.1}}, 1.0, {{0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GreedyMatchRowCol(c.cost, c.threshold), c.want);
  }
}

// Over random matrices the result is exactly a greedy assignment: pairs are
// disjoint, below the cut-off, in non-decreasing cost, and every cell left
// out that was below the cut-off lost its row or column to a pair that was no
// more expensive.
TEST(GreedyMatchRowColTest, RandomMatricesGiveAGreedyAssignment) {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<int> dim(1, 9);
  std::uniform_real_distribution<double> unit(0, 1);
  for (int trial = 0; trial < 300; ++trial) {
    SCOPED_TRACE(trial);
    const int rows = dim(rng);
    const int cols = dim(rng);
    Matrix cost(rows, std::vector<double>(cols));
    // Multiples of 0.05 leave only 21 possible costs, so larger matrices repeat many of them.
    for (auto& row : cost)
      for (double& v : row) v = std::round(unit(rng) * 20) / 20;  // ties on purpose
    // Reaches above 1, so that some trials admit every cell, even one of cost 1.
    const double threshold = unit(rng) * 1.1;
    const std::vector<Match> got = GreedyMatchRowCol(cost, threshold);

    // The cost at which each row and column was taken; -1 means still free, which no real cost can
    // be, as they run from 0 to 1.
    std::vector<double> rowCost(rows, -1), colCost(cols, -1);
    double last = -1;
    for (const Match& m : got) {
      // The bounds are asserted, not just expected, because the indices are used on the cost
      // matrix next.
      ASSERT_GE(m.Row, 0);
      ASSERT_LT(m.Row, rows);
      ASSERT_GE(m.Col, 0);
      ASSERT_LT(m.Col, cols);
      const double c = cost[m.Row][m.Col];
      EXPECT_LT(c, threshold);
      EXPECT_GE(c, last);
      last = c;
      EXPECT_EQ(rowCost[m.Row], -1) << "row used twice";
      EXPECT_EQ(colCost[m.Col], -1) << "column used twice";
      rowCost[m.Row] = c;
      colCost[m.Col] = c;
    }
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < cols; ++c) {
        if (!(cost[r][c] < threshold)) continue;
        // A cell of 0.4 may be left out if its row went at 0.3, but not if both its row and column
        // went at 0.6 or stayed free, as it would then have come first. Equality is allowed for
        // ties, and it also lets the accepted cells themselves pass.
        const bool rowTaken = rowCost[r] >= 0 && rowCost[r] <= cost[r][c];
        const bool colTaken = colCost[c] >= 0 && colCost[c] <= cost[r][c];
        EXPECT_TRUE(rowTaken || colTaken) << "free cell " << r << "," << c << " left out";
      }
    }
  }
}

}  // namespace
}  // namespace iou
