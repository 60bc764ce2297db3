// The web module's parts on their own: the checks of addresses, dates and
// ranges, escaping, the metrics text (checked by Prometheus' own promtool
// when it is installed) and the live view's hand-off. The database reads
// are the batch store's (batchstore/reader_test.cc).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <thread>

#include "line/web/api.h"
#include "line/web/batch_page.h"
#include "line/web/live_view.h"
#include "line/web/metrics.h"
#include "line/web/pages.h"
#include "shared/common/strfmt.h"
#include "shared/web_edges/address.h"
#include "shared/web_edges/exposition.h"
#include "shared/web_edges/query.h"
#include "shared/web_edges/text.h"
#include "support/testing.h"

namespace web {
namespace {

using common::Sprintf;
using support::TempDir;

TEST(ListenAddressTest, FormsAndErrors) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
  } cases[] = {
      {"127.0.0.1:8080", true, "127.0.0.1", 8080},
      {"0.0.0.0:80", true, "0.0.0.0", 80},
      {"[::1]:8080", true, "::1", 8080},
      {"localhost:65535", true, "localhost", 65535},
      {"127.0.0.1:0", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:80a", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {":8080", false, "", 0},
      {"8080", false, "", 0},
      {"::1:8080", false, "", 0},
      {"[]:8080", false, "", 0},
      {"[zz::1]:8080", false, "", 0},
      {"host name:80", false, "", 0},
      {"127.0.0.1:+80", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = ParseListenAddress(c.text);
    ASSERT_EQ(a.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(a->host, c.host);
      EXPECT_EQ(a->port, c.port);
      EXPECT_EQ(a->Text(), c.text);
    }
  }
}

TEST(QueryTest, Dates) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"2026-12-20", true},   {"2024-02-29", true},  {"2026-02-29", false}, {"2026-04-31", false},
      {"2026-13-01", false},  {"2026-00-10", false}, {"2026-1-01", false},  {"20261220", false},
      {"2026-12-20x", false}, {"", false},           {"1999-12-31", false}, {"2026-12-2'", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseDate(c.text).has_value(), c.ok);
  }
  EXPECT_EQ(AddDays("2026-12-20", 12), "2027-01-01");
  EXPECT_EQ(AddDays("2024-03-01", -1), "2024-02-29");
}

TEST(QueryTest, Ranges) {
  struct Case {
    const char* name;
    const char* from;
    const char* to;
    bool ok;
    const char* wantFrom;
    const char* wantTo;
  } cases[] = {
      {"default: the last 30 days", "", "", true, "2026-11-21", "2026-12-20"},
      {"one day from 'from'", "2026-12-01", "", true, "2026-12-01", "2026-12-01"},
      {"one day from 'to'", "", "2026-12-01", true, "2026-12-01", "2026-12-01"},
      {"366 days", "2024-01-01", "2024-12-31", true, "2024-01-01", "2024-12-31"},
      {"367 days", "2024-01-01", "2025-01-01", false, "", ""},
      {"reversed", "2026-12-02", "2026-12-01", false, "", ""},
      {"bad from", "2026-12-0", "2026-12-01", false, "", ""},
      {"bad to", "2026-12-01", "x", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseRange(c.from, c.to, "2026-12-20", 30);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->from, c.wantFrom);
      EXPECT_EQ(r->to, c.wantTo);
    } else {
      EXPECT_FALSE(r.error().message.empty());
    }
  }
}

TEST(TextTest, InvalidUTF8BecomesReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"ASCII", "Linie 3", "Linie 3"},
      {"two-byte letter",
       "K\xC3\xA4"
       "fig",
       "K\xC3\xA4"
       "fig"},
      {"three-byte sign", "\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"four-byte emoji", "\xF0\x9F\x90\x94", "\xF0\x9F\x90\x94"},
      {"Latin-1 letter",
       "K\xE4"
       "fig",
       "K" + r + "fig"},
      {"byte FF at the end", "ayam\xFF", "ayam" + r},
      {"stray continuation", "a\x80z", "a" + r + "z"},
      {"truncated at the end", "a\xE2\x82", "a" + r + r},
      {"overlong slash", "\xC0\xAF", r + r},
      {"overlong three-byte", "\xE0\x80\xAF", r + r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"past U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"NUL stays", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidUTF8(c.text), c.want);
  }
  const std::string json = JSONText(nlohmann::ordered_json{{"camera_name",
                                                            "K\xE4"
                                                            "fig"}});
  EXPECT_EQ(json, "{\"camera_name\":\"K" + r + "fig\"}\n");
}

TEST(QueryTest, ParametersAreStrict) {
  struct Case {
    const char* text;
    bool ok;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"", true, {}},
      {"date=2026-12-20", true, {{"date", "2026-12-20"}}},
      {"from=2026-12-01&to=2026-12-20", true, {{"from", "2026-12-01"}, {"to", "2026-12-20"}}},
      {"from=&to=2026-12-20", true, {{"from", ""}, {"to", "2026-12-20"}}},
      {"date=2026%2D12-20", true, {{"date", "2026-12-20"}}},
      {"date=a+b", true, {{"date", "a b"}}},
      {"date=2026-12-20&", true, {{"date", "2026-12-20"}}},
      {"date=garbage=1", false, {}},
      {"date", false, {}},
      {"=1", false, {}},
      {"date=1&&to=2", false, {}},
      {"date=1&date=2", false, {}},
      {"day=1", false, {}},
      {"date=%2", false, {}},
      {"date=%zz", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto params = ParseParameters(c.text, {"date", "from", "to"});
    ASSERT_EQ(params.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*params, c.want);
    } else {
      EXPECT_FALSE(params.error().message.empty());
    }
  }
}

