// The frame loop's settings: the output folder, the class names and the progress line.
// Declared here, read by config::Load into config::Config (the reading rules
// and the warnings: shared/settings/settings.h; the reference:
// docs/configuration.md).
#pragma once

#include "shared/settings/settings.h"

namespace pipeline::declared {

using settings::Declaration;
using settings::Kind;

inline constexpr Declaration kOutputDir{
    .name = "OUTPUT_DIR",
    .defaultText = "/opt/korvel-counter",
    .meaning = "base directory for the default paths and for video segments"};
inline constexpr Declaration kClassAyam{
    .name = "CLASS_AYAM", .defaultText = "ayam", .meaning = "class name of chickens"};
inline constexpr Declaration kClassTalenan{
    .name = "CLASS_TALENAN", .defaultText = "talenan", .meaning = "class name of cutting boards"};
// A divisor of the frame loop: below 1 the default.
inline constexpr Declaration kFlushEveryNFrames{.name = "FLUSH_EVERY_N_FRAMES",
                                                .kind = Kind::kWhole,
                                                .defaultText = "100",
                                                .meaning = "period of the progress line in frames",
                                                .min = 1,
                                                .outside = settings::Outside::kUseDefault};

inline constexpr const Declaration* kAll[] = {&kOutputDir, &kClassAyam, &kClassTalenan,
                                              &kFlushEveryNFrames};

}  // namespace pipeline::declared
