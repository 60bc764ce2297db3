/*
 * Decodes raw model rows into detections in one pass, then leaves overlap removal to nmsByClass. A
 * row is scored before its box is mapped back, so weak rows stop early. The geometry arguments
 * must be the ones the input image was letterboxed with, or boxes land in the wrong place.
 */
#include "yolo/decode.h"

#include <cmath>

#include "yolo/nms.h"

namespace yolo {

double clamp(double x, double lo, double hi) {
  if (std::isnan(x)) return x;
  return x < lo ? lo : (x > hi ? hi : x);
}

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

std::vector<Detection> decodeOutput(std::span<const float> out, int h0, int w0, double scale,
                                    int padY, int padX, const DecodeParams& params) {
  // Must precede the stride: numClasses of -4 would make it 0, and the modulo below would divide
  // by zero.
  if (out.empty() || params.numClasses < 1) return {};
  const std::size_t stride = static_cast<std::size_t>(params.numClasses) + 4;
  if (out.size() % stride != 0) return {};
  const std::size_t count = out.size() / stride;

  std::vector<Detection> candidates;
  for (std::size_t i = 0; i < count; ++i) {
    const float* row = out.data() + i * stride;

    // 1. Centre-size box in input pixels to corners.
    const double cx = row[0];
    const double cy = row[1];
    const double w = row[2];
    const double h = row[3];
    double x1 = cx - 0.5 * w;
    double y1 = cy - 0.5 * h;
    double x2 = cx + 0.5 * w;
    double y2 = cy + 0.5 * h;

    // 2. Best class: strictly higher wins, so the lowest index wins a tie.
    double maxScore = 0;
    int bestClass = 0;
    for (int c = 0; c < params.numClasses; ++c) {
      double score = row[4 + c];
      if (params.scoreSigmoid) score = sigmoid(clamp(score, -10, 10));
      // A not-a-number score compares false here, so it cannot win.
      if (score > maxScore) {
        maxScore = score;
        bestClass = c;
      }
    }
    if (maxScore <= params.conf) continue;

    // 3. Back into the frame, clamped to its edges.
    x1 = clamp((x1 - padX) / scale, 0, w0);
    // With scale 0.5 and padX 20, an input x of 120 becomes (120 - 20) / 0.5 = 200.
    x2 = clamp((x2 - padX) / scale, 0, w0);
    y1 = clamp((y1 - padY) / scale, 0, h0);
    y2 = clamp((y2 - padY) / scale, 0, h0);
    candidates.push_back(Detection{common::Box{x1, y1, x2, y2}, maxScore, bestClass, {}});
  }
  return nmsByClass(candidates, params.iouThr, params.numClasses);
}

}  // namespace yolo
