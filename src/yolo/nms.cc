#include "yolo/nms.h"

#include <algorithm>
#include <numeric>
#include <utility>

namespace yolo {

double overlap(const common::Box& a, const common::Box& b) {
  const double xx1 = std::max(a.x1, b.x1);
  const double yy1 = std::max(a.y1, b.y1);
  const double xx2 = std::min(a.x2, b.x2);
  const double yy2 = std::min(a.y2, b.y2);
  const double w = std::max(0.0, xx2 - xx1);
  const double h = std::max(0.0, yy2 - yy1);
  const double inter = w * h;  // area both boxes cover
  const double areaA = (a.x2 - a.x1) * (a.y2 - a.y1);
  const double areaB = (b.x2 - b.x1) * (b.y2 - b.y1);
  // A not-a-number corner makes its box's area, and so the quotient, not-a-number.
  return inter / (areaA + areaB - inter + 1e-16);
}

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
  //    by the threshold or more (a not-a-number overlap drops too).
  std::vector<std::size_t> keep;
  std::vector<std::size_t> rest;
  while (!order.empty()) {
    const std::size_t idx = order.front();
    keep.push_back(idx);
    if (order.size() == 1) break;
    rest.clear();
    for (std::size_t k = 1; k < order.size(); ++k) {
      if (overlap(boxes[idx], boxes[order[k]]) < iouThr) rest.push_back(order[k]);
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
