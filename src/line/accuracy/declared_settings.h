// The accuracy alert's setting.
// Declared here, read by config::Load into config::Config (the reading rules
// and the warnings: shared/settings/settings.h; the reference:
// docs/configuration.md).
#pragma once

#include "shared/settings/settings.h"

namespace accuracy::declared {

using settings::Declaration;
using settings::Kind;

inline constexpr Declaration kAccuracyAlertPct{
    .name = "ACCURACY_ALERT_PCT",
    .kind = Kind::kDecimal,
    .defaultText = "1",
    .meaning = "error in % of the last 7 days' verified batches above which the service alerts",
    .min = 0,
    .max = 100,
    .outside = settings::Outside::kUseDefault};

inline constexpr const Declaration* kAll[] = {&kAccuracyAlertPct};

}  // namespace accuracy::declared
