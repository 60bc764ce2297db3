// The counting-day rule: the day changes at a configured local time of day
// (DAILY_CUTOFF_TIME), not at midnight. Internal to the batchstore module.
//
// The local calendar decides, also on the 23- and 25-hour days of daylight
// saving time: a cutoff that falls into a skipped hour takes effect at the
// first instant after the gap, one in a repeated hour at its first
// occurrence. Every result is computed from the zone's rules alone (no
// mktime with tm_isdst=-1, whose answer in a repeated hour depends on what
// the process computed before).
#pragma once

#include <string>
#include <string_view>

#include "shared/common/timefmt.h"

namespace batchstore {

// Reads "H:MM" or "HH:MM" (hour 0-23, minute 00-59, nothing else) into
// minutes after midnight; any other text reads as 0 (00:00).
[[nodiscard]] int parseCutoffMinutes(std::string_view cutoffTime);

// The counting date "YYYY-MM-DD" of t in the local time zone: t's calendar
// date when t is before the cutoff instant of t's calendar day, else the
// next calendar date. Safe on any thread.
[[nodiscard]] std::string countingDate(std::string_view cutoffTime, common::TimePoint t);

// The instant of local wall time `minutes` after midnight on calendar date
// `date` (YYYY-MM-DD), by the rules above (skipped: the first instant after
// the gap; repeated: the first occurrence). Fails on a malformed date.
[[nodiscard]] common::Result<common::TimePoint> localInstant(std::string_view date, int minutes);

// The instant at which counting day `date` ends and the next one begins:
// the cutoff on calendar date `date` (with cutoff 00:00, counting day D is
// calendar day D-1 and ends at the midnight that begins D).
[[nodiscard]] common::Result<common::TimePoint> countingDayEnd(std::string_view cutoffTime,
                                                               std::string_view date);

}  // namespace batchstore
