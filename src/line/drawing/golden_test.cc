// One fixed frame with every element of the overlay drawn, compared pixel
// for pixel with the committed image testdata/status_display.png, so that an
// unintended change of any element shows.
//
// After an intended change of the overlay, regenerate the image and review
// it before committing:
//   KORVEL_UPDATE_GOLDEN=1 ./build/bin/drawing_test --gtest_filter='GoldenTest.*'
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "line/drawing/drawing.h"
#include "line/drawing/testing_util.h"

namespace drawing {
namespace {

constexpr int kW = 960;
constexpr int kH = 540;

// A smooth background with a few solid blocks, so that every blend and
// every stray write changes pixels, while the PNG stays small.
cv::Mat Background() {
  cv::Mat img(kH, kW, CV_8UC3);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      img.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>(x * 255 / (kW - 1)),
                                          static_cast<uchar>(y * 255 / (kH - 1)), 96);
    }
  }
  cv::rectangle(img, {0, 0}, {kW / 3, 40}, cv::Scalar(255, 255, 255), -1);
  cv::rectangle(img, {kW / 3, 0}, {2 * kW / 3, 40}, cv::Scalar(0, 0, 0), -1);
  cv::rectangle(img, {kW - 200, kH - 20}, {kW - 1, kH - 1}, cv::Scalar(240, 240, 240), -1);
  return img;
}

// Track boxes the way the frame loop draws them: box, then its label 4
// pixels above the top-left corner.
void DrawTrack(cv::Mat& img, cv::Rect box, Color colour, int thickness, const std::string& label) {
  cv::rectangle(img, box.tl(), box.br(), ToScalar(colour), thickness, cv::LINE_AA);
  DrawPill(img, label, box.x, box.y - 4, colour);
}

cv::Mat Scene() {
  cv::Mat img = Background();
  DrawTrack(img, {120, 180, 140, 110}, cTalenanBox, 2, "TALENAN 5");
  DrawTrack(img, {330, 250, 90, 80}, cAyamBox, 2, "ID 17");
  DrawTrack(img, {580, 300, 85, 75}, cGreen, 3, "ID 18");
  DrawTrack(img, {900, 400, 100, 80}, cAyamBox, 2, "ID 21");  // cut at the right edge
  DrawCountingLine(img, kW / 2, kH, 7);
  DrawHeroCount(img, kW / 2, kH, 42, 9);
  DrawHUD(img, kW, 3, 42, 1234, 5400, 12.345, "CC1");
  DrawBatchBanner(img, kW, 3, 5);
  DrawFooter(img, kW, kH, 777, "FILE-RKNN-BT");
  const std::vector<Popup> popups = {
      {610, 330, 777, "+1"},           {360, 280, 767, "+1"},
      {170, 230, 773, "BATCH CLOSED"}, {600, 200, 757, "+1"},  // last frame: black
      {700, 200, 756, "+1"},                                   // gone
  };
  const std::vector<Popup> kept = DrawPopups(img, popups, 777);
  EXPECT_EQ(kept.size(), 4u);
  return img;
}

TEST(GoldenTest, StatusDisplayMatchesCommittedImage) {
  const std::filesystem::path golden =
      std::filesystem::path(DRAWING_TESTDATA_DIR) / "status_display.png";
  const cv::Mat actual = Scene();

  const char* update = std::getenv("KORVEL_UPDATE_GOLDEN");
  if (update != nullptr && *update != '\0') {
    ASSERT_TRUE(cv::imwrite(golden.string(), actual)) << "cannot write " << golden;
    GTEST_SKIP() << "wrote " << golden << "; review it and commit it";
  }

  const cv::Mat expected = cv::imread(golden.string(), cv::IMREAD_COLOR);
  ASSERT_FALSE(expected.empty()) << "cannot read " << golden
                                 << "; create it with KORVEL_UPDATE_GOLDEN=1";
  const testing::ImageDiff d = testing::Compare(actual, expected);
  if (d.pixels != 0) {
    const std::filesystem::path out =
        std::filesystem::temp_directory_path() / "drawing_status_display_actual.png";
    cv::imwrite(out.string(), actual);
    ADD_FAILURE() << "status display differs from " << golden << ": " << testing::Describe(d)
                  << "; this run's image is " << out;
  }
}

}  // namespace
}  // namespace drawing
