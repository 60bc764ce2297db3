// The evidence behind the counts, on the running service with a live HTTP
// stream from a real local server: the camera away at start-up and dropped
// in the middle of a batch shows as outages of the right length, marked on
// the batch; every counted chicken has its crossing row; an outage left open
// by a killed service is closed at the next start. With recording on, every
// crossing points at a recorded frame that shows its chicken at the line;
// the web page plays it in headless Chromium, segments are served with byte
// ranges and only the service's own, and clips play and hold the crossing.
#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "e2e/service.h"
#include "support/http_client.h"

namespace e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using support::TempDir;
using SteadyTime = std::chrono::steady_clock::time_point;

double secondsBetween(SteadyTime from, SteadyTime to) {
  return std::chrono::duration<double>(to - from).count();
}

// Polls until `done` holds (true) or `timeout` passes (false); every 20 ms,
// so that the moment it returns is within that of the event.
// The track ids of the "Counted ayam (track N)" lines.
std::set<std::string> countedTracks(const std::string& out) {
  std::set<std::string> ids;
  const std::regex line(R"(Counted ayam \(track (\d+)\))");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator();
       ++it) {
    ids.insert((*it)[1].str());
  }
  return ids;
}

// ---- With recording and the web page ------------------------------------

using Reply = support::HttpReply;

// One GET on a fresh connection, read until the server closes it; a clip is
// cut while it is sent, so a read may wait up to 30 s.
Reply get(int port, const std::string& target, const std::string& extraHeaders = "") {
  return support::Fetch(port, {"GET", target, extraHeaders, ""}, seconds(30));
}

// The presentation times of a video's frames in the order they are shown,
// as ffprobe reads them (the file's start time included).
std::vector<double> frameTimes(const std::string& video) {
  std::istringstream lines(
      Shell("ffprobe -v error -select_streams v:0 -show_entries "
            "frame=pts_time -of default=nw=1:nk=1 '" +
            video + "'"));
  std::vector<double> times;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && (std::isdigit(static_cast<unsigned char>(line[0])) || line[0] == '-')) {
      times.push_back(std::stod(line));
    }
  }
  return times;
}

// The index of the frame that a browser's player shows at presentation time
// `t` (its currentTime): the last frame that starts at or before t; -1 when
// t is before the first frame.
int64_t frameShownAt(const std::vector<double>& times, double t) {
  constexpr double kSlack = 1e-6;  // the printed times are rounded to microseconds
  int64_t shown = -1;
  for (size_t i = 0; i < times.size() && times[i] <= t + kSlack; ++i) {
    shown = static_cast<int64_t>(i);
  }
  return shown;
}

// Frame `index` of a video (in the order shown), decoded by ffmpeg.
cv::Mat decodeFrame(const std::string& video, int64_t index, const std::string& png) {
  std::filesystem::remove(png);
  Shell("ffmpeg -hide_banner -loglevel error -y -i '" + video + "' -vf 'select=eq(n\\," +
        std::to_string(index) + ")' -fps_mode passthrough -frames:v 1 '" + png + "'");
  return cv::imread(png, cv::IMREAD_COLOR);
}

// The frame shown at presentation time `t` of a video, as a browser's player
// paused at currentTime t shows it; empty when there is none.
cv::Mat frameAt(const std::string& video, double t, const std::string& png) {
  const int64_t index = frameShownAt(frameTimes(video), t);
  return index < 0 ? cv::Mat() : decodeFrame(video, index, png);
}

// What the overlay draws for the chicken at the counting line: its label
// pill is filled green (cGreen) from the frame it is counted in, blue
// (cAyamBox) before. Pixels of either colour (a compression error apart) in
// the columns within a chicken's width of the line, between the top panel
// and the footer.
struct PillColours {
  int green = 0;
  int blue = 0;
  [[nodiscard]] bool counted() const { return green > 2 * blue && blue < 60; }
};
PillColours pillColoursAtLine(const cv::Mat& bgr, double lineX, double chickenW) {
  constexpr int kPanelRows = 60;        // the top panel, whose figures are green too
  constexpr int kFooterRows = 30;       // the footer
  constexpr int kTolerance = 45;        // per channel
  const cv::Vec3i green(100, 220, 80);  // cGreen as B, G, R
  const cv::Vec3i blue(255, 165, 0);    // cAyamBox as B, G, R
  const int from = std::max(0, static_cast<int>(lineX - chickenW));
  const int to = std::min(bgr.cols, static_cast<int>(lineX + chickenW));
  const auto near = [&](const cv::Vec3b& p, const cv::Vec3i& c) {
    return std::abs(p[0] - c[0]) < kTolerance && std::abs(p[1] - c[1]) < kTolerance &&
           std::abs(p[2] - c[2]) < kTolerance;
  };
  PillColours colours;
  for (int y = kPanelRows; y < bgr.rows - kFooterRows; ++y) {
    for (int x = from; x < to; ++x) {
      const cv::Vec3b& p = bgr.at<cv::Vec3b>(y, x);
      colours.green += near(p, green);
      colours.blue += near(p, blue);
    }
  }
  return colours;
}

