// The plan's settings: a target to count against.
// Declared here, read by config::Load into config::Config (the reading rules
// and the warnings: shared/settings/settings.h; the reference:
// docs/configuration.md). SHIFTS is read as text; the shifts module checks
// it (ParseShifts) and the service names a value that does not read.
#pragma once

#include "shared/settings/settings.h"

namespace shifts::declared {

using settings::Declaration;
using settings::Kind;

inline constexpr Declaration kPlanPerHour{
    .name = "PLAN_PER_HOUR",
    .kind = Kind::kDecimal,
    .defaultText = "0",
    .meaning = "the chickens the line should count per hour; 0: no plan",
    .min = 0,
    .max = 1e6,
    .outside = settings::Outside::kUseDefault};

inline constexpr Declaration kShifts{
    .name = "SHIFTS",
    .kind = Kind::kText,
    .defaultText = "unset",
    .meaning = "the line's shifts in local time, HH:MM-HH:MM separated by commas"};

inline constexpr const Declaration* kAll[] = {&kPlanPerHour, &kShifts};

}  // namespace shifts::declared
