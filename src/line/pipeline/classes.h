// The model's two classes as the frame loop uses them: which class index is
// the chickens (CLASS_AYAM) and which the cutting boards (CLASS_TALENAN),
// and a frame's detections split into one list per class for the trackers.
//
// Pure functions; any thread.
#pragma once

#include <vector>

#include "line/config/config.h"
#include "line/yolo/yolo.h"
#include "shared/common/box.h"

namespace pipeline {

struct ClassIndices {
  int ayam = 0;
  int talenan = 1;
};

// The class names map to the model's classes in order: CLASS_AYAM to 0,
// then CLASS_TALENAN to 1. With equal names the second mapping wins and
// both indices are 1 (every class-1 detection is then a cutting board).
[[nodiscard]] ClassIndices ClassIndicesFrom(const config::Config& cfg);

// One class's boxes and scores, in detection order.
struct ClassBoxes {
  std::vector<common::Box> boxes;
  std::vector<double> scores;
};

struct ByClass {
  ClassBoxes ayam;
  ClassBoxes talenan;
};

// Splits the detections in their order: the cutting-board class first (a
// detection of that class is a cutting board even when the indices are
// equal), then the chicken class; detections of any other class are dropped.
[[nodiscard]] ByClass SplitByClass(const std::vector<yolo::Detection>& detections,
                                   ClassIndices classes);

}  // namespace pipeline
