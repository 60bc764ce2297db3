// Checks of the dates and date ranges that the pages and the API take.
//
// A date is "YYYY-MM-DD" of a real calendar day (years 2000 to 2999). A
// range is inclusive at both ends, "from" not after "to", and spans at most
// kMaxRangeDays days. Pure functions; any thread. Error texts are short and
// meant for the client (they become {"error": "..."}).
#pragma once

#include <string>

#include "common/error.h"

namespace web {

inline constexpr int kMaxRangeDays = 366;

struct DateRange {
  std::string from;  // YYYY-MM-DD
  std::string to;    // YYYY-MM-DD, not before from
};

// Fails (kInvalid) for text that is not a real calendar day.
[[nodiscard]] common::Result<std::string> ParseDate(const std::string& text,
                                                    const char* name = "date");

// Days since 1970-01-01 of a date that ParseDate accepted.
[[nodiscard]] int64_t DayNumber(const std::string& date);

// The date `days` days after `date` (negative: before).
[[nodiscard]] std::string AddDays(const std::string& date, int64_t days);

// from/to as given (empty: absent). Both absent: the `defaultDays` days that
// end with `today`. One absent: a one-day range at the other. Fails for a bad
// date, from after to, or more than kMaxRangeDays days.
[[nodiscard]] common::Result<DateRange> ParseRange(const std::string& from, const std::string& to,
                                                   const std::string& today, int defaultDays);

}  // namespace web
