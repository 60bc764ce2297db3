// Inside the yolo module (used by decoding, its tests and benchmarks):
// non-maximum suppression applied to each class on its own. Among boxes of
// one class that overlap by at least the threshold only the best survives;
// boxes of different classes never suppress each other. The order of the
// survivors, ties included, is part of the behaviour: trackers give ids in
// detection order.
#pragma once

#include <cstddef>
#include <vector>

#include "line/yolo/yolo.h"
#include "shared/common/box.h"

namespace yolo {

// Positions into `scores` (and the parallel `boxes`) of the surviving boxes,
// best first. Sorted by descending score with an exchange sort (for each i,
// for each later j, swap when score[order[i]] < score[order[j]]), whose tie
// order is kept on purpose; then the best remaining box is kept and every
// remaining box whose overlap with it is not strictly below iouThr is
// dropped, until none remain. The overlap is iou::BoxIoU, the tracker's
// measure; a not-a-number overlap is not below iouThr, so that box drops.
// The length of `scores` governs; `boxes` must be at least as long
// (otherwise nothing survives).
std::vector<std::size_t> nmsIndices(const std::vector<common::Box>& boxes,
                                    const std::vector<double>& scores, double iouThr);

// The detections that survive suppression within their class, copied whole:
// all survivors of class 0 (best first), then of class 1, and so on. Every
// Class must lie in 0 .. numClasses - 1; a detection outside is dropped.
std::vector<Detection> nmsByClass(const std::vector<Detection>& dets, double iouThr,
                                  int numClasses);

}  // namespace yolo
