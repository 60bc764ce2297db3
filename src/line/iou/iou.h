// Overlap and assignment: the IoU (area of overlap over area of union) of two
// boxes, which the detector's suppression uses too, the matrix of IoU values
// between two lists of boxes for the tracker, and a greedy one-to-one
// assignment on a cost matrix with a strict cut-off.
//
// All operations are pure functions: no state between calls, no errors, safe
// to call from any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "shared/common/box.h"

namespace iou {

// A list of rows, each its own array; row i belongs to the i-th item of the
// first list, column j to the j-th item of the second.
using Matrix = std::vector<std::vector<double>>;

// One accepted pair of the assignment: row and column of the cost matrix.
struct Match {
  int64_t Row = 0;
  int64_t Col = 0;

  friend bool operator==(const Match&, const Match&) = default;
};

// IoU of two boxes, with inter the area both cover:
// inter / (area(a) + area(b) - inter + 1e-16), coordinates continuous (no +1).
// The 1e-16 is the only guard against a zero denominator; degenerate boxes
// need no check: an inverted box overlaps nothing (IoU 0), and two identical
// zero-area boxes have IoU 0. NaN coordinates give NaN; what a NaN means is
// the caller's rule (the tracker's matcher never takes it, suppression drops
// the box).
[[nodiscard]] double BoxIoU(const common::Box& a, const common::Box& b);

// BoxIoU of every box of boxesA (rows) with every box of boxesB (columns),
// row by row; the same doubles as BoxIoU of each pair. An empty list gives
// len(boxesA) rows of len(boxesB) entries at once.
[[nodiscard]] Matrix PairwiseIoU(const std::vector<common::Box>& boxesA,
                                 const std::vector<common::Box>& boxesB);

// Greedy assignment: the cheapest free (row, column) pair first, until the
// first cost that is not strictly below threshold. Returns the accepted
// pairs in the order they were taken (non-decreasing cost), at most one per
// row and per column; rows and columns without a pair are not listed. Ties in
// cost come out in no defined order.
//
// The column count is that of the first row; a matrix with no rows or an
// empty first row gives no pairs. A NaN cost is never accepted (it is not
// below any threshold), and a NaN threshold accepts nothing. Cells beyond a
// row's own length are absent, and so are cells beyond the first row's.
[[nodiscard]] std::vector<Match> GreedyMatchRowCol(const Matrix& costMatrix, double threshold);

}  // namespace iou
