// The wall-clock stamp in the annotated recording, read back from the
// recorded file: with VIDEO_CLOCK=true every decoded frame of a segment
// carries the stamp of its own moment. The moments the database names are
// the anchors: a segment's started_at is the moment its first frame was
// handed to the recorder, a crossing's crossed_at the moment its frame was
// counted, both read from the same clock in the same pass that draws the
// stamp. Each anchored frame must match the stamp of its moment clearly
// better than the stamps a second before and after, and the stamps of all
// frames must run forward. With VIDEO_CLOCK=false the corner is the footer
// band over the belt, as the overlay draws it without a stamp.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "e2e/service.h"
#include "line/drawing/clock_stamp.h"
#include "line/drawing/status_display.h"
#include "shared/common/timefmt.h"

namespace e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using support::TempDir;

constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr auto kTenth = milliseconds(100);

common::TimePoint parsed(const std::string& rfc3339) {
  auto t = common::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? *t : common::TimePoint{};
}

// Every frame of an MP4 file as decoded, in order (ffmpeg, no frame
// dropped or repeated).
std::vector<cv::Mat> decodeFrames(const std::string& video, const std::string& dir) {
  std::filesystem::create_directories(dir);
  int status = -1;
  const std::string said = Shell("ffmpeg -hide_banner -loglevel error -nostdin -i '" + video +
                                     "' -fps_mode passthrough '" + dir + "/%05d.png' 2>&1",
                                 &status);
  EXPECT_EQ(status, 0) << video << ": " << said;
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  std::vector<cv::Mat> frames;
  for (const std::string& f : files) {
    frames.push_back(cv::imread(f, cv::IMREAD_COLOR));
  }
  return frames;
}

// The corner the stamp paints on a kWidth × kHeight frame: the pixels a
// stamp changes on a plain grey frame, with a margin for the encoder's
// blur, and more to the left, where the panel of a wider text reaches.
cv::Rect stampCorner() {
  const cv::Mat grey(kHeight, kWidth, CV_8UC3, cv::Scalar(128, 128, 128));
  cv::Mat stamped = grey.clone();
  drawing::DrawClockStamp(stamped, kWidth, kHeight, common::Clock::now());
  cv::Mat diff;
  cv::absdiff(stamped, grey, diff);
  cv::Mat mask;
  cv::cvtColor(diff, mask, cv::COLOR_BGR2GRAY);
  const cv::Rect painted = cv::boundingRect(mask);
  return (painted + cv::Size(20, 4) - cv::Point(18, 2)) & cv::Rect(0, 0, kWidth, kHeight);
}

const cv::Rect kCorner = stampCorner();

// The frame's corner with the stamp of t drawn over it (drawn on the
// bottom strip alone: the stamp's place is measured from the bottom).
cv::Mat redrawnCorner(const cv::Mat& frame, common::TimePoint t) {
  cv::Mat strip = frame.rowRange(kCorner.y, frame.rows).clone();
  drawing::DrawClockStamp(strip, frame.cols, strip.rows, t);
  return strip(cv::Rect(kCorner.x, 0, kCorner.width, kCorner.height)).clone();
}

// How far the frame's corner is from the stamp of moment t, over the
// pixels of mask (all of the corner when empty): the mean absolute change
// that drawing that stamp over the corner makes. A frame that shows t
// already is nearly unchanged by drawing it again; another text or no
// stamp at all changes it.
double stampDistance(const cv::Mat& frame, common::TimePoint t, const cv::Mat& mask = {}) {
  const cv::Mat redrawn = redrawnCorner(frame, t);
  cv::Mat diff;
  cv::absdiff(frame(kCorner), redrawn, diff);
  cv::cvtColor(diff, diff, cv::COLOR_BGR2GRAY);
  if (mask.empty()) {
    return cv::mean(diff)[0];
  }
  return cv::mean(diff, mask)[0];
}

// Where the stamps of a and b differ (on a plain panel), widened by a pixel
// for the encoder's blur: the pixels that tell the two moments apart.
cv::Mat pixelsBetween(common::TimePoint a, common::TimePoint b) {
  const cv::Mat grey(kHeight, kWidth, CV_8UC3, cv::Scalar(128, 128, 128));
  cv::Mat diff;
  cv::absdiff(redrawnCorner(grey, a), redrawnCorner(grey, b), diff);
  cv::Mat mask;
  cv::cvtColor(diff, mask, cv::COLOR_BGR2GRAY);
  cv::threshold(mask, mask, 0, 255, cv::THRESH_BINARY);
  cv::dilate(mask, mask, cv::Mat::ones(3, 3, CV_8U));
  return mask;
}

// The stamp of a moment read in the same pass as the frame's: t itself, or
// the tenth before or after it when the stamp was drawn just before or
// after t was read and a tenth began in between. Returns the one the frame
// fits best.
common::TimePoint anchoredStamp(const cv::Mat& frame, common::TimePoint t) {
  common::TimePoint best = t;
  for (const common::TimePoint near : {t - kTenth, t + kTenth}) {
    if (stampDistance(frame, near) < stampDistance(frame, best)) {
      best = near;
    }
  }
  return best;
}

struct Recorded {
  std::vector<cv::Mat> frames;
  common::TimePoint started;
  std::vector<std::pair<int64_t, common::TimePoint>> crossings;  // segment frame, moment
};

