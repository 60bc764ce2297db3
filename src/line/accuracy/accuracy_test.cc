// The accuracy figures of verified batches (missed and extra apart, the
// error and the mean absolute percentage error, days and ISO weeks, the
// trend), and the watch's alert lines on a real database as verdicts come.
#include "line/accuracy/accuracy.h"

#include <gtest/gtest.h>

#include <mutex>
#include <tuple>

#include "line/accuracy/watch.h"
#include "line/batchstore/database.h"
#include "line/batchstore/verdicts.h"
#include "support/testing.h"

namespace accuracy {
namespace {

VerifiedBatchRow row(const char* date, int64_t number, int64_t count, int64_t trueCount) {
  return VerifiedBatchRow{date, number, count, trueCount, ""};
}

TEST(AccuracyTest, FiguresOfVerifiedBatches) {
  struct Case {
    const char* name;
    std::vector<VerifiedBatchRow> batches;
    Figures want;
  };
  const Case cases[] = {
      // No verified batch: no error to show (not a perfect 0 %).
      {"none", {}, {0, 0, 0, 0, 0, std::nullopt, std::nullopt}},
      {"verified empty, counted empty",
       {row("2026-12-20", 1, 0, 0)},
       {1, 0, 0, 0, 0, 0.0, std::nullopt}},
      {"exact", {row("2026-12-20", 1, 50, 50)}, {1, 50, 50, 0, 0, 0.0, 0.0}},
      // 90 counted of 100: 10 missed; 55 of 50: 5 extra. Error 15/150; MAPE (10% + 10%) / 2.
      {"missed and extra apart",
       {row("2026-12-20", 1, 90, 100), row("2026-12-20", 2, 55, 50)},
       {2, 145, 150, 10, 5, 10.0, 10.0}},
      // A batch verified empty: no percentage of its own, so MAPE leaves it out.
      {"true zero",
       {row("2026-12-20", 1, 2, 0), row("2026-12-20", 2, 8, 10)},
       {2, 10, 10, 2, 2, 40.0, 20.0}},
      {"only a true zero",
       {row("2026-12-20", 1, 3, 0)},
       {1, 3, 0, 0, 3, std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Figures f = FiguresOf(c.batches);
    EXPECT_EQ(f.verified_batches, c.want.verified_batches);
    EXPECT_EQ(f.counted, c.want.counted);
    EXPECT_EQ(f.verified, c.want.verified);
    EXPECT_EQ(f.missed, c.want.missed);
    EXPECT_EQ(f.extra, c.want.extra);
    ASSERT_EQ(f.error_pct.has_value(), c.want.error_pct.has_value());
    if (f.error_pct) {
      EXPECT_DOUBLE_EQ(*f.error_pct, *c.want.error_pct);
    }
    ASSERT_EQ(f.mape_pct.has_value(), c.want.mape_pct.has_value());
    if (f.mape_pct) {
      EXPECT_DOUBLE_EQ(*f.mape_pct, *c.want.mape_pct);
    }
  }
}

TEST(AccuracyTest, IsoWeeksAndDays) {
  struct Case {
    const char* date;
    const char* week;
    const char* monday;
    const char* sunday;
  };
  const Case cases[] = {
      {"2026-12-20", "2026-W51", "2026-12-14", "2026-12-20"},  // a Sunday
      {"2026-12-21", "2026-W52", "2026-12-21", "2026-12-27"},
      {"2021-01-03", "2020-W53", "2020-12-28", "2021-01-03"},  // the year before's last week
      {"2024-12-30", "2025-W01", "2024-12-30", "2025-01-05"},  // the next year's first
      {"2024-02-29", "2024-W09", "2024-02-26", "2024-03-03"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.date);
    std::string monday, sunday;
    EXPECT_EQ(IsoWeek(c.date, &monday, &sunday), c.week);
    EXPECT_EQ(monday, c.monday);
    EXPECT_EQ(sunday, c.sunday);
  }
  EXPECT_EQ(IsoWeek("2026-02-30"), "");
  EXPECT_EQ(IsoWeek("20261220"), "");
  EXPECT_EQ(AddDays("2026-12-20", -6), "2026-12-14");
  EXPECT_EQ(AddDays("2024-02-28", 1), "2024-02-29");
  EXPECT_EQ(AddDays("2026-13-01", 1), "");
}

TEST(AccuracyTest, ReportPerDayAndWeekWithTheTrend) {
  const Report r = ReportOf("2026-12-10", "2026-12-22",
                            {row("2026-12-12", 1, 98, 100),  // W50: 2 off of 100
                             row("2026-12-14", 1, 95, 100),  // W51: 5 + 3 off of 200
                             row("2026-12-14", 2, 103, 100), row("2026-12-22", 1, 100, 100)});
  ASSERT_EQ(r.days.size(), 3u);
  EXPECT_EQ(r.days[1].period, "2026-12-14");
  EXPECT_EQ(r.days[1].figures.missed, 5);
  EXPECT_EQ(r.days[1].figures.extra, 3);
  EXPECT_DOUBLE_EQ(*r.days[1].figures.error_pct, 4.0);
  ASSERT_EQ(r.weeks.size(), 3u);
  EXPECT_EQ(r.weeks[0].period, "2026-W50");
  EXPECT_EQ(r.weeks[1].from, "2026-12-14");
  EXPECT_EQ(r.weeks[1].to, "2026-12-20");
  EXPECT_EQ(r.weeks[0].change_pct_points, std::nullopt);
  EXPECT_DOUBLE_EQ(*r.weeks[1].change_pct_points, 2.0);
  EXPECT_DOUBLE_EQ(*r.weeks[2].change_pct_points, -4.0);
  EXPECT_DOUBLE_EQ(*r.trend_pct_points, -2.0);  // 0 % in W52 after 2 % in W50
  EXPECT_EQ(r.total.verified, 400);
  EXPECT_DOUBLE_EQ(*r.total.error_pct, 2.5);
  EXPECT_EQ(ReportOf("2026-12-10", "2026-12-22", {row("2026-12-12", 1, 98, 100)}).trend_pct_points,
            std::nullopt);
}

// The watch on a real database: no line while the error is within the
// threshold, one line when it passes it, one when it is back.
TEST(AccuracyTest, WatchPrintsTheAlertWhenTheSevenDayErrorPassesTheThreshold) {
  support::TempDir dir;
  const std::string path = dir.File("counter.db");
  {
    auto db = batchstore::Database::Open(path, "CC1", "ayam");
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE((*db)->initDB().has_value());
    ASSERT_TRUE((*db)->initEvidence().has_value());
    ASSERT_TRUE((*db)->initVerdicts().has_value());
    for (const auto& [date, number, count] :
         {std::tuple{"2026-12-10", 1, 50}, std::tuple{"2026-12-19", 1, 100},
          std::tuple{"2026-12-20", 1, 100}}) {
      ASSERT_TRUE((*db)->insertBatch(date, number, count, "s", "e").has_value());
    }
  }
  auto writer = batchstore::VerdictWriter::Open(path, "CC1", "ayam");
  ASSERT_TRUE(writer.has_value());
  std::mutex mu;
  std::vector<std::string> lines;
  auto watch = Watch::Start(
      path, "CC1", "ayam", 1.0, [] { return std::string("2026-12-20"); },
      [&](const std::string& line) {
        std::lock_guard lock(mu);
        lines.push_back(line);
      });
  ASSERT_TRUE(watch.has_value()) << watch.error().message;
  EXPECT_TRUE((*watch)->Latest().read);
  EXPECT_FALSE((*watch)->Latest().alert);

  const auto at = common::Clock::now();
  // 2026-12-10 is outside the 7 days (12-14..12-20) but inside the 30.
  ASSERT_TRUE((*writer)->Record({"2026-12-10", 1, 80, "", ""}, at).has_value());
  ASSERT_TRUE((*writer)->Record({"2026-12-19", 1, 101, "", ""}, at).has_value());  // 1 of 101
  (*watch)->Refresh();
  State s = (*watch)->Latest();
  EXPECT_FALSE(s.alert);
  EXPECT_EQ(s.last7.verified_batches, 1);
  EXPECT_EQ(s.last30.verified_batches, 2);
  EXPECT_EQ(s.last30.missed, 31);
  ASSERT_TRUE((*writer)->Record({"2026-12-20", 1, 104, "", ""}, at).has_value());  // 5 of 205
  (*watch)->Refresh();
  s = (*watch)->Latest();
  EXPECT_TRUE(s.alert);
  ASSERT_TRUE((*writer)->Record({"2026-12-20", 1, 100, "", ""}, at).has_value());  // 1 of 201
  (*watch)->Refresh();
  (*watch)->Refresh();
  std::lock_guard lock(mu);
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "Accuracy: the last 7 days' counts are 2.44% off the verified counts (5 missed, 0 "
                "extra of 205 chickens in 2 verified batch(es)), above ACCURACY_ALERT_PCT=1",
                "Accuracy: the last 7 days' counts are 0.50% off the verified counts again, within "
                "ACCURACY_ALERT_PCT=1"}));
}

}  // namespace
}  // namespace accuracy
