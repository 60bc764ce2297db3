// The counting line of any slope on the overlay: the vertical line drawn
// through the line type is pixel for pixel the vertical line of old, and a
// slanted line is drawn along itself only.
#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/imgproc.hpp>

#include "line/drawing/drawing.h"
#include "line/drawing/testing_util.h"

namespace drawing {
namespace {

counting_line::CountingLine slanted(counting_line::Point start, counting_line::Point end) {
  counting_line::CountingLine line;
  line.slanted = true;
  line.start = start;
  line.end = end;
  return line;
}

TEST(SlantedCountingLineTest, VerticalLineIsDrawnAsBefore) {
  for (int pulse : {0, 7, 12}) {
    SCOPED_TRACE(pulse);
    cv::Mat old = testing::NoiseFrame(320, 240), typed = old.clone();
    DrawCountingLine(old, 160, 240, pulse);
    DrawHeroCount(old, 160, 240, 42, pulse);
    counting_line::CountingLine line;
    line.x = 160;
    DrawCountingLine(typed, line, 240, pulse);
    DrawHeroCount(typed, line, 240, 42, pulse);
    EXPECT_EQ(cv::norm(old, typed, cv::NORM_INF), 0);
  }
}

// Every changed pixel lies near the line (glow reach 14 px plus the caption
// and the count box around their anchor points), and the line's middle
// changed.
TEST(SlantedCountingLineTest, SlantedLineTouchesOnlyItsSurroundings) {
  cv::Mat img = testing::NoiseFrame(400, 300);
  const cv::Mat before = img.clone();
  const counting_line::CountingLine line = slanted({100, 0}, {300, 300});
  DrawCountingLine(img, line, 300, 12);
  cv::Mat diff;
  cv::absdiff(img, before, diff);
  int far = 0;
  for (int y = 0; y < img.rows; ++y) {
    for (int x = 0; x < img.cols; ++x) {
      if (diff.at<cv::Vec3b>(y, x) == cv::Vec3b(0, 0, 0)) continue;
      const double d =
          std::fabs(line.SignedDistance({static_cast<double>(x), static_cast<double>(y)}));
      const bool caption = y < 40 && x < 200;
      if (d > 17 && !caption) ++far;
    }
  }
  EXPECT_EQ(far, 0);
  EXPECT_NE(
      cv::norm(img(cv::Rect(195, 145, 10, 10)), before(cv::Rect(195, 145, 10, 10)), cv::NORM_INF),
      0);
}

TEST(SlantedCountingLineTest, LineOutsideTheFrameOrWithoutLengthDrawsNothing) {
  struct Case {
    const char* name;
    counting_line::CountingLine line;
  } cases[] = {
      {"beyond the right edge", slanted({1000, 0}, {1200, 300})},
      {"two equal points", slanted({50, 50}, {50, 50})},
      {"huge coordinates", slanted({-1e300, 0}, {-1e300, 1})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat img = cv::Mat::zeros(200, 320, CV_8UC3);
    DrawCountingLine(img, c.line, 200, 12);
    DrawHeroCount(img, c.line, 200, 7, 15);
    EXPECT_EQ(cv::countNonZero(img.reshape(1)), 0);
  }
}

}  // namespace
}  // namespace drawing
