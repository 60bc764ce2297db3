// The live frame's settings: the annotated frame published as a JPEG file.
// Declared here, read by config::Load into config::Config (the reading rules
// and the warnings: shared/settings/settings.h; the reference:
// docs/configuration.md).
#pragma once

#include "shared/settings/settings.h"

namespace live_frame::declared {

using settings::Declaration;
using settings::Kind;

inline constexpr Declaration kLiveStreamEnabled{
    .name = "LIVE_STREAM_ENABLED",
    .kind = Kind::kBool,
    .defaultText = "false",
    .meaning = "publish the annotated frame as a JPEG file"};
inline constexpr Declaration kLiveStreamFramePath{
    .name = "LIVE_STREAM_FRAME_PATH",
    .defaultText = "/dev/shm/korvel-counter/live_frame.jpg",
    .meaning = "path of that JPEG"};
// A divisor of the frame loop: below 1 the default.
inline constexpr Declaration kLiveStreamEveryN{.name = "LIVE_STREAM_EVERY_N",
                                               .kind = Kind::kWhole,
                                               .defaultText = "2",
                                               .meaning = "publish every N-th frame",
                                               .min = 1,
                                               .outside = settings::Outside::kUseDefault};

inline constexpr const Declaration* kAll[] = {&kLiveStreamEnabled, &kLiveStreamFramePath,
                                              &kLiveStreamEveryN};

}  // namespace live_frame::declared