// The chicken marker's pixels within half a chicken's width of the counting
// line: how much of one chicken's ellipse they cover, and their mean column.
// The generator's chickens are RGB 235,185,60; the count panel that the
// overlay draws over the line darkens them but keeps their hue, so the
// marker is found by hue and saturation in the belt's rows (the belt is
// grey, the boxes and texts over it green, blue or white).
struct Marker {
  double coverage = 0;  // of pi/4 * w * h
  double meanX = 0;
};
Marker chickenAtLine(const cv::Mat& bgr, double lineX, double w, double h) {
  const int from = std::max(0, static_cast<int>(lineX - w / 2));
  const int to = std::min(bgr.cols, static_cast<int>(lineX + w / 2));
  // The belt's rows: those of the whole chicken blobs away from the line
  // (the overlay's orange banner above the belt, whose letters and frame
  // are thin, is left out).
  cv::Mat exact, labels, stats, centroids;
  cv::inRange(bgr, cv::Scalar(0, 150, 200), cv::Scalar(120, 230, 255), exact);
  const int n = cv::connectedComponentsWithStats(exact, labels, stats, centroids);
  cv::Rect belt;
  for (int i = 1; i < n; ++i) {
    const cv::Rect blob(stats.at<int>(i, cv::CC_STAT_LEFT), stats.at<int>(i, cv::CC_STAT_TOP),
                        stats.at<int>(i, cv::CC_STAT_WIDTH), stats.at<int>(i, cv::CC_STAT_HEIGHT));
    const double area = stats.at<int>(i, cv::CC_STAT_AREA);
    // A whole chicken: an ellipse's share of its box, about a chicken's size.
    if (area >= M_PI / 8 * w * h && area >= 0.6 * blob.area() && blob.width <= 1.5 * w) {
      belt = belt.empty() ? blob : (belt | blob);
    }
  }
  if (belt.empty()) {
    return {};
  }
  cv::Mat hsv;
  cv::cvtColor(bgr(cv::Range(belt.y, belt.y + belt.height), cv::Range(from, to)), hsv,
               cv::COLOR_BGR2HSV);
  cv::Mat mask;
  cv::inRange(hsv, cv::Scalar(14, 110, 50), cv::Scalar(28, 255, 255), mask);
  const cv::Moments m = cv::moments(mask, true);
  Marker marker;
  marker.coverage = m.m00 / (M_PI / 4 * w * h);
  marker.meanX = m.m00 > 0 ? from + m.m10 / m.m00 : -1;
  return marker;
}

// Frames of a video, scaled to 80x45 grey, decoded by ffmpeg.
std::vector<cv::Mat> smallFrames(const std::string& video) {
  const std::string raw = Shell("ffmpeg -hide_banner -loglevel error -i '" + video +
                                "' -fps_mode passthrough -vf scale=80:45 -f rawvideo "
                                "-pix_fmt gray -");
  std::vector<cv::Mat> frames;
  constexpr size_t kBytes = 80 * 45;
  for (size_t at = 0; at + kBytes <= raw.size(); at += kBytes) {
    frames.push_back(cv::Mat(45, 80, CV_8UC1, const_cast<char*>(raw.data() + at)).clone());
  }
  return frames;
}

double meanDifference(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat diff;
  cv::absdiff(a, b, diff);
  return cv::mean(diff)[0];
}

