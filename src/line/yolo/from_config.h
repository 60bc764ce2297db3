// The detector's settings as the service's configuration gives them
// (MODEL_PATH, IMGSZ, CONF, NUM_CLASSES, SCORE_SIGMOID, INFERENCE_THREADS),
// for the service and `counter tune`, which make their detectors alike.
#pragma once

#include "line/config/config.h"
#include "line/yolo/yolo.h"

namespace yolo {

// INFERENCE_THREADS above kMaxInferenceThreads is read as that many.
inline constexpr int kMaxInferenceThreads = 256;

DetectorSettings SettingsOf(const config::Config& cfg);

}  // namespace yolo