TEST(RenderTest, SettingsTextIsEscapedEverywhere) {
  status::Snapshot s;
  s.cameraName = "<script>alert('x')</script>&\"";
  s.objectLabel = "<b>label</b>";
  s.countingDate = "2026-12-20";
  const Now now{common::Clock::now(), std::chrono::steady_clock::now()};
  BatchRow b{"2026-12-20",
             1,
             s.cameraName,
             s.objectLabel,
             7,
             "2026-12-20T10:00:00+07:00",
             "2026-12-20T10:05:00+07:00",
             0,
             std::nullopt};
  for (const std::string& page : {DashboardPage(s, DayRow{}, {b}, 0, now, 20),
                                  DaysPage(s.cameraName, {"2026-12-01", "2026-12-20"}, {}),
                                  DayPage(s.cameraName, "2026-12-20", {b}, 20)}) {
    EXPECT_EQ(page.find("<script>alert"), std::string::npos);
    EXPECT_EQ(page.find("<b>label"), std::string::npos);
  }
  EXPECT_NE(DashboardPage(s, DayRow{}, {b}, 0, now, 20).find("&lt;script&gt;alert(&#39;x&#39;)"),
            std::string::npos);
  // CSV quotes a field with a quote in it, and doubles the quote.
  EXPECT_NE(BatchesCSV({b}).find(",\"<script>alert('x')</script>&\"\"\","), std::string::npos);
}

// A verified batch shows its true count beside the counted one with the
// difference marked, in the day's table, the days' table and its own page
// (with the escaped history); an unverified one a dim "-".
TEST(RenderTest, VerifiedCountsStandBesideTheCountedOnes) {
  BatchRow verified{"2026-12-20", 1, "CC1", "ayam", 6, "s", "e", 0, 11};
  BatchRow exact{"2026-12-20", 2, "CC1", "ayam", 7, "s", "e", 0, 7};
  BatchRow unverified{"2026-12-20", 3, "CC1", "ayam", 8, "s", "e", 0, std::nullopt};
  const std::string day = DayPage("CC1", "2026-12-20", {verified, exact, unverified}, 20);
  EXPECT_NE(day.find("<td class=\"n verified\">11 <span class=\"bad difference\">(-5)</span>"),
            std::string::npos)
      << day;
  EXPECT_NE(day.find("<td class=\"n verified\">7 <span class=\"ok difference\">(0)</span>"),
            std::string::npos);
  EXPECT_NE(day.find("<td class=\"n dim verified\">-</td>"), std::string::npos);
  DayRow d{"2026-12-20", "CC1", "ayam", 21, 3, 0, 2, 13, 18};
  const std::string days = DaysPage("CC1", {"2026-12-01", "2026-12-20"}, {d});
  EXPECT_NE(days.find("<td class=\"n verified\">13 / 18 <span class=\"bad difference\">(-5)"),
            std::string::npos)
      << days;
  batchstore::BatchEvidence b;
  b.counting_date = "2026-12-20";
  b.batch_number = 1;
  b.count = 6;
  b.verdicts = {{2, 11, "<i>Budi</i>", "seen \"twice\" & <b>late</b>", "2026-12-20T03:00:00Z"},
                {1, 10, "Sari", "", "2026-12-20T02:00:00Z"}};
  const std::string page = BatchPage("CC1", b, {}, true);
  EXPECT_NE(page.find("id=\"true-count\">11</span>"), std::string::npos);
  EXPECT_NE(page.find("5 missed"), std::string::npos);
  EXPECT_NE(page.find("action=\"/batches/2026-12-20/1/verdicts\""), std::string::npos);
  EXPECT_NE(page.find("&lt;i&gt;Budi&lt;/i&gt;"), std::string::npos);
  EXPECT_NE(page.find("seen &quot;twice&quot; &amp; &lt;b&gt;late&lt;/b&gt;"), std::string::npos);
  EXPECT_EQ(page.find("<b>late"), std::string::npos);
  EXPECT_EQ(BatchPage("CC1", b, {}, false).find("verdict-form"), std::string::npos);
}