// Checks every crossing row of the batch that started at batchStart: it
// has its segment, its offset is the presentation time of its frame in the
// file (the start time included), and the frame a browser shows there is
// the counted one: the chicken marker at the counting line with its pill
// turned green, while the frame shown one frame time earlier still has it
// blue (and a second earlier the chicken was not at the line yet). Returns
// the segment files the crossings point at.
std::set<std::string> checkCrossingFrames(const std::string& db, const TempDir& dir,
                                          const std::string& batchStart,
                                          const nlohmann::json& truth) {
  const double lineX = truth["line_x"].get<double>();
  const double chickenW = truth["chicken_box"][0].get<double>();
  const double chickenH = truth["chicken_box"][1].get<double>();
  std::set<std::string> files;
  std::map<std::string, std::vector<double>> timesOf;  // each segment's frame times
  const auto crossings = Query(db,
                               "SELECT track_id, segment_file, segment_frame, segment_offset "
                               "FROM crossings WHERE batch_start_time = '" +
                                   batchStart + "' ORDER BY id");
  for (const auto& c : crossings) {
    SCOPED_TRACE("track " + c[0]);
    EXPECT_NE(c[1], "NULL");
    if (c[1] == "NULL") {
      continue;
    }
    files.insert(c[1]);
    const auto fps = Query(db, "SELECT fps FROM segments WHERE file_name = '" + c[1] + "'");
    EXPECT_FALSE(fps.empty());
    if (fps.empty()) {
      continue;
    }
    const std::string video = dir.File(c[1]);
    if (!timesOf.contains(c[1])) {
      timesOf[c[1]] = frameTimes(video);
    }
    const std::vector<double>& times = timesOf[c[1]];
    const int64_t index = std::stoll(c[2]);
    const double offset = std::stod(c[3]);
    EXPECT_LT(index, static_cast<int64_t>(times.size()));
    if (index >= static_cast<int64_t>(times.size())) {
      continue;
    }
    EXPECT_NEAR(offset, times[index], 1e-3) << "frame " << index;
    EXPECT_EQ(frameShownAt(times, offset), index) << "offset " << offset;
    const cv::Mat frame = decodeFrame(video, frameShownAt(times, offset), dir.File("frame.png"));
    EXPECT_FALSE(frame.empty());
    if (frame.empty()) {
      continue;
    }
    const Marker chicken = chickenAtLine(frame, lineX, chickenW, chickenH);
    EXPECT_GT(chicken.coverage, 0.15);
    EXPECT_LE(std::abs(chicken.meanX - lineX), chickenW / 4) << "marker at x " << chicken.meanX;
    const PillColours shown = pillColoursAtLine(frame, lineX, chickenW);
    EXPECT_TRUE(shown.counted()) << "green " << shown.green << ", blue " << shown.blue;
    if (index > 0) {
      const PillColours before = pillColoursAtLine(
          decodeFrame(video, frameShownAt(times, offset - 1 / std::stod(fps[0][0])),
                      dir.File("previous.png")),
          lineX, chickenW);
      EXPECT_FALSE(before.counted()) << "green " << before.green << ", blue " << before.blue;
    }
    if (offset - times.front() >= 1.0) {
      // A second earlier the chicken was still on its way: the check tells.
      const Marker earlier = chickenAtLine(
          decodeFrame(video, frameShownAt(times, offset - 1.0), dir.File("before.png")), lineX,
          chickenW, chickenH);
      EXPECT_FALSE(earlier.coverage > 0.15 && std::abs(earlier.meanX - lineX) <= chickenW / 4)
          << "coverage " << earlier.coverage << " at x " << earlier.meanX;
    }
  }
  return files;
}

class EvidenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    truth_ = Generate(dir_.File("conveyor.mp4"),
                      {"--scenario", "basic", "--size", "640x360", "--batches", "1", "--chickens",
                       "12", "--no-final-board"});
    ASSERT_TRUE(truth_.contains("batches"));
  }

  std::unique_ptr<Process> startServer(int port) {
    auto server = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/python3", ServersDir() + "/http_ts_server.py", "--port",
                                 std::to_string(port), dir_.File("conveyor.mp4")},
        std::map<std::string, std::string>{}, dir_.path().string());
    EXPECT_TRUE(server->WaitForStdout("READY", seconds(60))) << server->Stderr();
    return server;
  }

  std::map<std::string, std::string> env(int port) {
    auto e = BaseEnv(dir_.path().string(), "http://127.0.0.1:" + std::to_string(port) + "/live.ts");
    e["WARMUP_FRAMES"] = "0";
    e["FLUSH_EVERY_N_FRAMES"] = "1";  // a console line per frame: the test sees frames return
    e["RECORD_VIDEO"] = "true";
    e["VIDEO_SEGMENT_SEC"] = "3";
    e["RECORD_MIN_FREE_MB"] = "0";
    return e;
  }

  std::string db() { return dir_.File("korvel_counter.db"); }

  TempDir dir_;
  nlohmann::json truth_;
};

