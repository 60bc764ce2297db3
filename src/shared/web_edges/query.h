// Checks of the parameters that the pages and the API take: the query
// string's (and the sign-in form's) form, and the dates and date ranges.
//
// A date is "YYYY-MM-DD" of a real calendar day (years 2000 to 2999). A
// range is inclusive at both ends, "from" not after "to", and spans at most
// kMaxRangeDays days. Pure functions; any thread. Error texts are short and
// meant for the client (they become {"error": "..."}).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "shared/common/error.h"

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

// The parameters of a query string ("a=1&b=2", without the "?") or of a
// form's body, percent-decoded ('+' is a space). Strict: every part is
// name=value with exactly one '=' and a name, no name twice, and only the
// names in `allowed`; fails (kInvalid) with the reason otherwise. An empty
// text has no parameters; a trailing '&' is allowed. Values may be empty.
[[nodiscard]] common::Result<std::map<std::string, std::string>> ParseParameters(
    std::string_view text, const std::vector<std::string_view>& allowed);

}  // namespace web
