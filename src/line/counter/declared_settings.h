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

// A counting line of any slope (counting_line.h); both or neither.
inline constexpr Declaration kLineStart{
    .name = "LINE_START",
    .defaultText = "unset",
    .meaning = "one point of a counting line of any slope, x,y as fractions of the frame"};
inline constexpr Declaration kLineEnd{
    .name = "LINE_END",
    .defaultText = "unset",
    .meaning = "the counting line's other point, x,y as fractions of the frame"};
inline constexpr Declaration kLineMarginPx{
    .name = "LINE_MARGIN_PX",
    .kind = Kind::kDecimal,
    .defaultText = "0",
    .meaning = "pixels the box centre must have been before the line and pass beyond it; 0: off",
    .min = 0,
    .max = 100000};
inline constexpr Declaration kTrackConfirmFrames{
    .name = "TRACK_CONFIRM_FRAMES",
    .kind = Kind::kWhole,
    .defaultText = "0",
    .meaning = "a track counts only once matched in this many consecutive frames; 0: off",
    .min = 0,
    .max = 1000};

inline constexpr const Declaration* kAll[] = {
    &kLineX,     &kLineXFrac, &kCrossDirection, &kTrackedPruneSec,
    &kLineStart, &kLineEnd,   &kLineMarginPx,   &kTrackConfirmFrames};

}  // namespace counter::declared