TEST_F(EvidenceTest, OutagesAtStartAndInTheMiddleOfABatchAreMarkedOnIt) {
  const int port = FreePort();
  // 1. The camera is not there when the service starts.
  Process counter({CounterBin()}, env(port), dir_.path().string());
  ASSERT_TRUE(counter.WaitForStdout("Cannot open source, retry in 1s...", seconds(30)));
  std::this_thread::sleep_for(seconds(1));
  auto server = startServer(port);
  ASSERT_TRUE(counter.WaitForStdout("Counted ayam", seconds(60))) << counter.Stdout();
  ASSERT_TRUE(
      PollUntil([&] { return CountLines(counter.Stdout(), "Counted ayam") >= 2; }, seconds(30)));

  // 2. The stream drops in the middle of the batch for about 3 s.
  const int framesBefore = CountLines(counter.Stdout(), "] Frame ");
  const SteadyTime dropped = std::chrono::steady_clock::now();
  server->SignalGroup(SIGKILL);
  server->Wait(seconds(5));
  ASSERT_TRUE(counter.WaitForStdout("Stream dropped (attempt 1)", seconds(30)));
  std::this_thread::sleep_for(seconds(2));
  server = startServer(port);
  const SteadyTime serving = std::chrono::steady_clock::now();
  int framesAtRestart = CountLines(counter.Stdout(), "] Frame ");
  ASSERT_TRUE(PollUntil([&] { return CountLines(counter.Stdout(), "] Frame ") > framesAtRestart; },
                        seconds(30)));
  const SteadyTime back = std::chrono::steady_clock::now();
  // The source delivered nothing at least while the server was down, and its
  // frames were back by the time the test saw one (the reconnect's pause and
  // the server's start-up lie between the two).
  const double down = secondsBetween(dropped, serving);
  const double drop = secondsBetween(dropped, back);
  const auto withinTheDrop = [&](double outage) {
    constexpr double kSlack = 0.5;  // the reader's last frame before the kill, clock steps
    return outage >= down - kSlack && outage <= drop + kSlack;
  };
  EXPECT_GT(framesAtRestart, framesBefore);  // frames the reader had before the drop

  // 3. Counting goes on in the same batch; a shutdown stores it.
  const int countedBeforeEnd = CountLines(counter.Stdout(), "Counted ayam");
  ASSERT_TRUE(PollUntil(
      [&] { return CountLines(counter.Stdout(), "Counted ayam") >= countedBeforeEnd + 2; },
      seconds(60)))
      << counter.Stdout();
  counter.Signal(SIGTERM);
  ASSERT_EQ(counter.Wait(seconds(30)), 0) << counter.Stderr();
  const std::string out = counter.Stdout();
  ASSERT_NE(out.find("Batch #1 ended | count="), std::string::npos) << out;

  // The outages: one at start-up (closed by the first frame), the drop.
  const auto outages = Query(db(),
                             "SELECT reason, closed_by, "
                             "(julianday(end_time) - julianday(start_time)) * 86400 "
                             "FROM outages ORDER BY id");
  ASSERT_EQ(outages.size(), 2u) << out;
  EXPECT_EQ(outages[0][0], "startup");
  EXPECT_EQ(outages[0][1], "frames");
  EXPECT_GT(std::stod(outages[0][2]), 1.0);
  EXPECT_EQ(outages[1][0], "dropped");
  EXPECT_EQ(outages[1][1], "frames");
  EXPECT_TRUE(withinTheDrop(std::stod(outages[1][2])))
      << "server down " << down << " s, frames seen again after " << drop << " s, outage "
      << outages[1][2] << " s";
  std::printf("server down %.2f s, frames seen again after %.2f s; recorded outage: %s s\n", down,
              drop, outages[1][2].c_str());

  // The batch knows its outage: the drop, all of it inside the batch.
  const auto batch = Query(db(),
                           "SELECT b.count, o.outage_seconds, o.outages FROM batches b "
                           "JOIN batch_outages o ON o.batch_id = b.id");
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_TRUE(withinTheDrop(std::stod(batch[0][1])))
      << "server down " << down << " s, frames seen again after " << drop << " s, batch outage "
      << batch[0][1] << " s";
  EXPECT_EQ(batch[0][2], "1");

  // Every counted chicken has its row in the batch, with its frame.
  const std::set<std::string> counted = countedTracks(out);
  EXPECT_EQ(std::to_string(counted.size()), batch[0][0]);
  std::set<std::string> rows;
  for (const auto& row : Query(db(),
                               "SELECT c.track_id, c.frame_number FROM crossings c "
                               "JOIN batches b ON c.counting_date = b.counting_date "
                               "AND c.batch_number = b.batch_number "
                               "AND c.batch_start_time = b.start_time")) {
    rows.insert(row[0]);
    EXPECT_NE(row[1], "NULL");
  }
  EXPECT_EQ(rows, counted);
  // ... and its recorded frame shows it at the line, over several segments
  // and both sides of the drop.
  const auto start = Query(db(), "SELECT start_time FROM batches");
  EXPECT_GE(checkCrossingFrames(db(), dir_, start[0][0], truth_).size(), 2u);
  // The console's batch line is as it always was.
  EXPECT_TRUE(std::regex_search(
      out, std::regex(R"(Batch #1 ended \| count=\d+ \| duration=\d+s \| cps=[0-9.]+ \| )"
                      R"(closed_by=shutdown\n)")))
      << out;
}

