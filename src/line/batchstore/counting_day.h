// The counting-day rule: the day changes at a configured local time of day
// (DAILY_CUTOFF_TIME), not at midnight. Internal to the batchstore module.
#pragma once

#include <string>
#include <string_view>

#include "shared/common/timefmt.h"

namespace batchstore {

// Reads "H:MM" or "HH:MM" (hour 0-23, minute 00-59, nothing else) into
// minutes after midnight; any other text reads as 0 (00:00).
[[nodiscard]] int parseCutoffMinutes(std::string_view cutoffTime);

// The counting date "YYYY-MM-DD" of t in the local time zone: t's calendar
// date when t is before the cutoff on t's calendar day, else the calendar
// date of the instant 24 hours after t. Safe on any thread.
[[nodiscard]] std::string countingDate(std::string_view cutoffTime, common::TimePoint t);

}  // namespace batchstore