// The exposition parses with promtool when Prometheus' tools are installed
// (setup installs them); the families and samples are checked here either way.
// A batch that ran through an outage is marked wherever batches are shown:
// the day's table and chart, the days' table and chart, its own page and
// JSON; one without stays unmarked.
TEST(RenderTest, OutagesAreMarkedInEveryTableAndChart) {
  const std::vector<BatchRow> batches = {
      {"2026-12-20", 1, "CC1", "ayam-potong", 60, "2026-12-20T08:00:00+07:00",
       "2026-12-20T08:10:00+07:00", 0, std::nullopt},
      {"2026-12-20", 2, "CC1", "ayam-potong", 40, "2026-12-20T09:00:00+07:00",
       "2026-12-20T09:10:00+07:00", 12.4, std::nullopt},
  };
  const std::string day = DayPage("CC1", "2026-12-20", batches, 20);
  EXPECT_NE(day.find("<td class=\"bad outage\">camera out 12s</td>"), std::string::npos);
  EXPECT_NE(day.find("<td class=\"ok\">no outage</td>"), std::string::npos);
  EXPECT_NE(day.find("<a href=\"/batches/2026-12-20/2\">2</a>"), std::string::npos);
  // Both charts mark it; only the batch's bar is painted: its hour's bar
  // gathers other chickens too, and gets the mark and the tooltip alone.
  size_t painted = 0;
  for (size_t at = day.find("class=\"bar out\""); at != std::string::npos;
       at = day.find("class=\"bar out\"", at + 1)) {
    ++painted;
  }
  EXPECT_EQ(painted, 1u);
  const size_t hourChart = day.find("Chickens per hour");
  ASSERT_NE(hourChart, std::string::npos);
  const std::string hours = day.substr(hourChart);
  EXPECT_NE(hours.find("<title>09: 40, camera out 12s</title>"), std::string::npos) << hours;
  EXPECT_NE(hours.find("<text class=\"out\""), std::string::npos);
  EXPECT_NE(day.find("<title>#2: 40, camera out 12s</title>"), std::string::npos);
  EXPECT_NE(day.find("<title>#1: 60</title>"), std::string::npos);

  const std::string days = DaysPage("CC1", DateRange{"2026-12-20", "2026-12-21"},
                                    {{"2026-12-20", "CC1", "ayam-potong", 100, 2, 12.4},
                                     {"2026-12-21", "CC1", "ayam-potong", 80, 1, 0}});
  EXPECT_NE(days.find("camera out 12s"), std::string::npos);
  EXPECT_NE(days.find("class=\"bar out\""), std::string::npos);
  EXPECT_NE(days.find("<td class=\"ok\">no outage</td>"), std::string::npos);
  EXPECT_EQ(OutageMark(0), "");
  EXPECT_EQ(OutageMark(0.2), "camera out 1s");  // a short outage is never shown as none

  batchstore::BatchEvidence b;
  b.counting_date = "2026-12-20";
  b.batch_number = 2;
  b.count = 2;
  b.start_time = "2026-12-20T09:00:00+07:00";
  b.end_time = "2026-12-20T09:10:00+07:00";
  b.outage_seconds = 12.4;
  b.outages = {{"dropped", "2026-12-20T09:05:00.000+07:00", "2026-12-20T09:05:12.400+07:00",
                "frames", 12.4}};
  b.crossings = {{1, 17, "2026-12-20T09:00:01.250+07:00", 40, "live_20261220_090000.mp4", 40, 1.6},
                 {2, 18, "2026-12-20T09:01:00.000+07:00", 90, "live_20261220_083000.mp4", 9, 0.3},
                 {3, 19, "2026-12-20T09:02:00.000+07:00", std::nullopt, "", 0, 0}};
  const std::vector<CrossingVideo> videos = {CrossingVideo::kAvailable, CrossingVideo::kDeleted,
                                             CrossingVideo::kNotRecorded};
  const std::string page = BatchPage("CC1", b, videos);
  EXPECT_NE(page.find("id=\"outage-warning\""), std::string::npos);
  EXPECT_NE(page.find("camera out 12s"), std::string::npos);
  EXPECT_NE(page.find("data-src=\"/segments/live_20261220_090000.mp4\" data-t=\"1.601\""),
            std::string::npos);
  EXPECT_NE(page.find("<video id=\"player\""), std::string::npos);
  EXPECT_NE(page.find("video deleted by retention"), std::string::npos);
  EXPECT_NE(page.find("not recorded"), std::string::npos);
  EXPECT_NE(page.find("09:00:01.250"), std::string::npos);
  EXPECT_EQ(page.find("live_20261220_083000.mp4"), std::string::npos);  // no link to nothing
  const auto json = BatchEvidenceJSON(b, videos);
  EXPECT_EQ(json["outage_seconds"], 12.4);
  EXPECT_EQ(json["outages"][0]["reason"], "dropped");
  EXPECT_EQ(json["crossings"][0]["video"], "available");
  EXPECT_EQ(json["crossings"][0]["video_url"], "/segments/live_20261220_090000.mp4");
  EXPECT_EQ(json["crossings"][0]["clip_url"], "/api/v1/batches/2026-12-20/2/clip?crossing=17");
  EXPECT_EQ(json["crossings"][1]["video"], "deleted");
  EXPECT_FALSE(json["crossings"][1].contains("video_url"));
  EXPECT_EQ(json["crossings"][2]["video"], "not_recorded");
  EXPECT_TRUE(json["crossings"][2]["frame_number"].is_null());

  b.outage_seconds = 0;
  b.outages.clear();
  const std::string clean = BatchPage("CC1", b, videos);
  EXPECT_EQ(clean.find("outage-warning"), std::string::npos);
  EXPECT_NE(clean.find(">no outage<"), std::string::npos);
}

