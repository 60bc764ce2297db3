/*
 * Copies the service's configuration into detector settings, clamping the thread count to 0 to
 * kMaxInferenceThreads while still 64-bit, before it narrows to int.
 */
#include "line/yolo/from_config.h"

#include <algorithm>

namespace yolo {

DetectorSettings SettingsOf(const config::Config& cfg) {
  DetectorSettings s;
  s.modelPath = cfg.ModelPath;
  s.imgSz = cfg.ImgSz;
  s.conf = cfg.Conf;
  s.numClasses = cfg.NumClasses;
  s.scoreSigmoid = cfg.ScoreSigmoid;
  s.inferenceThreads =
      static_cast<int>(std::clamp<std::int64_t>(cfg.InferenceThreads, 0, kMaxInferenceThreads));
  return s;
}

}  // namespace yolo
