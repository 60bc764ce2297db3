#include "line/shifts/shifts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/testing.h"

namespace shifts {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

common::TimePoint at(const std::string& rfc3339) {
  auto t = common::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? *t : common::TimePoint{};
}

TEST(ParseShifts, Table) {
  const struct Case {
    std::string text;
    bool ok;
    std::vector<Shift> want;
  } cases[] = {
      {"", true, {}},
      {"06:00-14:00", true, {{360, 840}}},
      {"06:00-14:00,14:00-22:00", true, {{360, 840}, {840, 1320}}},
      {" 22:00 - 06:00 , 06:00-14:00", true, {{1320, 360}, {360, 840}}},  // across midnight
      {"00:00-00:00", true, {{0, 0}}},                                    // a whole day
      {"6:00-14:00", false, {}},
      {"06:00-24:00", false, {}},
      {"06:00-14:60", false, {}},
      {"06:00", false, {}},
      {"06:00-14:00,", false, {}},
      {"06:00-14:00,13:00-20:00", false, {}},  // overlap
      {"22:00-06:00,05:00-07:00", false, {}},  // overlap across midnight
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = ParseShifts(c.text);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().message);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(OccurrenceAt, ShiftsAndTheCountingDay) {
  support::ScopedTimeZone zone("Asia/Jakarta");
  Plan plan;
  plan.perHour = 600;
  plan.shifts = *ParseShifts("06:00-14:00,22:00-06:00");
  const struct Case {
    std::string now;
    std::string wantName;  // empty: between shifts
    std::string wantStart;
  } cases[] = {
      {"2027-01-04T06:00:00+07:00", "06:00-14:00", "2027-01-04T06:00:00+07:00"},
      {"2027-01-04T13:59:59+07:00", "06:00-14:00", "2027-01-04T06:00:00+07:00"},
      {"2027-01-04T14:00:00+07:00", "", ""},
      {"2027-01-04T23:30:00+07:00", "22:00-06:00", "2027-01-04T22:00:00+07:00"},
      {"2027-01-05T05:59:00+07:00", "22:00-06:00", "2027-01-04T22:00:00+07:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now);
    const auto o = OccurrenceAt(plan, at(c.now));
    ASSERT_EQ(o.has_value(), !c.wantName.empty());
    if (o) {
      EXPECT_EQ(o->name, c.wantName);
      EXPECT_EQ(common::FormatRFC3339(o->start), c.wantStart);
    }
  }
  // Without shifts, the counting day from the cutoff (20:00) is the shift.
  Plan day;
  day.perHour = 600;
  const auto o = OccurrenceAt(day, at("2027-01-04T21:00:00+07:00"));
  ASSERT_TRUE(o);
  EXPECT_EQ(common::FormatRFC3339(o->start), "2027-01-04T20:00:00+07:00");
  EXPECT_EQ(common::FormatRFC3339(o->end), "2027-01-05T20:00:00+07:00");
}

TEST(OccurrencesOfDay, ADaylightSavingNightIsAnHourShort) {
  support::ScopedTimeZone zone("Europe/Berlin");
  Plan plan;
  plan.shifts = *ParseShifts("06:00-14:00,14:00-22:00,22:00-06:00");
  plan.cutoffMinute = 6 * 60;
  // The counting day 2027-03-28 runs from 06:00 on the 27th to 06:00 on the
  // 28th; clocks go forward at 02:00 that night.
  const std::vector<Occurrence> got = OccurrencesOfDay(plan, "2027-03-28");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].name, "06:00-14:00");
  EXPECT_EQ(common::FormatRFC3339(got[0].start), "2027-03-27T06:00:00+01:00");
  EXPECT_EQ(got[2].name, "22:00-06:00");
  EXPECT_EQ(got[2].end - got[2].start, std::chrono::hours(7));
}

// A scene whose truth is known: a shift from 06:00, a plan of 600 an hour
// (10 a minute); chickens every 6 s from 06:00:06 to 06:30:00 (300), a
// camera outage from 06:30 to 06:40 (nothing counted), every 6 s again
// from 06:40:06 to 07:00:00 (200), and nothing since.
TEST(FiguresOf, PlannedActualAndStoodAgainstAKnownScene) {
  support::ScopedTimeZone zone("Asia/Jakarta");
  const Occurrence shift{"06:00-14:00", at("2027-01-04T06:00:00+07:00"),
                         at("2027-01-04T14:00:00+07:00")};
  std::vector<common::TimePoint> crossings;
  crossings.push_back(shift.start - minutes(5));  // the shift before: not this one's
  for (int i = 1; i <= 300; ++i) {
    crossings.push_back(shift.start + seconds(6 * i));
  }
  for (int i = 1; i <= 200; ++i) {
    crossings.push_back(shift.start + minutes(40) + seconds(6 * i));
  }
  const struct Case {
    std::string name;
    common::TimePoint now;
    std::optional<double> perHour;
    int64_t actual;
    std::optional<int64_t> planned, ahead;
    double stood;
  } cases[] = {
      {"at 06:30, on plan", shift.start + minutes(30), 600, 300, 300, 0, 0},
      {"at 06:40, after the outage", shift.start + minutes(40), 600, 300, 400, -100, 600},
      // From the last chicken before the outage (06:30:00) to the first after
      // it (06:40:06): 606 s.
      {"at 07:00", shift.start + minutes(60), 600, 500, 600, -100, 606},
      {"at 07:05, standing", shift.start + minutes(65), 600, 500, 650, -150, 906},
      {"ahead of a lower plan", shift.start + minutes(60), 300, 500, 300, 200, 606},
      {"no plan: actual and stood only", shift.start + minutes(60), std::nullopt, 500, std::nullopt,
       std::nullopt, 606},
      {"after the shift: its whole length", shift.end + minutes(30), 600, 500, 4800, -4300,
       606 + 7 * 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Figures f = FiguresOf(shift, c.now, crossings, c.perHour);
    EXPECT_EQ(f.actual, c.actual);
    EXPECT_EQ(f.planned, c.planned);
    EXPECT_EQ(f.ahead, c.ahead);
    EXPECT_NEAR(f.stoodSeconds, c.stood, 0.001);
  }
}

}  // namespace
}  // namespace shifts
