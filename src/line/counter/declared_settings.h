// The crossing rule's settings: where the counting line is and which crossings count.
// Declared here, read by config::Load into config::Config (the reading rules
// and the warnings: shared/settings/settings.h; the reference:
// docs/configuration.md).
#pragma once

#include "shared/settings/settings.h"

namespace counter::declared {

using settings::Declaration;
using settings::Kind;

inline constexpr Declaration kLineX{
    .name = "LINE_X",
    .kind = Kind::kWhole,
    .defaultText = "unset",
    .meaning = "absolute x of the counting line in pixels (overrides LINE_X_FRAC)",
    .min = 0};
inline constexpr Declaration kLineXFrac{
    .name = "LINE_X_FRAC",
    .kind = Kind::kDecimal,
    .defaultText = "0.5",
    .meaning = "x of the counting line as a fraction of the frame width",
    .min = 0,
    .max = 1};
// Any other word is kept, lower-cased, and counts as rtl.
inline constexpr Declaration kCrossDirection{.name = "CROSS_DIRECTION",
                                             .kind = Kind::kChoice,
                                             .defaultText = "rtl",
                                             .meaning = "which crossings count",
                                             .choices = "ltr|rtl|both"};
inline constexpr Declaration kTrackedPruneSec{
    .name = "TRACKED_PRUNE_SEC",
    .kind = Kind::kDecimal,
    .defaultText = "300",
    .meaning = "seconds after which a per-track entry is forgotten",
    .min = 1,
    .max = 24 * 3600};

inline constexpr const Declaration* kAll[] = {&kLineX, &kLineXFrac, &kCrossDirection,
                                              &kTrackedPruneSec};

}  // namespace counter::declared