// A duration reads on the page as the console's batch line gives it
// ("duration=%.0fs"): rounded to the nearest second, a half to even.
TEST(RenderTest, DurationsAreRoundedAsTheConsoleRoundsThem) {
  struct Case {
    double seconds;
    const char* text;
  };
  const Case cases[] = {
      {0, "0s"},     {0.4, "0s"},     {2.6, "3s"},    {2.5, "2s"},          {3.5, "4s"},
      {59.4, "59s"}, {59.6, "1m 0s"}, {125, "2m 5s"}, {3599.5, "1h 0m 0s"}, {3725.2, "1h 2m 5s"},
      {NAN, "-"},    {INFINITY, "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(DurationText(c.seconds), c.text);
  }
  // Under a minute the page's figure is the console's, for every quarter second.
  for (double s = 0; s < 59.5; s += 0.25) {
    SCOPED_TRACE(s);
    EXPECT_EQ(DurationText(s), common::Sprintf("%.0fs", s));
  }
}

// The batch's video is offered for download while a recorded moment of the
// batch is left, and not once retention has taken them all or nothing was
// recorded.
TEST(RenderTest, BatchVideoIsOfferedOnlyWhileItIsLeft) {
  batchstore::BatchEvidence b;
  b.counting_date = "2026-12-20";
  b.batch_number = 4;
  b.count = 2;
  b.start_time = "2026-12-20T09:00:00+07:00";
  b.end_time = "2026-12-20T09:10:00+07:00";
  b.crossings = {{1, 17, "2026-12-20T09:00:01.250+07:00", 40, "live_20261220_090000.mp4", 40, 1.6},
                 {2, 18, "2026-12-20T09:01:00.000+07:00", 90, "live_20261220_090100.mp4", 9, 0.3}};
  struct Case {
    const char* name;
    std::vector<CrossingVideo> videos;
    bool offered;
  };
  const Case cases[] = {
      {"both left", {CrossingVideo::kAvailable, CrossingVideo::kAvailable}, true},
      {"the second left", {CrossingVideo::kDeleted, CrossingVideo::kAvailable}, true},
      {"all deleted", {CrossingVideo::kDeleted, CrossingVideo::kDeleted}, false},
      {"not recorded", {CrossingVideo::kNotRecorded, CrossingVideo::kNotRecorded}, false},
      {"deleted and not recorded", {CrossingVideo::kDeleted, CrossingVideo::kNotRecorded}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string page = BatchPage("CC1", b, c.videos);
    EXPECT_EQ(page.find("id=\"batch-clip\" href=\"/api/v1/batches/2026-12-20/4/clip\"") !=
                  std::string::npos,
              c.offered);
    EXPECT_EQ(page.find("Download the batch's video") != std::string::npos, c.offered);
    EXPECT_EQ(page.find("id=\"no-video\"") != std::string::npos, !c.offered);
    EXPECT_NE(page.find("<a href=\"/api/v1/batches/2026-12-20/4\">JSON</a>"), std::string::npos);
  }
}

// The health check, the status API and the metrics tell the same of the
// source: an open outage (a stall by the frame clock among them) fails the
// check at once, before the processed frame is 10 s old.
TEST(RenderTest, HealthStatusAndMetricsAgreeOnTheSourcesOutage) {
  const auto steadyNow = std::chrono::steady_clock::now();
  const Now now{common::Clock::now(), steadyNow};
  struct Case {
    const char* name;
    status::SourceState source;
    int64_t frames;
    double frameAgeSec;
    bool outageOpen;
    const char* reason;
    const char* health;  // "" for healthy
  } cases[] = {
      {"frames arrive", status::SourceState::kConnected, 10, 0.1, false, "", ""},
      {"stalled by the frame clock", status::SourceState::kConnected, 10, 2.3, true, "stalled",
       "stalled"},
      {"reopened, no frame yet", status::SourceState::kConnected, 10, 3, true, "dropped",
       "reconnecting"},
      {"processed frame too old", status::SourceState::kConnected, 10, 11, false, "", "stalled"},
      {"reconnecting", status::SourceState::kReconnecting, 10, 1, true, "dropped", "reconnecting"},
      {"opening", status::SourceState::kConnecting, 0, 0, true, "startup", "connecting"},
      {"ended", status::SourceState::kEnded, 10, 1, false, "", "ended"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    status::Snapshot s;
    s.source = c.source;
    s.framesProcessed = c.frames;
    s.lastFrameSteady = steadyNow - std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                        std::chrono::duration<double>(c.frameAgeSec));
    s.outage = {c.outageOpen, c.reason, now.wall - std::chrono::seconds(3), 2, 4.5};
    EXPECT_EQ(Unhealthy(s, now), c.health);
    const nlohmann::ordered_json j = StatusJSON(s, DayRow{}, 0, now);
    EXPECT_EQ(j["health"], *c.health != 0 ? c.health : "ok");
    EXPECT_EQ(j["outage"]["open"], c.outageOpen);
    EXPECT_EQ(j["outage"]["outages"], 2);
    MetricsInput in;
    in.snapshot = &s;
    in.now = now;
    const std::string text = MetricsText(in);
    EXPECT_NE(text.find(std::string("korvel_source_outage ") + (c.outageOpen ? "1" : "0") + "\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("korvel_source_outages_total 2\n"), std::string::npos);
    EXPECT_NE(text.find("korvel_source_outage_seconds_total 4.5\n"), std::string::npos);
  }
}

// Books that are not whole (a clock not set yet, a state file that cannot
// be written, batches waiting to be stored) fail the health check, turn the
// band amber while counting goes on, and show in the status API and the
// metrics; a camera problem still comes first.
TEST(RenderTest, BooksNotWholeShowEverywhere) {
  const auto steadyNow = std::chrono::steady_clock::now();
  const Now now{common::Clock::now(), steadyNow};
  struct Case {
    const char* name;
    bool clockSet;
    bool stateUnsaved;
    int64_t unstored;
    bool cameraOut;
    const char* health;
    const char* colour;
  } cases[] = {
      {"whole", true, false, 0, false, "ok", "green"},
      {"clock not set", false, false, 0, false, "waiting for the clock", "amber"},
      {"state file unwritable", true, true, 0, false, "cannot write the state file", "amber"},
      {"batches waiting", true, false, 2, false, "batches waiting to be stored", "amber"},
      {"camera out comes first", false, true, 1, true, "reconnecting", "amber"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    status::Snapshot s;
    s.source = c.cameraOut ? status::SourceState::kReconnecting : status::SourceState::kConnected;
    s.framesProcessed = 10;
    s.lastFrameSteady = steadyNow;
    s.lastFrameAt = now.wall;
    s.clockSet = c.clockSet;
    s.stateUnsaved = c.stateUnsaved;
    s.unstoredBatches = c.unstored;
    const nlohmann::ordered_json j = StatusJSON(s, DayRow{}, 0, now);
    EXPECT_EQ(j["health"], c.health);
    EXPECT_EQ(j["clock_set"], c.clockSet);
    EXPECT_EQ(j["books"]["state_unsaved"], c.stateUnsaved);
    EXPECT_EQ(j["books"]["unstored_batches"], c.unstored);
    EXPECT_EQ(j["health_band"]["colour"], c.colour);
    const HealthBand band = BandOf(s, now);
    if (!c.cameraOut && std::string(c.health) != "ok") {
      EXPECT_EQ(band.text, std::string("counting, ") + c.health);
      EXPECT_TRUE(band.liveNotice.empty());
    }
    MetricsInput in;
    in.snapshot = &s;
    in.now = now;
    const std::string text = MetricsText(in);
    EXPECT_NE(text.find(std::string("korvel_clock_set ") + (c.clockSet ? "1" : "0") + "\n"),
              std::string::npos);
    EXPECT_NE(text.find("korvel_unstored_batches " + std::to_string(c.unstored) + "\n"),
              std::string::npos);
  }
}

// When frames stop, the figures that described them go: the frame rate
// falls to 0 after status::kFrameStaleSeconds in the status API and the
// metrics, the band turns amber and, past kCameraOutRedSeconds, red, and
// /live.jpg has no picture to serve; after the source ended, its last
// picture stays.
TEST(RenderTest, StaleFiguresGoAndTheBandFollowsTheCamera) {
  const auto steadyNow = std::chrono::steady_clock::now();
  const Now now{common::Clock::now(), steadyNow};
  struct Case {
    const char* name;
    status::SourceState source;
    int64_t frames;
    double frameAgeSec;  // also the age of the live picture
    bool outageOpen;
    double outSec;  // since the outage began
    double fps;     // shown
    const char* colour;
    const char* livePicture;  // "" when it may be served
  } cases[] = {
      {"counting", status::SourceState::kConnected, 10, 0.1, false, 0, 15, "green", ""},
      {"just stalled", status::SourceState::kConnected, 10, 2.5, true, 2.5, 15, "amber", ""},
      {"frames stale, no outage yet", status::SourceState::kConnected, 10, 5, false, 0, 0, "amber",
       "no frame from the camera for 5 s (no viewer frames)"},
      {"stalled long", status::SourceState::kConnected, 10, 11, false, 0, 0, "amber",
       "no frame from the camera for 11 s (stalled)"},
      {"reconnecting", status::SourceState::kReconnecting, 10, 4, true, 4, 0, "amber",
       "no frame from the camera for 4 s (reconnecting)"},
      {"out past the threshold", status::SourceState::kReconnecting, 10, 45, true, 45, 0, "red",
       "no frame from the camera for 45 s (reconnecting)"},
      {"opening", status::SourceState::kConnecting, 0, 0, true, 3, 0, "amber", "no live frame yet"},
      {"ended a while ago", status::SourceState::kEnded, 10, 100, false, 0, 0, "grey", ""},
  };
  const auto ago = [&](double sec) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(sec));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    status::Snapshot s;
    s.source = c.source;
    s.framesProcessed = c.frames;
    s.fps = 15;
    s.lastFrameSteady = steadyNow - ago(c.frameAgeSec);
    s.lastFrameAt =
        now.wall - std::chrono::duration_cast<common::Clock::duration>(ago(c.frameAgeSec));
    s.startedAt = now.wall - std::chrono::hours(1);
    s.outage = {c.outageOpen, c.outageOpen ? "dropped" : "",
                now.wall - std::chrono::duration_cast<common::Clock::duration>(ago(c.outSec)), 1,
                0};
    const nlohmann::ordered_json j = StatusJSON(s, DayRow{}, 0, now);
    EXPECT_EQ(j["fps"], c.fps);
    EXPECT_EQ(j["health_band"]["colour"], c.colour);
    MetricsInput in;
    in.snapshot = &s;
    in.now = now;
    EXPECT_NE(MetricsText(in).find(c.fps > 0 ? "korvel_frames_per_second 15\n"
                                             : "korvel_frames_per_second 0\n"),
              std::string::npos);
    const HealthBand band = BandOf(s, now);
    const bool out = std::string(c.colour) == "amber" || std::string(c.colour) == "red";
    EXPECT_EQ(band.liveNotice.starts_with("camera offline since "), out) << band.liveNotice;
    EXPECT_EQ(band.text.find(band.liveNotice), 0u) << band.text;
    EXPECT_EQ(LivePictureProblem(s, c.frames > 0, s.lastFrameSteady, now), c.livePicture);
    // The page shows the same figures as the API.
    const std::string page = DashboardPage(s, DayRow{}, {}, 0, now, 20);
    EXPECT_NE(page.find(std::string("class=\"band ") + c.colour + "\""), std::string::npos);
    EXPECT_NE(page.find(Sprintf("<td id=\"fps\" class=\"\">%.1f</td>", c.fps)), std::string::npos);
  }
}

// The charts tell the truth at their edges: the per-hour chart runs over
// the counting day from its cutoff hour, the days' chart has a slot for
// every day of the range (empty without counts), the labels and values are
// thinned whatever the number of bars, an outage mark sits in its own row,
// and the day's table folds after the last 10 batches.
TEST(RenderTest, ChartsRunOverTheCountingDayAndEveryDayOfTheRange) {
  std::vector<BatchRow> batches;
  for (int i = 1; i <= 40; ++i) {
    const int hour = (20 + i / 2) % 24;
    batches.push_back({"2026-12-20", i, "CC1", "ayam-potong", 10 + i,
                       Sprintf("2026-12-20T%02d:00:00+07:00", hour),
                       Sprintf("2026-12-20T%02d:10:00+07:00", hour), i == 40 ? 3.0 : 0,
                       std::nullopt});
  }
  const std::string day = DayPage("CC1", "2026-12-20", batches, 20);
  // The per-hour chart's labels in order: 20, 21, ... 23, 00, ... 19.
  const size_t hourChart = day.find("Chickens per hour");
  ASSERT_NE(hourChart, std::string::npos);
  const std::string hours = day.substr(hourChart, day.find("</svg>", hourChart) - hourChart);
  const size_t first = hours.find("text-anchor=\"start\">");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(hours.substr(first + 20, 2), "20");
  EXPECT_EQ(hours.substr(hours.find("<title>") + 7, 3), "20:");
  EXPECT_LT(hours.find("<title>23:"), hours.find("<title>00:"));
  EXPECT_LT(hours.find("<title>00:"), hours.find("<title>19:"));
  // 40 batches: every value is in a tooltip; at most 16 are written on the chart.
  const size_t batchChart = day.find("Count per batch");
  const std::string perBatch = day.substr(batchChart, day.find("</svg>", batchChart) - batchChart);
  size_t values = 0;
  for (size_t at = perBatch.find("text-anchor=\"middle\">"); at != std::string::npos;
       at = perBatch.find("text-anchor=\"middle\">", at + 1)) {
    ++values;
  }
  EXPECT_GE(values, 10u);
  EXPECT_LE(values, 16u + 12u + 1u);  // values, labels, the outage mark
  EXPECT_NE(perBatch.find("<title>#40: 50, camera out 3s</title>"), std::string::npos);
  EXPECT_NE(perBatch.find("class=\"out\" x=\""), std::string::npos);
  EXPECT_NE(perBatch.find("y=\"176\" text-anchor=\"middle\">!</text>"), std::string::npos);
  // The table: the newest ten, then the older thirty folded away.
  EXPECT_NE(day.find("<summary>30 earlier batches</summary>"), std::string::npos);
  EXPECT_LT(day.find(">40</a>"), day.find("<summary>"));
  EXPECT_GT(day.find(">30</a>"), day.find("<summary>"));
  // Local times, never the stored RFC 3339 text.
  EXPECT_EQ(day.find("+07:00"), std::string::npos);
  EXPECT_NE(day.find("<td>21:00:00</td><td>21:10:00</td>"), std::string::npos);

  // Sixty days with counts on every third: sixty slots, forty of them empty.
  std::vector<DayRow> days;
  for (int i = 0; i < 60; i += 3) {
    const auto d = std::chrono::sys_days(std::chrono::year(2026) / 10 / 1) + std::chrono::days(i);
    const std::chrono::year_month_day ymd(d);
    days.push_back({Sprintf("%04d-%02u-%02u", static_cast<int>(ymd.year()),
                            static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day())),
                    "CC1", "ayam-potong", 100 + i, 2, 0});
  }
  const std::string range = DaysPage("CC1", DateRange{"2026-10-01", "2026-11-29"}, days);
  size_t empty = 0, bars = 0, labels = 0;
  for (size_t at = range.find("class=\"slot\""); at != std::string::npos;
       at = range.find("class=\"slot\"", at + 1)) {
    ++empty;
  }
  for (size_t at = range.find("class=\"bar\""); at != std::string::npos;
       at = range.find("class=\"bar\"", at + 1)) {
    ++bars;
  }
  for (size_t at = range.find("y=\"194\""); at != std::string::npos;
       at = range.find("y=\"194\"", at + 1)) {
    ++labels;
  }
  EXPECT_EQ(bars, 20u);
  EXPECT_EQ(empty, 40u);
  EXPECT_LE(labels, 12u);
  EXPECT_NE(range.find("<title>10-02: no count</title>"), std::string::npos);
  EXPECT_NE(range.find("text-anchor=\"start\">10-01<"), std::string::npos);
}

// The status API's fractions carry the decimals of their kind: a tenth for
// rates, milliseconds for seconds, whatever noise the double has.
TEST(RenderTest, StatusNumbersCarryTheirDecimalsWithoutFloatNoise) {
  struct Case {
    double value;
    std::string rate;     // as fps and source fps
    std::string seconds;  // as the closed outage seconds and the tracking window
  };
  const std::vector<Case> cases = {
      {29.900000000000002, "29.9", "29.9"}, {0.1 + 0.2, "0.3", "0.3"},
      {0.8210000000000001, "0.8", "0.821"}, {14.9349, "14.9", "14.935"},
      {1800.0004, "1800.0", "1800.0"},
  };
  const auto steadyNow = std::chrono::steady_clock::now();
  const Now now{common::Clock::now(), steadyNow};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    status::Snapshot s;
    s.source = status::SourceState::kConnected;
    s.framesProcessed = 10;
    s.fps = c.value;
    s.sourceFPS = c.value;
    s.outage.closedSeconds = c.value;
    s.tracking.windowSec = c.value;
    s.lastFrameSteady = steadyNow;
    const std::string text = StatusJSON(s, DayRow{}, 0, now).dump();
    EXPECT_NE(text.find("\"fps\":" + c.rate + "}"), std::string::npos) << text;  // the source's
    EXPECT_NE(text.find("\"fps\":" + c.rate + ","), std::string::npos) << text;  // the loop's
    EXPECT_NE(text.find("\"closed_seconds\":" + c.seconds + "}"), std::string::npos) << text;
    EXPECT_NE(text.find("\"window_seconds\":" + c.seconds + ","), std::string::npos) << text;
  }
}

TEST(RenderTest, MetricsTextIsValidPrometheusText) {
  status::Snapshot s;
  s.version = "0.1.0";
  s.cameraName = "cam \"1\"\\";
  s.framesProcessed = 42;
  s.ayamDetections = 5;
  s.frameSeconds.Observe(0.004);
  s.frameSeconds.Observe(0.3);
  s.tracking.endedNearLineTotal = 7;
  s.tracking.warnings = 1;
  MetricsInput in;
  in.snapshot = &s;
  in.store.stored[0] = 3;
  in.store.discarded[1] = 2;
  in.now = Now{common::Clock::now(), std::chrono::steady_clock::now()};
  // The outbox gauge appears only while MQTT is on.
  EXPECT_EQ(MetricsText(in).find("korvel_mqtt_outbox_events"), std::string::npos);
  in.mqttOutboxLength = 4;
  // The accuracy gauges: a 7-day window without verified chickens (NaN)
  // beside a 30-day one with 5 missed and 1 extra of 200.
  accuracy::State a;
  a.read = true;
  a.last7.error_pct = std::nullopt;
  a.last30 = accuracy::Figures{3, 196, 200, 5, 1, 3.0, 2.5};
  a.alert = true;
  in.accuracy = a;
  const std::string text = MetricsText(in);
  for (const char* line : {
           "korvel_frames_processed_total 42\n",
           "korvel_detections_total{class=\"ayam\"} 5\n",
           "korvel_batches_stored_total{closed_by=\"talenan\"} 3\n",
           "korvel_batches_discarded_total{closed_by=\"timeout\"} 2\n",
           "korvel_frame_processing_seconds_bucket{le=\"0.005\"} 1\n",
           "korvel_frame_processing_seconds_bucket{le=\"0.25\"} 1\n",
           "korvel_frame_processing_seconds_bucket{le=\"+Inf\"} 2\n",
           "korvel_frame_processing_seconds_count 2\n",
           "korvel_source_up 0\n",
           "korvel_tracks_ended_near_line_total 7\n",
           "korvel_tracking_check_warnings_total 1\n",
           "korvel_mqtt_outbox_events 4\n",
           "korvel_accuracy_error_ratio{window=\"7d\"} NaN\n",
           "korvel_accuracy_error_ratio{window=\"30d\"} 0.029999999999999999\n",
           "korvel_accuracy_missed_chickens{window=\"30d\"} 5\n",
           "korvel_accuracy_verified_batches{window=\"7d\"} 0\n",
           "korvel_accuracy_alert 1\n",
           "camera_name=\"cam \\\"1\\\"\\\\\"",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool is not installed";
  }
  TempDir dir;
  std::ofstream(dir.File("metrics.txt")) << text;
  const std::string cmd =
      "promtool check metrics < " + dir.File("metrics.txt") + " > " + dir.File("out.txt") + " 2>&1";
  const int rc = std::system(cmd.c_str());
  std::ifstream out(dir.File("out.txt"));
  std::string report((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rc, 0) << report << "\n" << text;
}

// A family with a sample per label value, as the counter's and the plant's
// metrics write theirs: the values escaped, in the order given, and a
// family without values still announced by its HELP and TYPE lines.
TEST(ExpositionTest, FamilyWithASamplePerLabelValue) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, double>> samples;
    const char* text;
  } cases[] = {
      {"no values", {}, "# HELP m Help.\n# TYPE m gauge\n"},
      {"values in the order given",
       {{"b", 3}, {"a", 0}},
       "# HELP m Help.\n# TYPE m gauge\n"
       "m{camera=\"b\"} 3\nm{camera=\"a\"} 0\n"},
      {"quote, backslash and line end escaped",
       {{"say \"hi\"\\\nnow", 1}},
       "# HELP m Help.\n# TYPE m gauge\n"
       "m{camera=\"say \\\"hi\\\"\\\\\\nnow\"} 1\n"},
      {"numbers as the format spells them",
       {{"x", NAN}, {"y", INFINITY}, {"z", 0.25}},
       "# HELP m Help.\n# TYPE m gauge\n"
       "m{camera=\"x\"} NaN\nm{camera=\"y\"} +Inf\nm{camera=\"z\"} 0.25\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exposition e;
    e.byLabel(
        "m", "gauge", "Help.", "camera", c.samples, [](const auto& s) { return s.first; },
        [](const auto& s) { return s.second; });
    EXPECT_EQ(e.take(), c.text);
  }
}

// The real JPEG encoder behind the live view, the service's own at the
// view's quality: the same bytes as OpenCV's at quality 80 (the hand-off
// itself is in web_threads_test, with an encoder that ThreadSanitizer can
// follow).
TEST(LiveViewTest, EncodesJPEG) {
  LiveView view(1, 1);
  auto ticket = view.Join();
  cv::Mat frame(48, 64, CV_8UC3, cv::Scalar(0, 128, 255));
  cv::rectangle(frame, cv::Rect(5, 7, 20, 30), cv::Scalar(200, 10, 40), cv::FILLED);
  view.Offer(std::make_shared<cv::Mat>(frame));
  const LiveView::Jpeg jpeg = view.WaitNewer(0, std::chrono::seconds(10));
  ASSERT_NE(jpeg.bytes, nullptr);
  const cv::Mat back = cv::imdecode(*jpeg.bytes, cv::IMREAD_COLOR);
  EXPECT_EQ(back.cols, 64);
  EXPECT_EQ(back.rows, 48);
  std::vector<unsigned char> opencv;
  ASSERT_TRUE(cv::imencode(".jpg", frame, opencv, {cv::IMWRITE_JPEG_QUALITY, 80}));
  EXPECT_EQ(*jpeg.bytes, opencv);
}

// The line screen's states, from what the status API says: an open batch
// shows its count; between batches and before the day's first batch the
// count panel says so (never a bare 0); the shift against the plan appears
// only with a plan, the accuracy alert only while it holds; the kiosk is the
// screen alone.
TEST(RenderTest, TheLineScreenSaysWhatTheLineIsDoing) {
  status::Snapshot s;
  s.cameraName = "CC1";
  s.countingDate = "2026-12-20";
  const Now now{common::Clock::now(), std::chrono::steady_clock::now()};
  const BatchRow stored{"2026-12-20",
                        3,
                        "CC1",
                        "ayam-potong",
                        120,
                        "2026-12-20T10:00:00+07:00",
                        "2026-12-20T10:05:00+07:00",
                        0,
                        std::nullopt};
  status::Snapshot open = s;
  open.batchNumber = 4;
  open.batchCount = 1234567;
  open.batchStartTime = "2026-12-20T10:30:00+07:00";
  nlohmann::ordered_json planned = StatusJSON(s, DayRow{}, 0, now);
  planned["shift"] = {{"plan_per_hour", 600},
                      {"shifts", {"06:00-14:00"}},
                      {"current",
                       {{"name", "06:00-14:00"},
                        {"start", "2026-12-20T06:00:00+07:00"},
                        {"end", "2026-12-20T14:00:00+07:00"},
                        {"elapsed_seconds", 3600},
                        {"planned", 600},
                        {"actual", 560},
                        {"ahead", -40},
                        {"stood_seconds", 606}}}};
  planned["accuracy"] = {{"alert", true}, {"error_pct_7d", 2.5}, {"text", "Accuracy: 2.50 %"}};
  DayRow oneBatch, twoBatches;
  oneBatch.total_count = 120;
  oneBatch.total_batches = 1;
  twoBatches.total_count = 240;
  twoBatches.total_batches = 2;
  const struct Case {
    const char* name;
    std::string page;
    std::vector<std::string> has, hasNot;
  } cases[] = {
      {"open batch",
       DashboardPage(open, DayRow{}, {stored}, 0, now, 20),
       {"id=\"batch-head\">Batch <span id=\"batch-number\">#4</span></div>",
        "id=\"batch-count\">1234567</div>", "data-last=\"#3: 120 at 10:05\""},
       {"Between batches", "class=\"screen kiosk\""}},
      {"between batches",
       DashboardPage(s, DayRow{}, {stored}, 0, now, 20),
       {"Between batches", "class=\"count fit idle\" id=\"batch-count\">no open batch",
        "last #3: 120 at 10:05"},
       {"id=\"batch-count\">0<"}},
      {"no batch yet",
       DashboardPage(s, DayRow{}, {}, 0, now, 20),
       {"No batch yet today", "waiting for the first chicken", "none yet today"},
       {"id=\"batch-count\">0<"}},
      {"no plan: no shift",
       DashboardPage(s, DayRow{}, {}, 0, now, 20),
       {"id=\"shift-fig\" hidden", "id=\"accuracy-alert\" hidden"},
       {"behind by"}},
      {"with a plan",
       DashboardPage(planned, {}, 20, false),
       {"id=\"shift-actual\">560 / 600</div>",
        "class=\"cap behind\" id=\"shift-ahead\">behind by 40", "line stood 10m 6s",
        "<div class=\"alert\" id=\"accuracy-alert\">Accuracy: 2.50 %</div>"},
       {"id=\"shift-fig\" hidden"}},
      {"kiosk", DashboardPage(planned, {}, 20, true), {"class=\"screen kiosk\""}, {}},
      {"one batch stored",
       DashboardPage(s, oneBatch, {stored}, 0, now, 20),
       {"<span id=\"total-batches\">1</span> <span id=\"total-batches-word\">batch</span>"},
       {"batches</span>"}},
      {"more batches stored",
       DashboardPage(s, twoBatches, {stored}, 0, now, 20),
       {"<span id=\"total-batches\">2</span> <span id=\"total-batches-word\">batches</span>"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The screen itself, without the details below it and the script.
    const size_t from = c.page.find("<div class=\"screen");
    ASSERT_NE(from, std::string::npos);
    const std::string screen = c.page.substr(from, c.page.find("<div class=\"more\">") - from);
    for (const std::string& part : c.has) {
      EXPECT_NE(screen.find(part), std::string::npos) << part << "\nin " << screen.substr(0, 900);
    }
    for (const std::string& part : c.hasNot) {
      EXPECT_EQ(screen.find(part), std::string::npos) << part;
    }
  }
}

// The charts read on their own: a y scale with the top value, an empty
// state, an outage's bar that keeps its value and label through the
// thinning, and a few bars whose labels sit under them, not at the edges.
TEST(RenderTest, ChartsHaveAScaleAnEmptyStateAndKeepTheOutagesLabel) {
  std::vector<BatchRow> many;
  for (int i = 1; i <= 40; ++i) {
    many.push_back({"2026-12-20", i, "CC1", "ayam-potong", 10 + i, "2026-12-20T10:00:00+07:00",
                    "2026-12-20T10:05:00+07:00", i == 39 ? 42.0 : 0, std::nullopt});
  }
  const std::string day = DayPage("CC1", "2026-12-20", many, 20);
  const std::string perBatch = day.substr(day.find("Count per batch"));
  EXPECT_NE(perBatch.find("<text class=\"scale\""), std::string::npos);
  EXPECT_NE(perBatch.find(">50</text>"), std::string::npos);   // the top of the scale
  EXPECT_NE(perBatch.find(">#39</text>"), std::string::npos);  // thinned away before
  EXPECT_NE(perBatch.find(">49</text>"), std::string::npos);   // #39's value

  const std::vector<BatchRow> three(many.begin(), many.begin() + 3);
  const std::string few = DayPage("CC1", "2026-12-20", three, 20);
  const std::string fewBatches = few.substr(few.find("Count per batch"));
  EXPECT_EQ(fewBatches.substr(0, fewBatches.find("</svg>")).find("text-anchor=\"start\""),
            std::string::npos);
  EXPECT_NE(DayPage("CC1", "2026-12-20", {}, 20).find("nothing counted"), std::string::npos);
}

// The batch page's warning counts the outages it lists: "1 outage",
// every other number "outages".
TEST(RenderTest, TheOutageWarningCountsItsOutages) {
  const struct {
    size_t outages;
    const char* says;
  } cases[] = {{1, "(1 outage, listed below)"},
               {2, "(2 outages, listed below)"},
               {1000, "(1000 outages, listed below)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    batchstore::BatchEvidence b;
    b.counting_date = "2027-01-04";
    b.batch_number = 1;
    b.start_time = "2027-01-04T08:00:00+07:00";
    b.end_time = "2027-01-04T08:30:00+07:00";
    b.outage_seconds = static_cast<double>(c.outages);
    b.outages.assign(c.outages, {"dropped", "2027-01-04T08:01:00.000+07:00",
                                 "2027-01-04T08:01:01.000+07:00", "frames", 1});
    const std::string page = BatchPage("CC1", b, {}, false);
    const size_t warning = page.find("id=\"outage-warning\"");
    ASSERT_NE(warning, std::string::npos);
    const std::string text = page.substr(warning, page.find("</div>", warning) - warning);
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    EXPECT_EQ(text.find("(s)"), std::string::npos) << text;
  }
}

// A batch that began before midnight: its times carry their dates, and the
// camera's outage shows where it fell among the counted chickens.
TEST(RenderTest, TheBatchPageDatesItsTimesAndPlacesItsOutages) {
  support::ScopedTimeZone zone("Asia/Jakarta");
  batchstore::BatchEvidence b;
  b.counting_date = "2027-01-04";
  b.batch_number = 1;
  b.count = 3;
  b.start_time = "2027-01-03T23:58:00+07:00";
  b.end_time = "2027-01-04T00:04:00+07:00";
  b.outage_seconds = 40;
  for (const auto& [track, at] : {std::pair{11, "2027-01-03T23:58:30.000+07:00"},
                                  std::pair{12, "2027-01-03T23:59:50.000+07:00"},
                                  std::pair{13, "2027-01-04T00:03:00.000+07:00"}}) {
    batchstore::CrossingRow c;
    c.track_id = track;
    c.crossed_at = at;
    b.crossings.push_back(c);
  }
  b.outages.push_back(
      {"dropped", "2027-01-04T00:01:00.000+07:00", "2027-01-04T00:01:40.000+07:00", "frames", 40});
  const std::string page = BatchPage("CC1", b, {}, false);
  EXPECT_NE(page.find("id=\"start\">2027-01-03 23:58:00<"), std::string::npos);
  EXPECT_NE(page.find("id=\"end\">2027-01-04 00:04:00<"), std::string::npos);
  const std::string list = page.substr(page.find("id=\"crossings\""));
  const size_t first = list.find("<td>2027-01-03 23:58:30.000</td>");
  const size_t second = list.find("<td>23:59:50.000</td>");  // the same date: not repeated
  const size_t gap = list.find("camera out 40.0 s of this batch (dropped)");
  const size_t third = list.find("<td>23:59:50.000</td>") == std::string::npos
                           ? std::string::npos
                           : list.find("00:03:00.000");
  ASSERT_NE(first, std::string::npos) << list;
  ASSERT_NE(second, std::string::npos) << list;
  ASSERT_NE(gap, std::string::npos) << list;
  ASSERT_NE(third, std::string::npos) << list;
  EXPECT_LT(first, second);
  EXPECT_LT(second, gap);
  EXPECT_LT(gap, third);
  EXPECT_NE(list.find("<td>2027-01-04 00:01:00.000</td>"), std::string::npos);  // a new date
}

}  // namespace
}  // namespace web
