// The web module's parts on their own: the checks of addresses, dates and
// ranges, escaping, the metrics text (checked by Prometheus' own promtool
// when it is installed) and the live view's hand-off. The database reads
// are the batch store's (batchstore/reader_test.cc).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <thread>

#include "common/strfmt.h"
#include "support/testing.h"
#include "web/address.h"
#include "web/api.h"
#include "web/batch_page.h"
#include "web/live_view.h"
#include "web/metrics.h"
#include "web/pages.h"
#include "web/query.h"

namespace web {
namespace {

using support::TempDir;

// ParseListenAddress takes host:port and keeps an IPv6 host without its brackets: "[::1]:8080"
// gives host "::1" and port 8080. Ports run from 1 to 65535. Without brackets "::1:8080" is
// refused, as its last colon could belong to the address or precede the port, and a sign or a
// trailing letter in the port is refused too.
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
    // An assertion rather than an expectation, so that a result with no value is not dereferenced
    // below; the first mismatch ends the whole test.
    ASSERT_EQ(a.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(a->host, c.host);
      EXPECT_EQ(a->port, c.port);
      // Text() has to give back the input exactly, which for IPv6 means putting the brackets back
      // around the host.
      EXPECT_EQ(a->Text(), c.text);
    }
  }
}

// ParseDate wants the exact shape YYYY-MM-DD with both zeros, and a day that exists: February 29
// passes in 2024, a leap year, and fails in 2026. 1999-12-31 is a real day, yet it is refused.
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
  // December 31 is 11 days after the 20th, so the twelfth day falls in the next year; the line
  // after it steps back over a leap day.
  EXPECT_EQ(AddDays("2026-12-20", 12), "2027-01-01");
  EXPECT_EQ(AddDays("2024-03-01", -1), "2024-02-29");
}

// Both ends of a range count. The default of 30 days ending on 2026-12-20 therefore starts on
// 2026-11-21: 10 days of November and 20 of December. All of 2024 is 366 days and is the longest
// range accepted; one more day is refused.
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
    // Today is passed in as fixed text, so the expected default range does not depend on the day
    // the test runs. An empty from or to means not given: with one of them missing the range is
    // the single day of the other.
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

// The camera name carries each character that matters in HTML text or attributes, and the label
// carries a tag of its own. The CSV at the end keeps the markup as it stands, since there only the
// quote needs care.
TEST(RenderTest, SettingsTextIsEscapedEverywhere) {
  status::Snapshot s;
  s.cameraName = "<script>alert('x')</script>&\"";
  s.objectLabel = "<b>label</b>";
  s.countingDate = "2026-12-20";
  // One instant on two clocks: the wall clock for times of day, the steady clock for ages that
  // must not jump when the system time is set.
  const Now now{common::Clock::now(), std::chrono::steady_clock::now()};
  BatchRow b{"2026-12-20",
             1,
             s.cameraName,
             s.objectLabel,
             7,
             "2026-12-20T10:00:00+07:00",
             "2026-12-20T10:05:00+07:00"};
  for (const std::string& page : {DashboardPage(s, DayRow{}, {b}, 0, now),
                                  DaysPage(s.cameraName, {"2026-12-01", "2026-12-20"}, {}),
                                  DayPage(s.cameraName, "2026-12-20", {b})}) {
    EXPECT_EQ(page.find("<script>alert"), std::string::npos);
    EXPECT_EQ(page.find("<b>label"), std::string::npos);
  }
  // Finding no raw tag would also pass if the page left the name out, so the escaped form has to
  // be present.
  EXPECT_NE(DashboardPage(s, DayRow{}, {b}, 0, now).find("&lt;script&gt;alert(&#39;x&#39;)"),
            std::string::npos);
  // CSV quotes a field with a quote in it, and doubles the quote.
  EXPECT_NE(BatchesCSV({b}).find(",\"<script>alert('x')</script>&\"\"\","), std::string::npos);
}

