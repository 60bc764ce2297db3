// Inside the yolo module (used by the detector, its tests and benchmarks):
// turning the model's first output into suppressed detections in frame pixels.
#pragma once

#include <span>
#include <vector>

#include "yolo/yolo.h"

namespace yolo {

// The detector's settings that decoding depends on.
struct DecodeParams {
  double conf = 0;        // best score must be strictly above it
  double iouThr = kIouThreshold;
  int numClasses = 0;     // at least 1
  bool scoreSigmoid = false;
};

// max(lo, min(hi, x)); a not-a-number x stays not-a-number.
double clamp(double x, double lo, double hi);

// 1 / (1 + e^(-x)).
double sigmoid(double x);

// Decodes `out`, candidate-major rows of 4 + numClasses floats (cx, cy, w, h
// in input pixels, then one score per class), into detections in an h0 x w0
// frame that was letterboxed with `scale` and offsets padX, padY:
//  - a row's class is its highest score (strictly higher wins, so the lowest
//    class wins a tie; a score of 0 or below never wins: class 0, score 0);
//    with scoreSigmoid each raw score first goes through sigmoid(clamp(s, -10, 10));
//  - rows whose best score is not strictly above conf are dropped;
//  - boxes are mapped back ((x - padX) / scale, (y - padY) / scale) and
//    clamped into [0, w0] x [0, h0]; a box clamped to zero size stays;
//  - the survivors go through nmsByClass with iouThr.
// An empty `out`, or one whose length is no multiple of 4 + numClasses, gives
// an empty list. Never fails.
std::vector<Detection> decodeOutput(std::span<const float> out, int h0, int w0, double scale,
                                    int padY, int padX, const DecodeParams& params);

}  // namespace yolo
