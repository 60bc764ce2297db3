#include "line/yolo/decode.h"

#include <algorithm>
#include <cmath>

#include "line/yolo/nms.h"
#include "shared/common/strfmt.h"

namespace yolo {

std::string shapeText(std::span<const std::uint32_t> dims) {
  if (dims.empty()) return "(none)";
  std::string text;
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (i > 0) text += 'x';
    text += std::to_string(dims[i]);
  }
  return text;
}

common::Result<OutputLayout> outputLayout(std::span<const std::uint32_t> dims, int numClasses) {
  const auto stride = static_cast<std::uint64_t>(numClasses) + 4;
  // Ones do not change where a value lies in memory: 1 x 6 x 2100 is 6 x 2100.
  std::vector<std::uint32_t> sides;
  for (const std::uint32_t d : dims) {
    if (d != 1) sides.push_back(d);
  }
  const bool hasZero = std::find(sides.begin(), sides.end(), 0u) != sides.end();
  if (!dims.empty() && !hasZero) {
    if (sides.size() == 1 && sides[0] == stride) return OutputLayout::kCandidateMajor;
    if (sides.size() == 2 && sides[1] == stride) return OutputLayout::kCandidateMajor;
    if (sides.size() == 2 && sides[0] == stride) return OutputLayout::kAttributeMajor;
  }
  return common::Fail(
      common::Sprintf("yolo: model output of shape %s does not fit NUM_CLASSES %d: expected "
                      "N x %llu (candidate-major) or %llu x N (attribute-major), other "
                      "dimensions 1",
                      shapeText(dims).c_str(), numClasses, static_cast<unsigned long long>(stride),
                      static_cast<unsigned long long>(stride)),
      common::ErrorKind::kInvalid);
}

double clamp(double x, double lo, double hi) {
  if (std::isnan(x)) return x;
  return x < lo ? lo : (x > hi ? hi : x);
}

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

namespace {

// How a letterboxed input maps back into the frame.
struct FrameMapping {
  int h0 = 0;
  int w0 = 0;
  double scale = 1;
  int padY = 0;
  int padX = 0;
};

// Appends the candidates of `out` (count candidates of `stride` values in
// layout L) whose best score passes params.conf. Value k of candidate i lies
// at i * next + k * apart; the step that is 1 is fixed at compile time, so
// the candidate-major loop reads a row as plainly as before the layouts
// were told apart.
template <OutputLayout L>
void collectCandidates(std::span<const float> out, std::size_t count, std::size_t stride,
                       const FrameMapping& m, const DecodeParams& params,
                       std::vector<Detection>& candidates) {
  constexpr bool kCandidateMajor = L == OutputLayout::kCandidateMajor;
  const std::size_t next = kCandidateMajor ? stride : 1;
  const std::size_t apart = kCandidateMajor ? 1 : count;
  for (std::size_t i = 0; i < count; ++i) {
    const float* values = out.data() + i * next;

    // 1. Centre-size box in input pixels to corners.
    const double cx = values[0];
    const double cy = values[apart];
    const double w = values[2 * apart];
    const double h = values[3 * apart];
    double x1 = cx - 0.5 * w;
    double y1 = cy - 0.5 * h;
    double x2 = cx + 0.5 * w;
    double y2 = cy + 0.5 * h;

    // 2. Best class: strictly higher wins, so the lowest index wins a tie.
    // YOLOv5's objectness multiplies every class score.
    double objectness = 1;
    std::size_t firstScore = 4;
    if (params.objectness) {
      objectness = values[4 * apart];
      if (params.scoreSigmoid) objectness = sigmoid(clamp(objectness, -10, 10));
      firstScore = 5;
    }
    double maxScore = 0;
    int bestClass = 0;
    for (int c = 0; c < params.numClasses; ++c) {
      double score = values[(firstScore + static_cast<std::size_t>(c)) * apart];
      if (params.scoreSigmoid) score = sigmoid(clamp(score, -10, 10));
      if (params.objectness) score *= objectness;
      if (score > maxScore) {
        maxScore = score;
        bestClass = c;
      }
    }
    if (maxScore <= params.conf) continue;

    // 3. Back into the frame, clamped to its edges.
    x1 = clamp((x1 - m.padX) / m.scale, 0, m.w0);
    x2 = clamp((x2 - m.padX) / m.scale, 0, m.w0);
    y1 = clamp((y1 - m.padY) / m.scale, 0, m.h0);
    y2 = clamp((y2 - m.padY) / m.scale, 0, m.h0);
    candidates.push_back(Detection{common::Box{x1, y1, x2, y2}, maxScore, bestClass, {}});
  }
}

}  // namespace

std::size_t candidateStride(const DecodeParams& params) {
  return static_cast<std::size_t>(params.numClasses) + (params.objectness ? 5 : 4);
}

std::vector<Detection> decodeOutput(std::span<const float> out, int h0, int w0, double scale,
                                    int padY, int padX, const DecodeParams& params) {
  if (out.empty() || params.numClasses < 1) return {};
  const std::size_t stride = candidateStride(params);
  if (out.size() % stride != 0) return {};
  const std::size_t count = out.size() / stride;
  const FrameMapping mapping{h0, w0, scale, padY, padX};

  std::vector<Detection> candidates;
  if (params.layout == OutputLayout::kCandidateMajor) {
    collectCandidates<OutputLayout::kCandidateMajor>(out, count, stride, mapping, params,
                                                     candidates);
  } else {
    collectCandidates<OutputLayout::kAttributeMajor>(out, count, stride, mapping, params,
                                                     candidates);
  }
  return nmsByClass(candidates, params.iouThr, params.numClasses);
}

}  // namespace yolo
