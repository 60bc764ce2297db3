#include "line/iou/iou.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace iou {
namespace {

// Keeps the denominator of an IoU away from zero; the only such guard.
constexpr double kUnionEpsilon = 1e-16;

double area(const common::Box& b) { return (b.x2 - b.x1) * (b.y2 - b.y1); }

// IoU of a, whose area is areaA, with b.
double iouWithArea(const common::Box& a, double areaA, const common::Box& b) {
  const double xx1 = std::max(a.x1, b.x1);
  const double yy1 = std::max(a.y1, b.y1);
  const double xx2 = std::min(a.x2, b.x2);
  const double yy2 = std::min(a.y2, b.y2);
  const double iw = std::max(0.0, xx2 - xx1);
  const double ih = std::max(0.0, yy2 - yy1);
  const double inter = iw * ih;
  const double areaB = area(b);
  return inter / (areaA + areaB - inter + kUnionEpsilon);
}

// One candidate pair of the assignment.
struct entry {
  double cost;
  int64_t row;
  int64_t col;
};

}  // namespace

double BoxIoU(const common::Box& a, const common::Box& b) { return iouWithArea(a, area(a), b); }

Matrix PairwiseIoU(const std::vector<common::Box>& boxesA, const std::vector<common::Box>& boxesB) {
  Matrix out(boxesA.size(), std::vector<double>(boxesB.size()));
  if (boxesA.empty() || boxesB.empty()) return out;
  for (size_t i = 0; i < boxesA.size(); ++i) {
    const common::Box& a = boxesA[i];
    const double areaA = area(a);  // once per row
    std::vector<double>& row = out[i];
    for (size_t j = 0; j < boxesB.size(); ++j) row[j] = iouWithArea(a, areaA, boxesB[j]);
  }
  return out;
}

std::vector<Match> GreedyMatchRowCol(const Matrix& costMatrix, double threshold) {
  std::vector<Match> result;
  if (costMatrix.empty() || costMatrix.front().empty()) return result;
  const size_t rows = costMatrix.size();
  const size_t cols = costMatrix.front().size();

  // 1. Every cell as a candidate, row by row. The walk below ends at the
  //    first cost that is not strictly below the cut-off, so such cells can
  //    never be taken and are left out here already; that keeps the sort
  //    small (most pairs of boxes do not overlap at all) and keeps NaN, which
  //    has no place in an ordering, out of it.
  std::vector<entry> entries;
  entries.reserve(rows * cols);
  for (size_t r = 0; r < rows; ++r) {
    const std::vector<double>& row = costMatrix[r];
    const size_t n = std::min(cols, row.size());
    for (size_t c = 0; c < n; ++c) {
      if (!(row[c] < threshold)) continue;
      entries.push_back({row[c], static_cast<int64_t>(r), static_cast<int64_t>(c)});
    }
  }

  // 2. Cheapest first; ties in no particular order.
  std::sort(entries.begin(), entries.end(),
            [](const entry& a, const entry& b) { return a.cost < b.cost; });

  // 3. Take every pair whose row and column are still free. Once every row
  //    or every column is used nothing more can be taken.
  std::vector<char> rowUsed(rows, 0);
  std::vector<char> colUsed(cols, 0);
  const size_t most = std::min(rows, cols);
  for (const entry& e : entries) {
    if (result.size() == most) break;
    if (rowUsed[e.row] || colUsed[e.col]) continue;
    rowUsed[e.row] = 1;
    colUsed[e.col] = 1;
    result.push_back({e.row, e.col});
  }
  return result;
}

}  // namespace iou
