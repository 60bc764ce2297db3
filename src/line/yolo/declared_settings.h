// The detector's settings: the model and how its output is read.
// Declared here, read by config::Load into config::Config (the reading rules
// and the warnings: shared/settings/settings.h; the reference:
// docs/configuration.md).
#pragma once

#include "shared/settings/settings.h"

namespace yolo::declared {

using settings::Declaration;
using settings::Kind;

// No kind and no range are given, so the defaults of Declaration hold for this one.
inline constexpr Declaration kModelPath{.name = "MODEL_PATH",
                                        .defaultText = "/opt/korvel-counter/yolo11n.rknn",
                                        .meaning = "compiled model for the NPU"};
// One number serves as both width and height, since the input is square.
inline constexpr Declaration kImgSz{.name = "IMGSZ",
                                    .kind = Kind::kWhole,
                                    .defaultText = "320",
                                    .meaning = "square model input size",
                                    .min = 32,
                                    .max = 4096};
// decodeOutput drops a candidate whose best score is equal to or below its threshold: at 0.3, a
// score of exactly 0.3 is out. At 0, a candidate still needs one class score above zero.
inline constexpr Declaration kConf{.name = "CONF",
                                   .kind = Kind::kDecimal,
                                   .defaultText = "0.3",
                                   .meaning = "detection score threshold",
                                   .min = 0,
                                   .max = 1};
// 0 to 7 covers every combination of three bits; the default 1 sets the lowest alone.
inline constexpr Declaration kCoreMask{.name = "CORE_MASK",
                                       .kind = Kind::kWhole,
                                       .defaultText = "1",
                                       .meaning = "NPU core mask (reported at start-up)",
                                       .min = 0,
                                       .max = 7};
// Must match the model: outputLayout expects four box values plus one score per class, so 2
// classes need a side of 6, as in 1 x 6 x 2100, and another shape fails with kInvalid.
inline constexpr Declaration kNumClasses{.name = "NUM_CLASSES",
                                         .kind = Kind::kWhole,
                                         .defaultText = "2",
                                         .meaning = "classes in the model output",
                                         .min = 1,
                                         .max = 1000};
// Only for a model that puts out raw scores. Scores already between 0 and 1 would be squeezed into
// about 0.5 to 0.73, and every candidate would then pass a threshold of 0.3.
inline constexpr Declaration kScoreSigmoid{.name = "SCORE_SIGMOID",
                                           .kind = Kind::kBool,
                                           .defaultText = "false",
                                           .meaning = "apply a sigmoid to raw class scores"};

// 0 (or below) lets the ONNX runner choose (onnx::DefaultInferenceThreads);
// above the range, the detector takes kInferenceThreads.max threads.
inline constexpr Declaration kInferenceThreads{
    .name = "INFERENCE_THREADS",
    .kind = Kind::kWhole,
    .defaultText = "0",
    .meaning = "CPU threads of an ONNX model's inference (0: every core but two)",
    .min = 0,
    .max = 256};

// Kept by hand: a new declaration joins the list only when its address is added here. The
// declarations are inline, so these addresses are the same in every translation unit.
inline constexpr const Declaration* kAll[] = {
    &kModelPath, &kImgSz, &kConf, &kCoreMask, &kNumClasses, &kScoreSigmoid, &kInferenceThreads};

}  // namespace yolo::declared