TEST_F(EvidenceTest, AnOutageOfAKilledServiceEndsAtItsLastSightingOnTheNextStart) {
  const int port = FreePort();  // nothing listens there
  auto e = env(port);
  {
    Process counter({CounterBin()}, e, dir_.path().string());
    ASSERT_TRUE(counter.WaitForStdout("Cannot open source, retry in 1s...", seconds(30)));
    std::this_thread::sleep_for(milliseconds(3500));
    counter.Signal(SIGKILL);
    counter.Wait(seconds(10));
  }
  const auto open = Query(db(),
                          "SELECT reason, end_time, "
                          "(julianday(last_seen) - julianday(start_time)) * 86400 "
                          "FROM outages");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0][0], "startup");
  EXPECT_EQ(open[0][1], "NULL");
  EXPECT_GT(std::stod(open[0][2]), 1.5);  // seen going on, about once a second

  e["MAX_RECONNECT_ATTEMPTS"] = "1";
  Process next({CounterBin()}, e, dir_.path().string());
  EXPECT_EQ(next.Wait(seconds(30)), 2);
  EXPECT_NE(
      next.Stdout().find("Closed 1 outage(s) left open by the previous run at their last sighting"),
      std::string::npos)
      << next.Stdout();
  // The killed run's outage ends where it was last seen; the new run's own
  // outage ends when it stops.
  EXPECT_EQ(Query(db(), "SELECT reason, closed_by, end_time = last_seen FROM outages ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"startup", "restart", "1"},
                                                   {"startup", "shutdown", "1"}}));
}

class RecordedEvidenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    truth_ = Generate(dir_.File("conveyor.mp4"), {"--scenario", "basic", "--size", "640x360",
                                                  "--batches", "1", "--chickens", "6"});
    ASSERT_TRUE(truth_.contains("batches"));
    port_ = FreePort();
    auto env = BaseEnv(dir_.path().string(), dir_.File("conveyor.mp4"));
    env["RECORD_VIDEO"] = "true";
    env["RECORD_RAW"] = "true";
    env["VIDEO_SEGMENT_SEC"] = "2";
    env["RECORD_MIN_FREE_MB"] = "0";
    env["HTTP_LISTEN"] = "127.0.0.1:" + std::to_string(port_);
    env["HTTP_STAY_AFTER_END"] = "true";
    counter_ = std::make_unique<Process>(std::vector<std::string>{CounterBin()}, env,
                                         dir_.path().string());
  }
  void TearDown() override {
    if (counter_) {
      counter_->Signal(SIGTERM);
      counter_->Wait(seconds(30));
    }
  }

  std::string db() const { return dir_.File("korvel_counter.db"); }

  TempDir dir_;
  nlohmann::json truth_;
  int port_ = 0;
  std::unique_ptr<Process> counter_;
};