// Runs the service over a small generated scene with recording on and
// returns the first segment's frames and the moments the database names.
Recorded recordScene(const TempDir& dir, const std::string& videoClock, std::string* source) {
  *source = dir.File("conveyor.mp4");
  Generate(*source,
           {"--scenario", "basic", "--size", std::to_string(kWidth) + "x" + std::to_string(kHeight),
            "--batches", "1", "--chickens", "3", "--lead", "0.5", "--tail", "0.5"});
  auto env = BaseEnv(dir.path().string(), *source);
  env["RECORD_VIDEO"] = "true";
  env["VIDEO_CLOCK"] = videoClock;
  Process counter({CounterBin()}, env, dir.path().string());
  EXPECT_EQ(counter.Wait(seconds(180)), 0) << counter.Stderr();
  Recorded out;
  const std::string db = dir.File("korvel_counter.db");
  const auto segments = Query(db, "SELECT file_name, started_at FROM segments ORDER BY id");
  EXPECT_FALSE(segments.empty()) << counter.Stdout();
  if (segments.empty()) {
    return out;
  }
  out.frames = decodeFrames(dir.File(segments[0][0]), dir.File("frames"));
  out.started = parsed(segments[0][1]);
  // Every crossing of the run was recorded, in this one segment.
  const std::string first = "'" + segments[0][0] + "'";
  EXPECT_EQ(Query(db, "SELECT count(*) FROM crossings WHERE segment_file IS NOT " + first +
                          " OR segment_frame IS NULL"),
            (std::vector<std::vector<std::string>>{{"0"}}));
  const std::string ofFirst =
      "SELECT segment_frame, crossed_at FROM crossings WHERE "
      "segment_file = " +
      first + " AND segment_frame IS NOT NULL ORDER BY id";
  for (const auto& c : Query(db, ofFirst)) {
    out.crossings.emplace_back(std::stoll(c[0]), parsed(c[1]));
  }
  return out;
}

// A frame named by the database shows the stamp of its moment: drawing
// that stamp again barely changes the corner, and on the pixels where the
// stamps of a second before and after, or of 0.3 s, differ from it, those
// would change it at least three times as much.
void expectStampOf(const cv::Mat& frame, common::TimePoint t) {
  const common::TimePoint own = anchoredStamp(frame, t);
  EXPECT_LT(stampDistance(frame, own), 4.0) << "no stamp of " << common::FormatRFC3339Millis(t);
  const milliseconds offsets[] = {-seconds(1), seconds(1), -milliseconds(300), milliseconds(300)};
  for (const milliseconds off : offsets) {
    const common::TimePoint other = t + off;
    SCOPED_TRACE("against the stamp of " + common::FormatRFC3339Millis(other));
    const cv::Mat telling = pixelsBetween(own, other);
    EXPECT_LT(stampDistance(frame, own, telling) * 3, stampDistance(frame, other, telling));
  }
}

TEST(VideoClockTest, EveryRecordedFrameNamesItsMoment) {
  support::ScopedTimeZone zone("Asia/Jakarta");  // the zone BaseEnv gives the service
  TempDir dir;
  std::string source;
  const Recorded rec = recordScene(dir, "true", &source);
  ASSERT_GT(rec.frames.size(), 10U);
  ASSERT_FALSE(rec.crossings.empty());

  {
    SCOPED_TRACE("the segment's first frame");
    expectStampOf(rec.frames[0], rec.started);
  }
  for (const auto& [index, moment] : rec.crossings) {
    SCOPED_TRACE("the frame of the crossing at " + common::FormatRFC3339Millis(moment));
    ASSERT_LT(index, static_cast<int64_t>(rec.frames.size()));
    expectStampOf(rec.frames[static_cast<size_t>(index)], moment);
  }

  // Every frame carries a stamp, read as the tenth whose stamp fits it best
  // within 5 s after the previous frame's; the stamps run forward and reach
  // the last crossing's moment.
  const common::TimePoint last = rec.crossings.back().second;
  const common::TimePoint from = rec.started - seconds(1);
  common::TimePoint previous = from;
  for (size_t i = 0; i < rec.frames.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    double best = std::numeric_limits<double>::infinity();
    common::TimePoint shown = from;
    for (auto t = previous; t <= previous + seconds(5); t += kTenth) {
      const double d = stampDistance(rec.frames[i], t);
      if (d < best) {
        best = d;
        shown = t;
      }
    }
    EXPECT_LT(best, 4.0) << "no stamp of a moment after " << common::FormatRFC3339Millis(previous);
    EXPECT_GE(shown, previous);
    previous = shown;
  }
  EXPECT_GE(previous + kTenth, last);
}

// Without the clock the corner is the footer band over the belt: the
// recorded corner matches the source frame with the footer drawn over it,
// and no stamp of the run's moments fits it.
TEST(VideoClockTest, WithoutTheClockTheCornerIsTheFooter) {
  support::ScopedTimeZone zone("Asia/Jakarta");
  TempDir dir;
  std::string source;
  const Recorded rec = recordScene(dir, "false", &source);
  ASSERT_GT(rec.frames.size(), 10U);
  const std::vector<cv::Mat> sourceFrames = decodeFrames(source, dir.File("source"));
  ASSERT_GE(sourceFrames.size(), rec.frames.size());
  for (size_t i = 0; i < rec.frames.size(); i += 7) {
    SCOPED_TRACE("frame " + std::to_string(i));
    cv::Mat footer = sourceFrames[i].clone();
    drawing::DrawFooter(footer, kWidth, kHeight, static_cast<int64_t>(i), "FILE-RKNN-BT");
    const double fromFooter = cv::norm(rec.frames[i](kCorner), footer(kCorner), cv::NORM_L1) /
                              static_cast<double>(kCorner.area() * 3);
    EXPECT_LT(fromFooter, 4.0);
    const double toStamp = stampDistance(rec.frames[i], rec.started);
    EXPECT_GT(toStamp, 4 * std::max(fromFooter, 1.0)) << "footer " << fromFooter;
  }
}

}  // namespace
}  // namespace e2e
