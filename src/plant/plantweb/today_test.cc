/*
 * Checks the counting day and the cutoff parser against fixed times. The table passes its own
 * clock reading to PlantToday, so the results do not depend on when the test runs.
 */
#include "plant/plantweb/today.h"

#include <gtest/gtest.h>

namespace plantweb {
namespace {

// std::tm counts years from 1900 and months from 0, so March 2026 is stored as 126 and 2.
std::tm at(int year, int month, int day, int hour, int minute) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  return t;
}

TEST(PlantToday, FromThePlantsClockAndTheLinesCutoffs) {
  using Cutoffs = std::vector<std::optional<std::string>>;
  struct Case {
    const char* name;
    std::tm now;
    Cutoffs cutoffs;
    std::string plantCutoff;
    std::string today;
  } cases[] = {
      {"no line, no plant cutoff: the calendar day", at(2026, 3, 2, 23, 59), {}, "", "2026-03-02"},
      {"before a line's cutoff", at(2026, 3, 2, 19, 59), {"20:00"}, "", "2026-03-02"},
      {"at a line's cutoff the next day begins",
       at(2026, 3, 2, 20, 0),
       {"20:00"},
       "",
       "2026-03-03"},
      {"the first line to turn turns the plant",
       at(2026, 3, 2, 21, 0),
       {"22:00", "6:30", std::nullopt},
       "",
       "2026-03-03"},
      {"a line without a cutoff takes the plant's",
       at(2026, 3, 2, 18, 0),
       {std::nullopt},
       "18:00",
       "2026-03-03"},
      {"across the end of a month and a year",
       at(2026, 12, 31, 20, 30),
       {"20:00"},
       "",
       "2027-01-01"},
      {"a leap day", at(2028, 2, 28, 23, 0), {"22:00"}, "", "2028-02-29"},
      {"a cutoff that is no time counts as none",
       at(2026, 3, 2, 21, 0),
       {"25:00"},
       "",
       "2026-03-02"},
  };
  // In the case with several lines at 21:00, only the 6:30 cutoff has passed; the 22:00 line and
  // the one without a cutoff are still on 2 March, and the newest day wins.
  for (const Case& c : cases) {
    EXPECT_EQ(PlantToday(c.now, c.cutoffs, c.plantCutoff), c.today) << c.name;
  }
}

TEST(CutoffMinutes, OnlyHoursAndMinutesOfADay) {
  EXPECT_EQ(CutoffMinutes("20:00"), 1200);
  // The hour may have one digit: 6 * 60 + 5 = 365.
  EXPECT_EQ(CutoffMinutes("6:05"), 365);
  EXPECT_EQ(CutoffMinutes("00:00"), 0);
  // A one-digit minute is refused, unlike a one-digit hour, and 24:00 is already past the last
  // time of day.
  for (const char* bad : {"", "24:00", "12:60", "12", "1200", "12:0", "a1:00", "12:00:00"}) {
    EXPECT_FALSE(CutoffMinutes(bad)) << bad;
  }
}

}  // namespace
}  // namespace plantweb
