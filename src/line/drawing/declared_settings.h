// The overlay's optional wall-clock stamp (clock_stamp.h).
// Declared here, read by config::Load into config::Config (the reading rules
// and the warnings: shared/settings/settings.h; the reference:
// docs/configuration.md).
#pragma once

#include "shared/settings/settings.h"

namespace drawing::declared {

using settings::Declaration;
using settings::Kind;

inline constexpr Declaration kVideoClock{
    .name = "VIDEO_CLOCK",
    .kind = Kind::kBool,
    .defaultText = "false",
    .meaning = "burn the local date and time into the annotated recording and the live picture"};

inline constexpr const Declaration* kAll[] = {&kVideoClock};

}  // namespace drawing::declared
