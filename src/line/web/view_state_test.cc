// The view guard's state as the page, the status API and the metrics show
// it: amber in the band with what changed while counting goes on, the
// figures of the latest check, nothing invented before a reference exists.
#include <gtest/gtest.h>

#include "line/web/api.h"
#include "line/web/line_screen.h"
#include "line/web/metrics.h"
#include "line/web/pages.h"

namespace web {
namespace {

status::Snapshot counting(const Now& now) {
  status::Snapshot s;
  s.source = status::SourceState::kConnected;
  s.framesProcessed = 100;
  s.fps = 15;
  s.lastFrameAt = now.wall;
  s.lastFrameSteady = now.steady;
  return s;
}

TEST(ViewStateTest, TheBandTheStatusAndTheMetricsAgreeOnTheView) {
  const Now now{common::Clock::now(), std::chrono::steady_clock::now()};
  struct Case {
    const char* state;
    std::vector<std::string> changes;
    const char* colour;
    bool figures;  // the latest check's figures are given
  } cases[] = {
      {"off", {}, "green", false},
      {"learning", {}, "green", false},
      {"ok", {}, "green", true},
      {"changed", {"shift 14 px", "covered 40 %"}, "amber", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    status::Snapshot s = counting(now);
    s.view.state = c.state;
    s.view.changes = c.changes;
    s.view.since = now.wall - std::chrono::seconds(5);
    s.view.count = 2;
    s.view.closedSeconds = 12.5;
    s.view.shiftPx = 14.5;
    s.view.coveredPct = 50;
    const HealthBand band = BandOf(s, now);
    EXPECT_EQ(band.colour, c.colour);
    const nlohmann::ordered_json j = StatusJSON(s, DayRow{}, 0, now);
    EXPECT_EQ(j["health"], "ok");  // counting goes on
    EXPECT_EQ(j["view"]["state"], c.state);
    EXPECT_EQ(j["view"]["view_changes"], 2);
    EXPECT_EQ(j["view"]["closed_seconds"], 12.5);
    EXPECT_EQ(j["view"]["changes"].size(), c.changes.size());
    EXPECT_EQ(j["view"]["shift_px"].is_null(), !c.figures);
    const std::string changed = std::string(c.state) == "changed" ? "1" : "0";
    MetricsInput in;
    in.snapshot = &s;
    in.now = now;
    const std::string text = MetricsText(in);
    EXPECT_NE(text.find("korvel_view_changed " + changed + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("korvel_view_changes_total 2\n"), std::string::npos);
    EXPECT_EQ(text.find("korvel_view_shift_pixels 14.5\n") != std::string::npos, c.figures) << text;
    if (c.figures) {
      EXPECT_NE(text.find("korvel_view_covered_ratio 0.5\n"), std::string::npos) << text;
    }
  }
}

TEST(ViewStateTest, TheBandSaysWhatChangedAndSinceWhen) {
  const Now now{common::Clock::now(), std::chrono::steady_clock::now()};
  status::Snapshot s = counting(now);
  s.view.state = "changed";
  s.view.changes = {"rotation 3.0 deg"};
  s.view.since = now.wall;
  EXPECT_EQ(BandOf(s, now).text,
            "counting, view changed since " + LocalClock(now.wall) + ": rotation 3.0 deg");
  // A camera out says so first: the view cannot be judged without frames.
  s.source = status::SourceState::kReconnecting;
  EXPECT_NE(BandOf(s, now).text.find("camera offline"), std::string::npos);
}

// The line screen with a changed view: its band is amber and says what
// changed, while the shift against the plan and the open batch's count stay
// as they are; a service that stops answering dims the figures as ever.
TEST(ViewStateTest, TheLineScreenShowsAChangedViewBesideTheShift) {
  const Now now{common::Clock::now(), std::chrono::steady_clock::now()};
  status::Snapshot s = counting(now);
  s.view.state = "changed";
  s.view.changes = {"covered 40 %"};
  s.view.since = now.wall;
  s.batchNumber = 4;
  s.batchCount = 321;
  s.batchStartTime = "2026-12-20T10:30:00+07:00";
  nlohmann::ordered_json status = StatusJSON(s, DayRow{}, 0, now);
  status["shift"] = {{"plan_per_hour", 600},
                     {"shifts", {"06:00-14:00"}},
                     {"current",
                      {{"name", "06:00-14:00"},
                       {"start", "2026-12-20T06:00:00+07:00"},
                       {"end", "2026-12-20T14:00:00+07:00"},
                       {"elapsed_seconds", 3600},
                       {"planned", 600},
                       {"actual", 560},
                       {"ahead", -40},
                       {"stood_seconds", 0}}}};
  const std::string page = DashboardPage(status, {}, 20, true);
  for (const std::string& part :
       {std::string("class=\"band amber\""),
        "counting, view changed since " + LocalClock(now.wall) + ": covered 40 %",
        std::string("id=\"batch-count\">321<"), std::string("behind by 40"),
        std::string("id=\"stale-mark\" hidden")}) {
    EXPECT_NE(page.find(part), std::string::npos) << part << "\nin " << page.substr(0, 1500);
  }
}

// A batch counted partly under a changed view is marked wherever it is
// listed, beside its outage, and its page says what that means.
TEST(ViewStateTest, BatchesCountedUnderAChangedViewAreMarked) {
  struct Case {
    const char* name;
    double outage;
    double view;
    const char* mark;  // "" for none
  } cases[] = {
      {"clean", 0, 0, ""},
      {"view", 0, 7.6, "view changed 8s"},
      {"both", 3, 7.6, "camera out 3s · view changed 8s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BatchRow b{"2024-03-10",
               1,
               "CC1",
               "ayam-potong",
               12,
               "2024-03-10T10:00:00+07:00",
               "2024-03-10T10:02:00+07:00",
               c.outage,
               std::nullopt,
               c.view};
    EXPECT_EQ(CameraMarks(c.outage, c.view), c.mark);
    // The day's table and the line screen's last batches alike.
    for (const std::string& html : {TodayFragment({b}, 0), LastBatchesList({b})}) {
      if (*c.mark != 0) {
        EXPECT_NE(html.find(c.mark), std::string::npos) << html;
      } else {
        EXPECT_EQ(html.find("view changed"), std::string::npos) << html;
      }
    }
    EXPECT_EQ(BatchesJSON({b})[0]["view_changed_seconds"], c.view);
  }
}

}  // namespace
}  // namespace web
