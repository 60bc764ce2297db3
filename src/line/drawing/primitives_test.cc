/*
 * Checks the drawing primitives, the clamp and the clock text. The blending and label tests draw
 * on a small frame, build the expected picture separately and want no differing pixel, so a stray
 * pixel outside the drawn area fails just as a wrong colour inside it does. OverlayRect keeps
 * colour patches per thread, and these outlive a single test, so expected pictures are made
 * without calling it and must hold whatever was drawn earlier.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <regex>
#include <string>

#include "line/drawing/drawing.h"
#include "line/drawing/testing_util.h"
#include "shared/common/timefmt.h"
#include "support/testing.h"

namespace drawing {
namespace {

using testing::Compare;
using testing::Describe;
using testing::Frame;

// The expected bytes follow from weight 0.72. Blue over white is 18 * 0.72 + 255 * 0.28 = 84.36,
// stored as 84; green is 88.68, stored as 89. Over black, blue is 12.96 and must become 13, which
// truncation would miss.
TEST(OverlayRectTest, BlendsPanelColourRoundedToBytes) {
  // Differs from cPanel in the alpha byte only, so it compares unequal and gets a patch of its
  // own, yet it must blend to the same pixels.
  const Color panelNoAlpha{cPanel.R, cPanel.G, cPanel.B, 0};
  struct Case {
    const char* name;
    cv::Scalar background;
    Color colour;
    cv::Vec3b expected;  // B, G, R
  } cases[] = {
      {"panel over black", {0, 0, 0}, cPanel, {13, 17, 20}},
      {"panel over white", {255, 255, 255}, cPanel, {84, 89, 92}},
      {"alpha byte 0 over black", {0, 0, 0}, panelNoAlpha, {13, 17, 20}},
      {"alpha byte 0 over white", {255, 255, 255}, panelNoAlpha, {84, 89, 92}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat img = Frame(20, 10, c.background);
    const cv::Mat before = img.clone();
    OverlayRect(img, 2, 3, 12, 8, c.colour, 0.72);
    cv::Mat expected = before.clone();
    // The far corner (12, 8) is exclusive, so the area is 12 - 2 = 10 columns by 8 - 3 = 5 rows.
    expected(cv::Rect(2, 3, 10, 5)).setTo(cv::Scalar(c.expected[0], c.expected[1], c.expected[2]));
    const testing::ImageDiff d = Compare(img, expected);
    EXPECT_EQ(d.pixels, 0) << Describe(d);
  }
}

// Patches are kept between calls; a later call with another size or colour
// (more of them than are kept, and each one again) must blend its own.
TEST(OverlayRectTest, EverySizeAndColourBlendsItsOwnPatchOnRepeatedCalls) {
  // Five colours in two sizes make ten pairs for eight kept patches. By the end of the first pass
  // the earliest pairs have been replaced, so the second pass has to make them again.
  const Color colours[] = {cPanel, cGreen, cText, cBorder, Color{200, 10, 10, 0}};
  const cv::Size sizes[] = {{10, 5}, {7, 9}};
  for (int pass = 0; pass < 2; ++pass) {
    for (const Color& colour : colours) {
      // Sizes alternate within one colour, so a lookup that ignored the size would find a patch of
      // the wrong shape. The blend would then throw inside OverlayRect and leave the frame
      // unchanged, which the comparison catches.
      for (const cv::Size& size : sizes) {
        // The colour bytes are cast to int because a uint8_t would be streamed as a character.
        SCOPED_TRACE(::testing::Message()
                     << "pass " << pass << ", size " << size << ", colour " << int(colour.R) << ","
                     << int(colour.G) << "," << int(colour.B));
        cv::Mat img = Frame(20, 12, cv::Scalar(40, 90, 160));
        cv::Mat expected = img.clone();
        const cv::Mat patch(size, CV_8UC3, cv::Scalar(colour.B, colour.G, colour.R));
        // The view shares its pixels with expected, so blending into it changes the expected
        // picture in place.
        cv::Mat view = expected(cv::Rect(3, 2, size.width, size.height));
        cv::addWeighted(patch, 0.6, view, 0.4, 0.0, view);
        OverlayRect(img, 3, 2, 3 + size.width, 2 + size.height, colour, 0.6);
        const testing::ImageDiff d = Compare(img, expected);
        EXPECT_EQ(d.pixels, 0) << Describe(d);
      }
    }
  }
}

TEST(OverlayRectTest, ClipsToImageAndKeepsCornerOrder) {
  // 40 x 30 white image; the region that must change, or an empty one.
  struct Case {
    const char* name;
    int x1, y1, x2, y2;
    // A default cv::Rect has no area. It stands for rows where clipping leaves nothing: x corners
    // 45 and 60, for example, both clamp to 40 on this image.
    cv::Rect changed;
  } cases[] = {
      {"inside", 5, 6, 15, 20, {5, 6, 10, 14}},
      {"whole image", 0, 0, 40, 30, {0, 0, 40, 30}},
      {"past top left", -5, -8, 10, 7, {0, 0, 10, 7}},
      {"past bottom right", 30, 25, 100, 90, {30, 25, 10, 5}},
      {"around the image", -10, -10, 100, 100, {0, 0, 40, 30}},
      {"right of the image", 45, 5, 60, 10, {}},
      {"above the image", 5, -20, 10, -1, {}},
      {"zero width", 8, 5, 8, 20, {}},
      {"zero height", 5, 9, 20, 9, {}},
      {"x corners swapped", 20, 5, 10, 15, {}},
      {"y corners swapped", 5, 15, 20, 5, {}},
      {"both swapped", 20, 15, 10, 5, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat img = Frame(40, 30, cv::Scalar(255, 255, 255));
    OverlayRect(img, c.x1, c.y1, c.x2, c.y2, cPanel, 0.72);
    cv::Mat expected = Frame(40, 30, cv::Scalar(255, 255, 255));
    // On an empty rectangle setTo changes nothing, so those rows expect an untouched white image.
    // The colour is cPanel over white at 0.72, as in the blending test.
    expected(c.changed).setTo(cv::Scalar(84, 89, 92));
    const testing::ImageDiff d = Compare(img, expected);
    EXPECT_EQ(d.pixels, 0) << Describe(d);
  }
}

TEST(OverlayRectTest, ImagesItCannotBlendAreLeftAlone) {
  cv::Mat gray(10, 10, CV_8UC1, cv::Scalar(7));
  // A 3-channel patch cannot be blended into a 1-channel image: OpenCV throws, and OverlayRect
  // catches it before any pixel is written.
  EXPECT_NO_THROW(OverlayRect(gray, 0, 0, 5, 5, cPanel, 0.5));
  EXPECT_EQ(cv::countNonZero(gray != 7), 0);
  // This image takes another path: with 0 columns and 0 rows all corners clamp to 0, and the call
  // returns before blending.
  cv::Mat empty;
  EXPECT_NO_THROW(OverlayRect(empty, 0, 0, 5, 5, cPanel, 0.5));
  EXPECT_TRUE(empty.empty());
}

TEST(DrawPillTest, BoxSurroundsTextWithFixedPadding) {
  // "ID 12" measures 39 x 10 at scale 0.45, thickness 1, so the label at
  // (100, 50) is a box from (100, 36) to (151, 53) with the text's baseline
  // starting at (106, 50).
  const std::string text = "ID 12";
  int baseline = 0;
  // An assertion that stops the test, since the fixed coordinates hold only for this text size:
  // the top is 50 - 10 - 4 = 36 and the right edge 100 + 39 + 12 = 151.
  ASSERT_EQ(cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, 0.45, 1, &baseline), cv::Size(39, 10));

  cv::Mat img = Frame(200, 100);
  DrawPill(img, text, 100, 50, cAyamBox);

  // Colours spelled as OpenCV wants them (B, G, R): cAyamBox, cBorder, cText.
  cv::Mat expected = Frame(200, 100);
  // The order and line types must match DrawPill: fill, then outline over its edge, then text on
  // top, with anti-aliased boxes but LINE_8 text.
  cv::rectangle(expected, {100, 36}, {151, 53}, cv::Scalar(255, 165, 0), -1, cv::LINE_AA);
  cv::rectangle(expected, {100, 36}, {151, 53}, cv::Scalar(75, 85, 90), 1, cv::LINE_AA);
  cv::putText(expected, text, {106, 50}, cv::FONT_HERSHEY_SIMPLEX, 0.45, cv::Scalar(220, 220, 220),
              1, cv::LINE_8);
  const testing::ImageDiff d = Compare(img, expected);
  EXPECT_EQ(d.pixels, 0) << Describe(d);
}

// The upper limit is applied first and the lower one last, so lo wins when the range is reversed:
// for (5, 10, 0), min gives 0 and max then gives 10.
TEST(ClampITest, LimitsToRange) {
  struct Case {
    int v, lo, hi, expected;
  } cases[] = {
      {-5, 0, 100, 0}, {150, 0, 100, 100}, {42, 0, 100, 42},
      {0, 0, 100, 0},  {100, 0, 100, 100}, {5, 10, 0, 10},  // lo > hi gives lo
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "clampI(" << c.v << ", " << c.lo << ", " << c.hi << ")");
    EXPECT_EQ(clampI(c.v, c.lo, c.hi), c.expected);
  }
}

TEST(NowStrTest, LocalDateAndTimeOfNow) {
  support::ScopedTimeZone zone("Asia/Jakarta");
  const std::string before = common::FormatLocalDateTime(std::chrono::system_clock::now());
  const std::string now = NowStr();
  const std::string after = common::FormatLocalDateTime(std::chrono::system_clock::now());
  // regex_match must cover the whole string, so extra text before or after the time fails too.
  EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})"))) << now;
  // The second may turn over between the calls, so the text may equal either neighbour. Only a run
  // slow enough to see two turnovers could match neither.
  EXPECT_TRUE(now == before || now == after)
      << now << " not between " << before << " and " << after;
}

}  // namespace
}  // namespace drawing