TEST_F(RecordedEvidenceTest, EveryCrossingOpensItsRecordedMomentOnThePage) {
  ASSERT_TRUE(counter_->WaitForStdout("Source ended; the web page stays up", seconds(120)))
      << counter_->Stdout() << counter_->Stderr();
  const auto batch = Query(db(), "SELECT counting_date, count, start_time FROM batches");
  ASSERT_EQ(batch.size(), 1u) << counter_->Stdout();
  const std::string date = batch[0][0];

  // 1. Every counted chicken has its row, and its segment and offset show
  //    a chicken at the counting line.
  const auto crossings = Query(db(),
                               "SELECT track_id, segment_file, segment_frame, segment_offset "
                               "FROM crossings WHERE batch_start_time = '" +
                                   batch[0][2] + "' ORDER BY id");
  ASSERT_EQ(std::to_string(crossings.size()), batch[0][1]);
  ASSERT_EQ(countedTracks(counter_->Stdout()).size(), crossings.size());
  checkCrossingFrames(db(), dir_, batch[0][2], truth_);

  // 2. The page lists every crossing with its moment; the API says the same.
  const Reply page = get(port_, "/batches/" + date + "/1");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(static_cast<size_t>(
                CountLines(std::regex_replace(page.body, std::regex("<button class=\"watch\""),
                                              "\n<button class=\"watch\""),
                           "<button class=\"watch\"")),
            crossings.size());
  EXPECT_NE(page.body.find(">no outage<"), std::string::npos);
  //    Each "watch" seeks to where a browser shows the crossing's own frame,
  //    the counted one (its pill green).
  const std::regex watch(R"re(data-src="/segments/([^"]+)" data-t="([0-9.]+)")re");
  size_t watched = 0;
  std::map<std::string, std::vector<double>> timesOf;  // each segment's frame times
  for (auto it = std::sregex_iterator(page.body.begin(), page.body.end(), watch);
       it != std::sregex_iterator() && watched < crossings.size(); ++it, ++watched) {
    const auto& c = crossings[watched];
    SCOPED_TRACE("watch of track " + c[0]);
    EXPECT_EQ((*it)[1].str(), c[1]);
    const std::string video = dir_.File((*it)[1].str());
    if (!timesOf.contains(c[1])) {
      timesOf[c[1]] = frameTimes(video);
    }
    const int64_t shown = frameShownAt(timesOf[c[1]], std::stod((*it)[2].str()));
    EXPECT_EQ(shown, std::stoll(c[2])) << "data-t " << (*it)[2].str();
    const PillColours pill =
        pillColoursAtLine(decodeFrame(video, shown, dir_.File("watch.png")),
                          truth_["line_x"].get<double>(), truth_["chicken_box"][0].get<double>());
    EXPECT_TRUE(pill.counted()) << "green " << pill.green << ", blue " << pill.blue;
  }
  EXPECT_EQ(watched, crossings.size());
  const auto json = nlohmann::json::parse(get(port_, "/api/v1/batches/" + date + "/1").body);
  ASSERT_EQ(json["crossings"].size(), crossings.size());
  EXPECT_EQ(json["crossings"][0]["video"], "available");

  // 3. A segment with byte ranges, as a browser's player asks for it.
  const std::string file = crossings[0][1];
  std::ifstream in(dir_.File(file), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const Reply whole = get(port_, "/segments/" + file);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, bytes);
  EXPECT_EQ(whole.Header("Accept-Ranges"), "bytes");
  EXPECT_EQ(whole.Header("Content-Type"), "video/mp4");
  const Reply part = get(port_, "/segments/" + file, "Range: bytes=100-1099\r\n");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, bytes.substr(100, 1000));
  EXPECT_EQ(part.Header("Content-Range"), "bytes 100-1099/" + std::to_string(bytes.size()));
  const Reply tail = get(port_, "/segments/" + file, "Range: bytes=-500\r\n");
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, bytes.substr(bytes.size() - 500));
  const Reply past = get(port_, "/segments/" + file,
                         "Range: bytes=" + std::to_string(bytes.size() + 10) + "-\r\n");
  EXPECT_EQ(past.status, 416);

  // 4. Nothing but the service's own segments: not the database, not a
  //    file named like a segment that the service did not make, not a way
  //    out of OUTPUT_DIR.
  std::ofstream(dir_.File("live_20000101_000000.mp4")) << "not the service's";
  std::filesystem::create_symlink(dir_.File("korvel_counter.db"),
                                  dir_.File("live_20000101_000001.mp4"));
  for (const char* target :
       {"/segments/korvel_counter.db", "/segments/live_20000101_000000.mp4",
        "/segments/live_20000101_000001.mp4", "/segments/..%2Fkorvel_counter.db",
        "/segments/%2e%2e/korvel_counter.db", "/segments/../korvel_counter.db",
        "/segments/conveyor.mp4", "/segments/", "/segments/live_20000101_000000.mp4%00.db"}) {
    SCOPED_TRACE(target);
    const Reply refused = get(port_, target);
    EXPECT_TRUE(refused.status == 404 || refused.status == 400) << refused.status;
    EXPECT_EQ(refused.body.find("SQLite"), std::string::npos);
  }

  // 5. A crossing's clip plays and holds the crossing's frame; the batch's
  //    clip plays and holds every segment's share.
  const std::string track = crossings.back()[0];
  const Reply clip = get(port_, "/api/v1/batches/" + date + "/1/clip?crossing=" + track);
  ASSERT_EQ(clip.status, 200) << clip.body;
  EXPECT_NE(clip.Header("Content-Disposition").find("batch_" + date + "_1_track_" + track + ".mp4"),
            std::string::npos);
  std::ofstream(dir_.File("clip.mp4"), std::ios::binary) << clip.body;
  const std::string probe = Shell(
      "ffprobe -v error -count_frames -select_streams v:0 "
      "-show_entries stream=codec_name,nb_read_frames -of csv=p=0 '" +
      dir_.File("clip.mp4") + "'");
  EXPECT_EQ(probe.rfind("h264,", 0), 0u) << probe;
  const cv::Mat crossingFrame = frameAt(dir_.File(crossings.back()[1]),
                                        std::stod(crossings.back()[3]), dir_.File("frame.png"));
  cv::Mat small;
  cv::resize(crossingFrame, small, cv::Size(80, 45), 0, 0, cv::INTER_AREA);
  cv::cvtColor(small, small, cv::COLOR_BGR2GRAY);
  double closest = 1e9;
  for (const cv::Mat& f : smallFrames(dir_.File("clip.mp4"))) {
    closest = std::min(closest, meanDifference(f, small));
  }
  EXPECT_LT(closest, 3.0) << "the crossing's frame is in its clip";
  const Reply batchClip = get(port_, "/api/v1/batches/" + date + "/1/clip");
  ASSERT_EQ(batchClip.status, 200) << batchClip.body;
  std::ofstream(dir_.File("batch.mp4"), std::ios::binary) << batchClip.body;
  const std::vector<cv::Mat> batchFrames = smallFrames(dir_.File("batch.mp4"));
  EXPECT_GT(batchFrames.size(), 2 * 15u);  // more than one 2 s segment
  double inBatch = 1e9;
  for (const cv::Mat& f : batchFrames) {
    inBatch = std::min(inBatch, meanDifference(f, small));
  }
  EXPECT_LT(inBatch, 3.0) << "the last crossing's frame is in the batch's clip";
  EXPECT_EQ(get(port_, "/api/v1/batches/" + date + "/1/clip?crossing=999999").status, 404);
  EXPECT_EQ(get(port_, "/api/v1/batches/" + date + "/7/clip").status, 404);

  // 5b. The raw footage (RECORD_RAW): every segment has its twin of the
  //     same name in raw/, holding the camera's frames without the overlay,
  //     served like the others, with the batch's clip of it linked.
  const auto segmentRows = Query(db(), "SELECT file_name FROM segments ORDER BY id");
  // (How many segments a file gives depends on how fast the machine reads
  // it: rotation follows the wall clock.)
  ASSERT_FALSE(segmentRows.empty());
  for (const auto& row : segmentRows) {
    EXPECT_TRUE(std::filesystem::is_regular_file(dir_.File("raw/" + row[0]))) << row[0];
  }
  const std::vector<cv::Mat> source = smallFrames(dir_.File("conveyor.mp4"));
  const std::vector<cv::Mat> rawFrames = smallFrames(dir_.File("raw/" + segmentRows[0][0]));
  const std::vector<cv::Mat> drawnFrames = smallFrames(dir_.File(segmentRows[0][0]));
  ASSERT_FALSE(source.empty() || rawFrames.empty() || drawnFrames.empty());
  EXPECT_LT(meanDifference(rawFrames[0], source[0]), 3.0) << "the raw footage is the camera's";
  EXPECT_GT(meanDifference(drawnFrames[0], source[0]), meanDifference(rawFrames[0], source[0]));
  const Reply rawSegment = get(port_, "/segments/raw/" + segmentRows[0][0]);
  EXPECT_EQ(rawSegment.status, 200);
  EXPECT_EQ(rawSegment.body.size(),
            std::filesystem::file_size(dir_.File("raw/" + segmentRows[0][0])));
  EXPECT_EQ(get(port_, "/segments/raw/korvel_counter.db").status, 404);
  EXPECT_NE(page.body.find("href=\"/api/v1/batches/" + date + "/1/clip?footage=raw\""),
            std::string::npos);
  const Reply rawClip = get(port_, "/api/v1/batches/" + date + "/1/clip?footage=raw");
  ASSERT_EQ(rawClip.status, 200) << rawClip.body;
  EXPECT_NE(rawClip.Header("Content-Disposition").find("batch_" + date + "_1_raw.mp4"),
            std::string::npos);
  std::ofstream(dir_.File("batch_raw.mp4"), std::ios::binary) << rawClip.body;
  EXPECT_GT(smallFrames(dir_.File("batch_raw.mp4")).size(), 2 * 15u);

  // 6. Headless Chromium plays the page's video and seeks to a crossing.
  const std::string shotDir = KORVEL_TEST_OUTPUT_DIR "/evidence";
  std::filesystem::create_directories(shotDir);
  Process browser({"/usr/bin/python3", KORVEL_SOURCE_DIR "/tests/browser/batch_video_check.py",
                   "http://127.0.0.1:" + std::to_string(port_) + "/batches/" + date + "/1",
                   "--shot", shotDir + "/batch_page.png"},
                  {}, dir_.path().string());
  EXPECT_EQ(browser.Wait(seconds(120)), 0) << browser.Stdout() << browser.Stderr();
  const std::string video = browser.Stdout();
  ASSERT_NE(video.find("VIDEO "), std::string::npos) << browser.Stderr();
  const auto state = nlohmann::json::parse(video.substr(video.find("VIDEO ") + 6));
  EXPECT_GE(state["ready_state"].get<int>(), 2) << state.dump();
  EXPECT_GT(state["duration"].get<double>(), 0) << state.dump();
  EXPECT_TRUE(state["error"].is_null()) << state.dump();
  EXPECT_EQ(state["video_width"], 640);
  std::printf("batch page screenshot: %s/batch_page.png\n", shotDir.c_str());

  // 7. Retention deletes a segment: its crossings say so, and it is gone.
  std::filesystem::remove(dir_.File(file));
  const std::string after = get(port_, "/batches/" + date + "/1").body;
  EXPECT_NE(after.find("video deleted by retention"), std::string::npos);
  EXPECT_EQ(after.find("/segments/" + file), std::string::npos);
  EXPECT_EQ(get(port_, "/segments/" + file).status, 410);
  const auto later = nlohmann::json::parse(get(port_, "/api/v1/batches/" + date + "/1").body);
  EXPECT_EQ(later["crossings"][0]["video"], "deleted");
  //    While a crossing's segment is left, the batch's video is offered;
  //    once every segment is gone, it is not (its download would find
  //    nothing). A later segment alone, with the batch's close, would still
  //    give a clip, so all of them go.
  std::set<std::string> segmentFiles;
  for (const auto& c : crossings) {
    segmentFiles.insert(c[1]);
  }
  EXPECT_EQ(after.find("id=\"batch-clip\"") != std::string::npos, segmentFiles.size() > 1);
  std::vector<std::filesystem::path> recorded;
  for (const auto& f : std::filesystem::directory_iterator(dir_.path())) {
    const std::string name = f.path().filename().string();
    if (name.starts_with("live_") && name.ends_with(".mp4")) {
      recorded.push_back(f.path());
    }
  }
  for (const auto& f : recorded) {
    std::filesystem::remove(f);
  }
  const std::string none = get(port_, "/batches/" + date + "/1").body;
  EXPECT_EQ(none.find("id=\"batch-clip\""), std::string::npos);
  EXPECT_EQ(none.find("Download the batch's video"), std::string::npos);
  EXPECT_NE(none.find("id=\"no-video\""), std::string::npos);
  EXPECT_EQ(get(port_, "/api/v1/batches/" + date + "/1/clip").status, 404);
}

}  // namespace
}  // namespace e2e