// The exposition parses with promtool when Prometheus' tools are installed
// (setup installs them); the families and samples are checked here either way.
// A batch that ran through an outage is marked wherever batches are shown:
// the day's table and chart, the days' table and chart, its own page and
// JSON; one without stays unmarked.
TEST(RenderTest, OutagesAreMarkedInEveryTableAndChart) {
  // The two batches lie in different hours, 08 and 09, so each hour's bar takes its mark from one
  // batch alone.
  const std::vector<BatchRow> batches = {
      {"2026-12-20", 1, "CC1", "ayam-potong", 60, "2026-12-20T08:00:00+07:00",
       "2026-12-20T08:10:00+07:00", 0},
      {"2026-12-20", 2, "CC1", "ayam-potong", 40, "2026-12-20T09:00:00+07:00",
       "2026-12-20T09:10:00+07:00", 12.4},
  };
  const std::string day = DayPage("CC1", "2026-12-20", batches);
  EXPECT_NE(day.find("<td class=\"bad outage\">camera out 12s</td>"), std::string::npos);
  EXPECT_NE(day.find("<td class=\"ok\">no outage</td>"), std::string::npos);
  EXPECT_NE(day.find("<a href=\"/batches/2026-12-20/2\">2</a>"), std::string::npos);
  // Both charts: the batch's bar and its hour's bar.
  size_t marked = 0;
  // Counts the marked bars, resuming one character past each hit. Exactly two are expected, so
  // marking batch 1 or the bar of hour 08 by mistake fails the test as surely as missing a mark.
  for (size_t at = day.find("class=\"bar out\""); at != std::string::npos;
       at = day.find("class=\"bar out\"", at + 1)) {
    ++marked;
  }
  EXPECT_EQ(marked, 2u);
  EXPECT_NE(day.find("<title>#2: 40, camera out 12s</title>"), std::string::npos);
  EXPECT_NE(day.find("<title>#1: 60</title>"), std::string::npos);

  // The first day holds the sums of the two batches above: 60 + 40 = 100 in 2 batches, with 12.4 s
  // of outage. The second day has none and must stay unmarked.
  const std::string days = DaysPage("CC1", DateRange{"2026-12-20", "2026-12-21"},
                                    {{"2026-12-20", "CC1", "ayam-potong", 100, 2, 12.4},
                                     {"2026-12-21", "CC1", "ayam-potong", 80, 1, 0}});
  EXPECT_NE(days.find("camera out 12s"), std::string::npos);
  EXPECT_NE(days.find("class=\"bar out\""), std::string::npos);
  EXPECT_NE(days.find("<td class=\"ok\">no outage</td>"), std::string::npos);
  EXPECT_EQ(OutageMark(0), "");
  // Rounded like other durations, 0.2 s would read "0s", so the mark shows at least one second.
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
  // One crossing for each state of its video. The third has no frame number and an empty file
  // name, and its frame number must come out as null in the JSON.
  b.crossings = {{1, 17, "2026-12-20T09:00:01.250+07:00", 40, "live_20261220_090000.mp4", 40, 1.6},
                 {2, 18, "2026-12-20T09:01:00.000+07:00", 90, "live_20261220_083000.mp4", 9, 0.3},
                 {3, 19, "2026-12-20T09:02:00.000+07:00", std::nullopt, "", 0, 0}};
  // Matched to the crossings by position: the first is available, the second deleted, the third
  // not recorded. The two lists must keep the same order and length.
  const std::vector<CrossingVideo> videos = {CrossingVideo::kAvailable, CrossingVideo::kDeleted,
                                             CrossingVideo::kNotRecorded};
  const std::string page = BatchPage("CC1", b, videos);
  EXPECT_NE(page.find("id=\"outage-warning\""), std::string::npos);
  EXPECT_NE(page.find("camera out 12s"), std::string::npos);
  // The player's start is 1.601 for a crossing stored at 1.6 s, one millisecond later.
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
  // The clip is addressed by the crossing's second value, 17, and not by its place in the batch,
  // 1.
  EXPECT_EQ(json["crossings"][0]["clip_url"], "/api/v1/batches/2026-12-20/2/clip?crossing=17");
  EXPECT_EQ(json["crossings"][1]["video"], "deleted");
  EXPECT_FALSE(json["crossings"][1].contains("video_url"));
  EXPECT_EQ(json["crossings"][2]["video"], "not_recorded");
  EXPECT_TRUE(json["crossings"][2]["frame_number"].is_null());

  // The same batch without its outage: the total and the list are cleared together, so that
  // neither can bring the warning back.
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
  // Rounding comes before the split into hours, minutes and seconds: 59.6 becomes 60 and reads "1m
  // 0s", never "60s", and 3599.5 ties to the even 3600, "1h 0m 0s". NaN and infinity have no
  // figure and give "-".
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
    // Quarters are exact in binary, so the halves are true ties: 2.5 gives "2s" and 3.5 gives
    // "4s". The loop stops at 59.25 because 59.5 rounds to 60, where the page changes to minutes
    // and the console's format does not.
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
  // One available crossing is enough for the offer, wherever it stands in the list; deleted and
  // not recorded count alike as nothing left.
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
    // Comparing the search result with the flag checks both directions, that the link is there
    // when it should be and absent when not. This address has no crossing parameter: it asks for
    // the whole batch's clip.
    EXPECT_EQ(page.find("id=\"batch-clip\" href=\"/api/v1/batches/2026-12-20/4/clip\"") !=
                  std::string::npos,
              c.offered);
    EXPECT_EQ(page.find("Download the batch's video") != std::string::npos, c.offered);
    // The notice is the exact opposite of the download link, so a page shows one of the two and
    // never both. The JSON link below stays in either case.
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
  // An open outage decides before the connection state does: "reopened, no frame yet" is connected
  // but still reports "reconnecting", because its outage was a drop. With no outage open, a frame
  // 11 s old is past the 10 s limit and counts as stalled.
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
    // The age is cast to the clock's own whole-number duration, since a time point with a
    // fractional duration does not convert to it implicitly.
    s.lastFrameSteady = steadyNow - std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                        std::chrono::duration<double>(c.frameAgeSec));
    // The count of 2 and the total of 4.5 s are the same in each case, open outage or not, so the
    // status and the metrics must report them regardless of the gauge.
    s.outage = {c.outageOpen, c.reason, now.wall - std::chrono::seconds(3), 2, 4.5};
    EXPECT_EQ(Unhealthy(s, now), c.health);
    const nlohmann::ordered_json j = StatusJSON(s, DayRow{}, 0, now);
    // Unhealthy gives an empty text for a healthy source, while the JSON spells that out as "ok".
    EXPECT_EQ(j["health"], *c.health != 0 ? c.health : "ok");
    EXPECT_EQ(j["outage"]["open"], c.outageOpen);
    EXPECT_EQ(j["outage"]["outages"], 2);
    MetricsInput in;
    in.snapshot = &s;
    in.now = now;
    const std::string text = MetricsText(in);
    // The gauge follows the outage and not the health: the source whose processed frame is too old
    // is unhealthy and still reads 0 here. The space after the name keeps the search off
    // korvel_source_outages_total, and the newline pins the whole value.
    EXPECT_NE(text.find(std::string("korvel_source_outage ") + (c.outageOpen ? "1" : "0") + "\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("korvel_source_outages_total 2\n"), std::string::npos);
    EXPECT_NE(text.find("korvel_source_outage_seconds_total 4.5\n"), std::string::npos);
  }
}

