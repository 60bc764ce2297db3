// The view guard's settings: whether it runs, how often it checks, the limits
// beyond which the view counts as changed, and where the reference is kept.
// Declared here, read by config::Load into config::Config (the reading rules
// and the warnings: shared/settings/settings.h; the reference:
// docs/configuration.md); viewguard::SettingsFrom makes the guard's Settings
// of them. A number outside its range is named and takes the default.
#pragma once

#include "shared/settings/settings.h"

namespace viewguard::declared {

using settings::Declaration;
using settings::Kind;
using settings::Outside;

inline constexpr Declaration kViewGuard{
    .name = "VIEW_GUARD",
    .kind = Kind::kBool,
    .defaultText = "true",
    .meaning = "guard the camera's view against its reference; false turns it off"};
inline constexpr Declaration kViewCheckSec{.name = "VIEW_CHECK_SEC",
                                           .kind = Kind::kDecimal,
                                           .defaultText = "1",
                                           .meaning = "seconds between two checks of the view",
                                           .min = 0.2,
                                           .max = 60,
                                           .outside = Outside::kUseDefault};
// "Above 0": the smallest value taken is a millionth.
inline constexpr Declaration kViewMaxShiftPx{
    .name = "VIEW_MAX_SHIFT_PX",
    .kind = Kind::kDecimal,
    .defaultText = "6",
    .meaning = "movement in frame pixels above which the view counts as changed",
    .min = 1e-6,
    .max = 1e6,
    .outside = Outside::kUseDefault};
inline constexpr Declaration kViewMaxRotationDeg{
    .name = "VIEW_MAX_ROTATION_DEG",
    .kind = Kind::kDecimal,
    .defaultText = "1",
    .meaning = "rotation in degrees above which the view counts as changed",
    .min = 1e-6,
    .max = 180,
    .outside = Outside::kUseDefault};
inline constexpr Declaration kViewMaxSharpnessDropPct{
    .name = "VIEW_MAX_SHARPNESS_DROP_PCT",
    .kind = Kind::kDecimal,
    .defaultText = "50",
    .meaning = "drop of sharpness in % of the reference's above which the view counts as changed",
    .min = 1,
    .max = 99,
    .outside = Outside::kUseDefault};
inline constexpr Declaration kViewMaxBrightnessChangePct{
    .name = "VIEW_MAX_BRIGHTNESS_CHANGE_PCT",
    .kind = Kind::kDecimal,
    .defaultText = "35",
    .meaning =
        "change of brightness in % of the reference's above which the view counts as "
        "changed",
    .min = 1,
    .max = 1000,
    .outside = Outside::kUseDefault};
inline constexpr Declaration kViewMaxCoveredPct{
    .name = "VIEW_MAX_COVERED_PCT",
    .kind = Kind::kDecimal,
    .defaultText = "25",
    .meaning =
        "share of the picture in % that lost its texture or light above which the view "
        "counts as changed",
    .min = 1,
    .max = 100,
    .outside = Outside::kUseDefault};
inline constexpr Declaration kViewReferenceFile{
    .name = "VIEW_REFERENCE_FILE",
    .defaultText = "unset",
    .meaning = "the stored reference picture; unset: view_reference.png beside DB_PATH"};

inline constexpr const Declaration* kAll[] = {&kViewGuard,
                                              &kViewCheckSec,
                                              &kViewMaxShiftPx,
                                              &kViewMaxRotationDeg,
                                              &kViewMaxSharpnessDropPct,
                                              &kViewMaxBrightnessChangePct,
                                              &kViewMaxCoveredPct,
                                              &kViewReferenceFile};

}  // namespace viewguard::declared
