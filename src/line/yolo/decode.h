// Inside the yolo module (used by the detector, its tests and benchmarks):
// turning the model's first output into suppressed detections in frame pixels.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "line/yolo/yolo.h"
#include "shared/common/error.h"

namespace yolo {

// How the first output orders its N candidates of S = 4 + numClasses values.
enum class OutputLayout {
  kCandidateMajor,  // N x S: candidate i's values at i * S .. i * S + S - 1
  kAttributeMajor,  // S x N: value k of candidate i at k * N + i (most YOLO exports)
};

// The layout of an output whose declared shape is `dims` (outermost first).
// Dimensions of 1 (a batch of one, say) are ignored; what is left must be
// N x S (candidate-major) or S x N (attribute-major) with N >= 1, or a
// single S (one candidate). A square S x S reads candidate-major, the
// layout the service has always read: the shape cannot tell the two apart.
// Fails with "yolo: model output of shape 1x2100x6 does not fit NUM_CLASSES
// 3: ..." for any other shape (no dimensions, a zero, a batch of two, a
// flat array, neither side S).
[[nodiscard]] common::Result<OutputLayout> outputLayout(std::span<const std::uint32_t> dims,
                                                        int numClasses);

// "1x6x2100"; "(none)" for no dimensions.
std::string shapeText(std::span<const std::uint32_t> dims);

// The detector's settings that decoding depends on.
struct DecodeParams {
  double conf = 0;  // best score must be strictly above it
  double iouThr = kIouThreshold;
  int numClasses = 0;  // at least 1
  bool scoreSigmoid = false;
  OutputLayout layout = OutputLayout::kCandidateMajor;
  // YOLOv5's form: after the box each candidate carries an objectness value
  // that multiplies every class score (both through the sigmoid first with
  // scoreSigmoid), so a candidate holds 5 + numClasses values.
  bool objectness = false;
};

// Values per candidate: 4 + numClasses, or 5 + numClasses with objectness.
std::size_t candidateStride(const DecodeParams& params);

// max(lo, min(hi, x)); a not-a-number x stays not-a-number.
double clamp(double x, double lo, double hi);

// 1 / (1 + e^(-x)).
double sigmoid(double x);

// Decodes `out`, N candidates of 4 + numClasses floats each (cx, cy, w, h in
// input pixels, then one score per class; with params.objectness the
// objectness value comes between them) laid out as params.layout says,
// into detections in an h0 x w0 frame that was letterboxed with `scale` and
// offsets padX, padY. Attribute-major output is read in place with strides,
// not copied; N is the length of `out` divided by candidateStride(params).
//  - a candidate's class is its highest score (strictly higher wins, so the lowest
//    class wins a tie; a score of 0 or below never wins: class 0, score 0);
//    with scoreSigmoid each raw score first goes through sigmoid(clamp(s, -10, 10));
//  - candidates whose best score is not strictly above conf are dropped;
//  - boxes are mapped back ((x - padX) / scale, (y - padY) / scale) and
//    clamped into [0, w0] x [0, h0]; a box clamped to zero size stays;
//  - the survivors go through nmsByClass with iouThr.
// An empty `out`, or one whose length is no multiple of the stride, gives
// an empty list. Never fails.
std::vector<Detection> decodeOutput(std::span<const float> out, int h0, int w0, double scale,
                                    int padY, int padX, const DecodeParams& params);

}  // namespace yolo
