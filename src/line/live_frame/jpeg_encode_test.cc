#include "line/live_frame/jpeg_encode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

namespace outputs {
namespace {

cv::Mat noiseFrame(int seed, int width, int height) {
  cv::Mat frame(height, width, CV_8UC3);
  cv::RNG rng(seed);
  rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
  return frame;
}

// At every quality the service uses (the live frame file's 95, the web
// view's 80) the bytes are cv::imencode's with that quality.
TEST(JpegEncodeTest, BytesEqualOpenCVsAtEachQuality) {
  cv::Mat wide = noiseFrame(7, 700, 400);
  const struct {
    const char* name;
    cv::Mat frame;
  } frames[] = {
      {"noise", noiseFrame(2, 320, 240)},
      {"flat", cv::Mat(240, 320, CV_8UC3, cv::Scalar(30, 200, 90))},
      {"odd size", noiseFrame(3, 33, 17)},
      {"region with stride", wide(cv::Rect(13, 7, 301, 199))},
  };
  for (const int quality : {kOpenCVJpegQuality, 80}) {
    for (const auto& f : frames) {
      SCOPED_TRACE(std::string(f.name) + " at quality " + std::to_string(quality));
      std::vector<uchar> expected;
      ASSERT_TRUE(cv::imencode(".jpg", f.frame, expected, {cv::IMWRITE_JPEG_QUALITY, quality}));
      std::vector<uint8_t> encoded = {1, 2, 3};  // replaced, not appended to
      ASSERT_TRUE(EncodeJpegBGR(f.frame, encoded, quality));
      EXPECT_EQ(encoded, expected);
    }
  }
}

// What is not an 8-bit BGR image is refused.
TEST(JpegEncodeTest, RefusesOtherImages) {
  const struct {
    const char* name;
    cv::Mat frame;
  } cases[] = {
      {"empty", cv::Mat()},
      {"grey", cv::Mat(16, 16, CV_8UC1, cv::Scalar(9))},
      {"four channels", cv::Mat(16, 16, CV_8UC4, cv::Scalar(1, 2, 3, 4))},
      {"16 bits", cv::Mat(16, 16, CV_16UC3, cv::Scalar(1, 2, 3))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> encoded;
    EXPECT_FALSE(EncodeJpegBGR(c.frame, encoded));
  }
}

}  // namespace
}  // namespace outputs
