#include "line/batchstore/counting_day.h"

#include <time.h>

#include <cstdio>
#include <ctime>

#include "shared/settings/parse.h"

namespace batchstore {
namespace {

constexpr int64_t kDaySec = 86400;

// Seconds since the epoch of a civil date at 00:00 UTC (days from civil).
int64_t civilDaysToSec(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return (era * 146097 + doe - 719468) * kDaySec;
}

// The UTC offset (seconds east) in force at instant `sec`, and the local
// fields' seconds as if they were UTC ("wall seconds").
int64_t offsetAt(int64_t sec) {
  const time_t t = static_cast<time_t>(sec);
  std::tm local{};
  localtime_r(&t, &local);
  return local.tm_gmtoff;
}

int64_t wallOf(int64_t sec) { return sec + offsetAt(sec); }

std::string formatDate(std::tm fields) {
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &fields);
  return text;
}

// The instant whose local wall time is `wall` (wall seconds), by the
// module's rules. Offsets come from the zone around that moment: a day and
// a half on either side covers every change of the zone database (no zone
// changes its offset twice within three days).
int64_t instantOfWall(int64_t wall) {
  const int64_t before = offsetAt(wall - 3 * kDaySec / 2);
  const int64_t after = offsetAt(wall + 3 * kDaySec / 2);
  const int64_t a = wall - before;
  const int64_t b = wall - after;
  const bool aFits = wallOf(a) == wall;
  const bool bFits = wallOf(b) == wall;
  if (aFits && bFits) {
    return a < b ? a : b;  // a repeated time: its first occurrence
  }
  if (aFits || bFits) {
    return aFits ? a : b;
  }
  // A skipped time: the first instant whose wall time is past `wall` (the
  // end of the gap), found between the two candidates.
  int64_t lo = a < b ? a : b;  // wall time before `wall`
  int64_t hi = a < b ? b : a;  // wall time after `wall`
  while (hi - lo > 1) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (wallOf(mid) < wall) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return hi;
}

}  // namespace

// The reading rule of a time of day is the settings loader's (one parser for
// DAILY_CUTOFF_TIME); what does not read counts as 00:00.
int parseCutoffMinutes(std::string_view text) { return settings::ParseTimeOfDay(text).value_or(0); }

common::Result<common::TimePoint> localInstant(std::string_view date, int minutes) {
  int y = 0;
  int m = 0;
  int d = 0;
  char tail = 0;
  const std::string text(date);
  if (date.size() != 10 || std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) != 3 ||
      m < 1 || m > 12 || d < 1 || d > 31) {
    return common::Fail("not a date: " + text, common::ErrorKind::kInvalid);
  }
  const int64_t wall = civilDaysToSec(y, m, d) + int64_t{minutes} * 60;
  return common::Clock::from_time_t(static_cast<time_t>(instantOfWall(wall)));
}

std::string countingDate(std::string_view cutoffTime, common::TimePoint t) {
  const int cutoffMinutes = parseCutoffMinutes(cutoffTime);
  const std::tm local = common::LocalTime(t);
  const int64_t midnightWall =
      civilDaysToSec(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  const common::TimePoint cutoff = common::Clock::from_time_t(
      static_cast<time_t>(instantOfWall(midnightWall + int64_t{cutoffMinutes} * 60)));
  if (t < cutoff) {
    return formatDate(local);
  }
  // The next calendar date, by calendar arithmetic (not 24 hours later).
  const time_t next = static_cast<time_t>(midnightWall + kDaySec);
  std::tm nextFields{};
  gmtime_r(&next, &nextFields);
  return formatDate(nextFields);
}

common::Result<common::TimePoint> countingDayEnd(std::string_view cutoffTime,
                                                 std::string_view date) {
  return localInstant(date, parseCutoffMinutes(cutoffTime));
}

}  // namespace batchstore