TEST(RenderTest, MetricsTextIsValidPrometheusText) {
  status::Snapshot s;
  s.version = "0.1.0";
  s.cameraName = "cam \"1\"\\";
  s.framesProcessed = 42;
  s.ayamDetections = 5;
  // Buckets are cumulative: 0.004 s counts in 0.005 and in each bucket above it, while 0.3 s is
  // beyond 0.25. So the 0.25 bucket still holds 1 and +Inf holds 2, the same as the count.
  s.frameSeconds.Observe(0.004);
  s.frameSeconds.Observe(0.3);
  s.tracking.endedNearLineTotal = 7;
  s.tracking.warnings = 1;
  MetricsInput in;
  in.snapshot = &s;
  // The index picks the closed_by label: 0 comes out as "talenan" and 1 as "timeout".
  in.store.stored[0] = 3;
  in.store.discarded[1] = 2;
  in.now = Now{common::Clock::now(), std::chrono::steady_clock::now()};
  // The outbox gauge appears only while MQTT is on.
  EXPECT_EQ(MetricsText(in).find("korvel_mqtt_outbox_events"), std::string::npos);
  in.mqttOutboxLength = 4;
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
           "camera_name=\"cam \\\"1\\\"\\\\\"",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  // The shell returns non-zero when it finds no such command. Skipping here, after the loop, keeps
  // the checks above in force on machines without the tool.
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool is not installed";
  }
  TempDir dir;
  // The stream is a temporary, closed and flushed at the end of this statement, so the file is
  // complete before promtool reads it.
  std::ofstream(dir.File("metrics.txt")) << text;
  // Both output streams go to one file, so that a failure can print what promtool said next to the
  // text it read.
  const std::string cmd =
      "promtool check metrics < " + dir.File("metrics.txt") + " > " + dir.File("out.txt") + " 2>&1";
  const int rc = std::system(cmd.c_str());
  std::ifstream out(dir.File("out.txt"));
  std::string report((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rc, 0) << report << "\n" << text;
}

// The real JPEG encoder behind the live view, the service's own at the
// view's quality: the same bytes as OpenCV's at quality 80 (the hand-off
// itself is in web_threads_test, with an encoder that ThreadSanitizer can
// follow).
TEST(LiveViewTest, EncodesJPEG) {
  LiveView view(1, 1);
  // Held in a variable so that it lives to the end of the test; an unused return value would be
  // destroyed before the frame is offered.
  auto ticket = view.Join();
  cv::Mat frame(48, 64, CV_8UC3, cv::Scalar(0, 128, 255));
  cv::rectangle(frame, cv::Rect(5, 7, 20, 30), cv::Scalar(200, 10, 40), cv::FILLED);
  // Copying a cv::Mat shares its pixels, so the frame must not be drawn on after this. It is only
  // read below, and both encoders see the same picture.
  view.Offer(std::make_shared<cv::Mat>(frame));
  // Waits for a picture newer than number 0, for at most 10 s, so a view that encodes nothing
  // fails the test instead of hanging it.
  const LiveView::Jpeg jpeg = view.WaitNewer(0, std::chrono::seconds(10));
  ASSERT_NE(jpeg.bytes, nullptr);
  const cv::Mat back = cv::imdecode(*jpeg.bytes, cv::IMREAD_COLOR);
  EXPECT_EQ(back.cols, 64);
  EXPECT_EQ(back.rows, 48);
  std::vector<unsigned char> opencv;
  // The quality has to be given, as OpenCV's default for JPEG is 95 and the bytes would then
  // differ.
  ASSERT_TRUE(cv::imencode(".jpg", frame, opencv, {cv::IMWRITE_JPEG_QUALITY, 80}));
  EXPECT_EQ(*jpeg.bytes, opencv);
}

}  // namespace
}  // namespace web
