#include "line/batchstore/counting_day.h"

#include <gtest/gtest.h>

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
      // 24 hours after 23:30 on the eve of the spring change is already
      // 00:30 two calendar days on.
      {"24 hours over spring forward", "America/New_York", "23:00", "2024-03-09T23:30:00-05:00",
       "2024-03-11"},
      {"24 hours over fall back", "America/New_York", "20:00", "2024-11-02T21:00:00-04:00",
       "2024-11-03"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::ScopedTimeZone zone(c.zone);
    EXPECT_EQ(countingDate(c.cutoff, At(c.moment)), c.date);
  }
}

}  // namespace
}  // namespace batchstore
