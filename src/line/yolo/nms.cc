#include "line/yolo/nms.h"

#include <numeric>
#include <utility>

#include "line/iou/iou.h"

namespace yolo {

std::vector<std::size_t> nmsIndices(const std::vector<common::Box>& boxes,
                                    const std::vector<double>& scores, double iouThr) {
  const std::size_t n = scores.size();
  if (n == 0 || boxes.size() < n) return {};

  // 1. Exchange sort by descending score; its tie order is kept on purpose.
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      if (scores[order[i]] < scores[order[j]]) std::swap(order[i], order[j]);
    }
  }

  // 2. Keep the best remaining box; drop every remaining one that overlaps it
  //    by the threshold or more. The overlap is the tracker's IoU; a
  //    not-a-number overlap is not below the threshold, so its box drops.
  std::vector<std::size_t> keep;
  std::vector<std::size_t> rest;
  while (!order.empty()) {
    const std::size_t idx = order.front();
    keep.push_back(idx);
    if (order.size() == 1) break;
    rest.clear();
    for (std::size_t k = 1; k < order.size(); ++k) {
      if (iou::BoxIoU(boxes[idx], boxes[order[k]]) < iouThr) rest.push_back(order[k]);
    }
    order.swap(rest);
  }
  return keep;
}

std::vector<Detection> nmsByClass(const std::vector<Detection>& dets, double iouThr,
                                  int numClasses) {
  if (dets.empty() || numClasses < 1) return {};

  // 1. Positions of each class's detections, in input order.
  std::vector<std::vector<std::size_t>> byClass(static_cast<std::size_t>(numClasses));
  for (std::size_t i = 0; i < dets.size(); ++i) {
    const int c = dets[i].Class;
    if (c >= 0 && c < numClasses) byClass[static_cast<std::size_t>(c)].push_back(i);
  }

  // 2. Suppress within each class, ascending, and collect the survivors.
  std::vector<Detection> result;
  std::vector<double> scores;
  std::vector<common::Box> boxes;
  for (const std::vector<std::size_t>& members : byClass) {
    if (members.empty()) continue;
    scores.clear();
    boxes.clear();
    for (std::size_t pos : members) {
      scores.push_back(dets[pos].Score);
      boxes.push_back(dets[pos].Box);
    }
    for (std::size_t k : nmsIndices(boxes, scores, iouThr)) result.push_back(dets[members[k]]);
  }
  return result;
}

}  // namespace yolo
