#include "line/drawing/clock_stamp.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "support/testing.h"

namespace drawing {
namespace {

common::TimePoint at(const char* rfc3339) {
  auto t = common::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? *t : common::TimePoint{};
}

TEST(ClockStamp, TextIsTheLocalMomentToATenth) {
  support::ScopedTimeZone zone("Asia/Jakarta");
  const struct {
    const char* at;
    const char* want;
  } cases[] = {
      {"2027-01-04T06:15:09.000+07:00", "2027-01-04 06:15:09.0"},
      {"2027-01-04T06:15:09.399+07:00", "2027-01-04 06:15:09.3"},
      {"2027-01-03T23:59:59.999Z", "2027-01-04 06:59:59.9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    EXPECT_EQ(ClockStampText(at(c.at)), c.want);
  }
}

// The stamp paints only its corner of the frame, and two moments paint
// differently (the text is there, not a blank panel).
TEST(ClockStamp, DrawnInTheBottomRightCornerOnly) {
  support::ScopedTimeZone zone("UTC");
  const int w = 1280, h = 720;
  cv::Mat first(h, w, CV_8UC3, cv::Scalar(90, 120, 150));
  cv::Mat second = first.clone();
  const cv::Mat before = first.clone();
  DrawClockStamp(first, w, h, at("2027-01-04T06:15:09Z"));
  DrawClockStamp(second, w, h, at("2027-01-04T07:28:43Z"));

  // Every changed pixel lies in the bottom-right corner.
  cv::Mat diff;
  cv::absdiff(first, before, diff);
  cv::Mat mask;
  cv::cvtColor(diff, mask, cv::COLOR_BGR2GRAY);
  const cv::Rect painted = cv::boundingRect(mask);
  EXPECT_GT(painted.area(), 0);
  EXPECT_GE(painted.x, w / 2);
  EXPECT_GE(painted.y, h - 40);
  EXPECT_LE(painted.br().x, w);
  EXPECT_LE(painted.br().y, h);
  EXPECT_GT(cv::norm(first, second, cv::NORM_L1), 0);
}

}  // namespace
}  // namespace drawing
