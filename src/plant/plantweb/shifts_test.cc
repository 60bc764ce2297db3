/*
 * Checks the shift, hour, alert and separator functions on figures built by hand. One scene, with
 * batches in the early morning and one late quarter, feeds the shift tests and the plan cases of
 * the alert table. Each case of that table runs ShiftFigures first and passes its result to
 * Alerts, so the plan cases cover both functions together.
 */
#include "plant/plantweb/shifts.h"

#include <gtest/gtest.h>

namespace plantweb {
namespace {

// 30 chickens in every quarter hour from 06:00 to 08:00, and 40 at 23:00.
plantstore::LineFigures scene() {
  // Quarter q starts at minute q * 15, so 24 to 31 run from 06:00 to 08:00 and sum to 240, and 92
  // is 23:00.
  plantstore::LineFigures f;
  for (int q = 24; q < 32; ++q) f.quarters[q] = 30;
  f.quarters[92] = 40;
  // The last two entries must fail to parse: "7:00-14:00" has 10 characters where 11 are required.
  f.shifts = {"06:00-14:00", "22:00-06:00", "bad", "7:00-14:00"};
  f.plan_per_hour = 150;
  return f;
}

TEST(ShiftFigures, ChickensAndPlanOfEachShiftOverMidnightToo) {
  const auto shifts = ShiftFigures(scene(), /*nowMinute=*/8 * 60);
  ASSERT_EQ(shifts.size(), 2u) << "a shift that is no HH:MM-HH:MM span is left out";
  EXPECT_EQ(shifts[0].chickens, 240);
  // 150 an hour over 8 hours.
  EXPECT_EQ(shifts[0].planned, 1200.0);
  EXPECT_TRUE(shifts[0].current);
  // At 08:00 two hours of the shift are gone, so 150 * 2.
  EXPECT_EQ(shifts[0].planned_so_far, 300.0);
  EXPECT_EQ(shifts[1].chickens, 40) << "22:00-06:00 takes the day's late end";
  EXPECT_EQ(shifts[1].planned, 1200.0);
  // 08:00 is before 22:00 and not before 06:00, so it lies in neither end of the night shift.
  EXPECT_FALSE(shifts[1].current);
  const auto otherDay = ShiftFigures(scene(), std::nullopt);
  EXPECT_FALSE(otherDay[0].current);
  EXPECT_FALSE(otherDay[0].planned_so_far);
  EXPECT_EQ(Hourly(scene())[6], 120);
  EXPECT_EQ(Hourly(scene())[23], 40);
}

// A board reads a shift that ends where it starts as the whole day
// (SHIFTS=06:00-06:00) and announces it so; the page counts it the same way.
TEST(ShiftFigures, AShiftThatEndsWhereItStartsIsTheWholeDay) {
  plantstore::LineFigures f = scene();
  f.shifts = {"06:00-06:00"};
  // 05:00 is earlier on the clock than the start, so the time gone has to wrap: 300 - 360 + 1440 =
  // 1380 minutes.
  const auto shifts = ShiftFigures(f, /*nowMinute=*/5 * 60);
  ASSERT_EQ(shifts.size(), 1u);
  EXPECT_EQ(shifts[0].chickens, 280) << "every quarter of the day";
  EXPECT_EQ(shifts[0].planned, 3600.0);
  EXPECT_TRUE(shifts[0].current);
  EXPECT_EQ(shifts[0].planned_so_far, 150.0 * 23) << "23 hours since 06:00";
}

TEST(Alerts, EachCauseOfTheLineAndOnlyThose) {
  plantstore::LineRow online;
  online.online = true;
  online.source_state = "connected";
  plantstore::LineRow cameraOut = online;
  cameraOut.source_state = "down";
  plantstore::LineRow offline;
  plantstore::LineFigures quiet;
  // 240 is under 90 % of 300, which is 270, so this one alerts.
  plantstore::LineFigures behind = scene();  // 240 by 08:00 of 300 planned
  plantstore::LineFigures onPlan = scene();
  // At 08:00 the plan so far is 120 * 2 = 240, equal to the count.
  onPlan.plan_per_hour = 120;  // 240 of 240
  plantstore::LineFigures flagged;
  flagged.accuracy_alert = true;
  flagged.view_state = "changed";
  struct Case {
    const char* name;
    const plantstore::LineRow& line;
    plantstore::LineFigures figures;
    int nowMinute;
    std::vector<std::string> alerts;
  } cases[] = {
      {"all well", online, quiet, 8 * 60, {}},
      {"the camera out", cameraOut, quiet, 8 * 60, {"camera_out"}},
      {"offline", offline, quiet, 8 * 60, {"offline"}},
      {"behind plan", online, behind, 8 * 60, {"behind_plan"}},
      {"on plan", online, onPlan, 8 * 60, {}},
      {"not yet half an hour into the shift", online, behind, 6 * 60 + 10, {}},
      {"the board's accuracy alert and a changed view",
       online,
       flagged,
       8 * 60,
       {"accuracy", "view_changed"}},
  };
  // At 06:10 the behind-plan figures have 150 * 10 / 60 = 25 chickens planned so far, below the
  // half-hour mark of 75, so the plan is not judged yet.
  for (const Case& c : cases) {
    EXPECT_EQ(Alerts(c.line, c.figures, ShiftFigures(c.figures, c.nowMinute)), c.alerts) << c.name;
  }
}

TEST(Thousands, SeparatorsEveryThreeDigits) {
  EXPECT_EQ(Thousands(0), "0");
  EXPECT_EQ(Thousands(999), "999");
  EXPECT_EQ(Thousands(1000), "1,000");
  EXPECT_EQ(Thousands(1234567), "1,234,567");
  EXPECT_EQ(Thousands(-45000), "-45,000");
  // The one value whose plain negation would overflow int64_t.
  EXPECT_EQ(Thousands(INT64_MIN), "-9,223,372,036,854,775,808");
}

}  // namespace
}  // namespace plantweb
