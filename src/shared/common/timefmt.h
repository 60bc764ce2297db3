// Time texts of the service, all in the process's local time zone.
//
// Console lines show "YYYY-MM-DD HH:MM:SS". Files and the database hold
// RFC 3339 with whole seconds and a numeric zone offset ("+07:00"), or "Z"
// when the local offset is zero. All functions are safe on any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "shared/common/error.h"

namespace common {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// "2026-12-20 13:05:09": local date and time, 24-hour clock, zero-padded.
[[nodiscard]] std::string FormatLocalDateTime(TimePoint t);

// "2026-12-20T13:05:09+07:00" (or "...Z" at offset zero); sub-second
// parts are dropped, not rounded.
[[nodiscard]] std::string FormatRFC3339(TimePoint t);

// "2026-12-20T13:05:09.250+07:00": FormatRFC3339 with milliseconds
// (truncated), for moments that a second is too coarse for (a crossing, the
// start and end of a camera outage).
[[nodiscard]] std::string FormatRFC3339Millis(TimePoint t);

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)"; the 'T' and 'Z'
// may be lower case. Fails with kInvalid on any other text or on fields out
// of range.
[[nodiscard]] Result<TimePoint> ParseRFC3339(std::string_view text);

// The local calendar fields of t (localtime_r).
[[nodiscard]] std::tm LocalTime(TimePoint t);

}  // namespace common
