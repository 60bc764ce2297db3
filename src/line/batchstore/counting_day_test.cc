#include "line/batchstore/counting_day.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>

#include "line/batchstore/test_support.h"
#include "support/testing.h"

namespace batchstore {
namespace {

using testing::At;

TEST(CountingDayTest, ReadsOnlyStrictHoursAndMinutes) {
  struct Case {
    const char* text;
    int minutes;
  } cases[] = {
      {"20:00", 20 * 60},
      {"7:30", 7 * 60 + 30},
      {"07:30", 7 * 60 + 30},
      {"0:00", 0},
      {"23:59", 23 * 60 + 59},
      // Everything else is 00:00.
      {"24:00", 0},
      {"6:5", 0},
      {"06:00:00", 0},
      {"", 0},
      {"7:60", 0},
      {"123:00", 0},
      {" 7:30", 0},
      {"7:30 ", 0},
      {"+7:30", 0},
      {"-1:30", 0},
      {"07-30", 0},
      {"ab:cd", 0},
      {"0730", 0},
      {":30", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseCutoffMinutes(c.text), c.minutes);
  }
}

TEST(CountingDayTest, DayChangesAtTheCutoff) {
  struct Case {
    const char* name;
    const char* zone;
    const char* cutoff;
    const char* moment;
    const char* date;
  } cases[] = {
      {"just before 20:00", "Asia/Jakarta", "20:00", "2024-03-10T19:59:59+07:00", "2024-03-10"},
      {"fraction before 20:00", "Asia/Jakarta", "20:00", "2024-03-10T19:59:59.999+07:00",
       "2024-03-10"},
      {"at 20:00", "Asia/Jakarta", "20:00", "2024-03-10T20:00:00+07:00", "2024-03-11"},
      {"just after midnight", "Asia/Jakarta", "20:00", "2024-03-11T00:00:01+07:00", "2024-03-11"},
      {"UTC before", "UTC", "20:00", "2024-03-10T19:59:59Z", "2024-03-10"},
      {"UTC at", "UTC", "20:00", "2024-03-10T20:00:00Z", "2024-03-11"},
      {"local zone, not UTC", "Asia/Jakarta", "20:00", "2024-03-10T13:00:00Z", "2024-03-11"},
      {"06:00 before", "Asia/Jakarta", "06:00", "2024-03-11T05:30:00+07:00", "2024-03-11"},
      {"06:00 at", "Asia/Jakarta", "06:00", "2024-03-11T06:00:00+07:00", "2024-03-12"},
      {"7:30 is 07:30, before", "UTC", "7:30", "2024-03-11T07:29:59Z", "2024-03-11"},
      {"7:30 is 07:30, at", "UTC", "7:30", "2024-03-11T07:30:00Z", "2024-03-12"},
      {"00:00 at midnight", "UTC", "00:00", "2024-03-11T00:00:00Z", "2024-03-12"},
      {"24:00 reads as 00:00", "Asia/Jakarta", "24:00", "2024-03-11T00:00:00+07:00", "2024-03-12"},
      {"6:5 reads as 00:00", "Asia/Jakarta", "6:5", "2024-03-11T23:59:59+07:00", "2024-03-12"},
      {"06:00:00 reads as 00:00", "UTC", "06:00:00", "2024-03-11T03:00:00Z", "2024-03-12"},
      {"year end", "Asia/Jakarta", "20:00", "2024-12-31T20:00:00+07:00", "2025-01-01"},
      {"leap day", "UTC", "20:00", "2024-02-28T21:00:00Z", "2024-02-29"},
      // The next calendar date, not the date 24 hours later (which would be
      // 00:30 two calendar days on).
      {"next date over spring forward", "America/New_York", "23:00", "2024-03-09T23:30:00-05:00",
       "2024-03-10"},
      {"next date over spring forward, cutoff 00:00", "Europe/Berlin", "00:00",
       "2024-03-30T23:30:00+01:00", "2024-03-31"},
      {"24 hours over fall back", "America/New_York", "20:00", "2024-11-02T21:00:00-04:00",
       "2024-11-03"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::ScopedTimeZone zone(c.zone);
    EXPECT_EQ(countingDate(c.cutoff, At(c.moment)), c.date);
  }
}

// The instants at which counting days end around the changes of daylight
// saving time, as the zones' rules give them: a cutoff in a skipped hour
// takes effect when the gap ends, one in a repeated hour at its first
// occurrence, and every other cutoff at its wall time.
struct DayEndCase {
  const char* zone;
  const char* cutoff;
  const char* date;  // the counting day (with 00:00: the calendar day before)
  const char* end;   // when it ends, in UTC
};

constexpr DayEndCase kDayEnds[] = {
    // Europe/Berlin: 2024-03-31 02:00 CET -> 03:00 CEST; 2024-10-27 03:00 CEST -> 02:00 CET.
    {"Europe/Berlin", "00:00", "2024-03-31", "2024-03-30T23:00:00Z"},
    {"Europe/Berlin", "00:00", "2024-04-01", "2024-03-31T22:00:00Z"},  // 23-hour day
    {"Europe/Berlin", "02:30", "2024-03-31", "2024-03-31T01:00:00Z"},  // skipped: 03:00 CEST
    {"Europe/Berlin", "02:30", "2024-03-30", "2024-03-30T01:30:00Z"},
    {"Europe/Berlin", "20:00", "2024-03-30", "2024-03-30T19:00:00Z"},
    {"Europe/Berlin", "20:00", "2024-03-31", "2024-03-31T18:00:00Z"},
    {"Europe/Berlin", "00:00", "2024-10-28", "2024-10-27T23:00:00Z"},  // 25-hour day
    {"Europe/Berlin", "02:30", "2024-10-27", "2024-10-27T00:30:00Z"},  // repeated: CEST
    {"Europe/Berlin", "20:00", "2024-10-27", "2024-10-27T19:00:00Z"},
    // America/New_York: 2024-03-10 02:00 EST -> 03:00 EDT; 2024-11-03 02:00 EDT -> 01:00 EST.
    {"America/New_York", "00:00", "2024-03-11", "2024-03-11T04:00:00Z"},
    {"America/New_York", "02:30", "2024-03-10", "2024-03-10T07:00:00Z"},  // skipped: 03:00 EDT
    {"America/New_York", "20:00", "2024-03-09", "2024-03-10T01:00:00Z"},
    {"America/New_York", "20:00", "2024-03-10", "2024-03-11T00:00:00Z"},
    {"America/New_York", "00:00", "2024-11-04", "2024-11-04T05:00:00Z"},
    {"America/New_York", "02:30", "2024-11-03", "2024-11-03T07:30:00Z"},  // after the repeat
    {"America/New_York", "20:00", "2024-11-03", "2024-11-04T01:00:00Z"},
    // Australia/Lord_Howe: 2024-04-07 02:00 +11 -> 01:30 +10:30; 2024-10-06 02:00 +10:30 ->
    // 02:30 +11 (a half-hour shift).
    {"Australia/Lord_Howe", "00:00", "2024-04-08", "2024-04-07T13:30:00Z"},
    {"Australia/Lord_Howe", "02:30", "2024-04-07", "2024-04-06T16:00:00Z"},
    {"Australia/Lord_Howe", "02:30", "2024-10-06", "2024-10-05T15:30:00Z"},  // the gap's end
    {"Australia/Lord_Howe", "20:00", "2024-10-06", "2024-10-06T09:00:00Z"},
    {"Australia/Lord_Howe", "20:00", "2024-10-05", "2024-10-05T09:30:00Z"},
    // Asia/Jakarta: +07:00 all year.
    {"Asia/Jakarta", "00:00", "2024-03-31", "2024-03-30T17:00:00Z"},
    {"Asia/Jakarta", "02:30", "2024-10-27", "2024-10-26T19:30:00Z"},
    {"Asia/Jakarta", "20:00", "2024-03-31", "2024-03-31T13:00:00Z"},
};

TEST(CountingDayTest, DaysEndWhereTheLocalCalendarSays) {
  for (const DayEndCase& c : kDayEnds) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.cutoff + " " + c.date);
    support::ScopedTimeZone zone(c.zone);
    const auto end = countingDayEnd(c.cutoff, c.date);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(common::FormatRFC3339(*end), common::FormatRFC3339(At(c.end)));
    // The day ends there: the second before belongs to it, the instant itself to the next.
    EXPECT_EQ(countingDate(c.cutoff, *end - std::chrono::seconds(1)), c.date);
    EXPECT_NE(countingDate(c.cutoff, *end), c.date);
  }
}

// Over a week around each change, in every zone and with every cutoff: the
// counting date never goes back, changes once per day, to the next calendar
// date, exactly at countingDayEnd, and comes out the same whatever mktime
// computed before (in summer time, or winter time).
TEST(CountingDayTest, EveryDayChangesOnceAtItsEnd) {
  const char* zones[] = {"Europe/Berlin", "America/New_York", "Australia/Lord_Howe",
                         "Asia/Jakarta"};
  const char* cutoffs[] = {"00:00", "02:30", "20:00"};
  const char* weeks[] = {"2024-03-27T00:00:00Z", "2024-04-03T00:00:00Z", "2024-10-02T00:00:00Z",
                         "2024-10-24T00:00:00Z", "2024-10-31T00:00:00Z"};
  for (const char* zoneName : zones) {
    support::ScopedTimeZone zone(zoneName);
    for (const char* cutoff : cutoffs) {
      for (const char* week : weeks) {
        SCOPED_TRACE(std::string(zoneName) + " " + cutoff + " " + week);
        const common::TimePoint from = At(week);
        std::string date = countingDate(cutoff, from);
        int changes = 0;
        for (auto t = from; t < from + std::chrono::hours(24 * 7); t += std::chrono::minutes(10)) {
          // mktime with tm_isdst set remembers the season in glibc; no result may depend on it.
          std::tm fields = common::LocalTime(t);
          fields.tm_isdst = (changes % 2 == 0) ? 1 : 0;
          (void)std::mktime(&fields);
          const std::string now = countingDate(cutoff, t);
          if (now == date) {
            continue;
          }
          ++changes;
          const auto end = countingDayEnd(cutoff, date);
          ASSERT_TRUE(end.has_value());
          EXPECT_LE(*end, t) << date << " -> " << now;
          EXPECT_GT(*end, t - std::chrono::minutes(10)) << date << " -> " << now;
          EXPECT_EQ(countingDate(cutoff, *end), now);
          const auto next = countingDayEnd(cutoff, now);
          ASSERT_TRUE(next.has_value());
          EXPECT_GE(*next - *end, std::chrono::hours(23)) << now;
          EXPECT_LE(*next - *end, std::chrono::hours(25)) << now;
          date = now;
        }
        EXPECT_GE(changes, 6);
        EXPECT_LE(changes, 7);
      }
    }
  }
}

TEST(CountingDayTest, MalformedDateHasNoEnd) {
  for (const char* date : {"", "2024-13-01", "2024-3-1", "2024-03-01x", "yesterday"}) {
    SCOPED_TRACE(date);
    EXPECT_FALSE(countingDayEnd("20:00", date).has_value());
  }
}

}  // namespace
}  // namespace batchstore
