/*
 * Draws the status overlay onto small in-memory frames and checks the resulting pixels. The
 * expected picture comes either from written-out pixel values or from plain OpenCV calls that
 * repeat the blend, border and text steps, and the two images are then compared with no tolerance.
 * Colours, sizes and positions are therefore spelled out here rather than taken from the module,
 * so that a change to its palette or layout shows up as a difference. The expected drawing has to
 * use the same font, scale, thickness, line type and step order as the real one. Tests share only
 * constants and stateless helpers, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "line/drawing/drawing.h"
#include "line/drawing/testing_util.h"

namespace drawing {
namespace {

using testing::Compare;
using testing::Describe;
using testing::Frame;

constexpr int kFont = cv::FONT_HERSHEY_SIMPLEX;

// Palette entries as OpenCV scalars, spelled out (B, G, R) so that a swapped
// channel order in the code under test shows.
const cv::Scalar kPanelBgr(18, 24, 28);
const cv::Scalar kAccentBgr(60, 200, 255);
const cv::Scalar kGreenBgr(100, 220, 80);
const cv::Scalar kTextBgr(220, 220, 220);
const cv::Scalar kMutedBgr(150, 150, 150);
const cv::Scalar kLineCoreBgr(255, 220, 180);

// Mat::at takes the row first, so x and y swap places here. The image must be CV_8UC3 and the
// point inside it.
cv::Vec3b Px(const cv::Mat& img, int x, int y) { return img.at<cv::Vec3b>(y, x); }

cv::Vec3b Bgr(const cv::Scalar& s) {
  return {static_cast<uchar>(s[0]), static_cast<uchar>(s[1]), static_cast<uchar>(s[2])};
}

// Both crops are views into the full images, so region must lie inside each of them. The box that
// Describe prints counts from the region's corner, which is why the message adds that corner.
void ExpectSameRegion(const cv::Mat& actual, const cv::Mat& expected, const cv::Rect& region) {
  const testing::ImageDiff d = Compare(actual(region), expected(region));
  EXPECT_EQ(d.pixels, 0) << Describe(d) << " (relative to " << region.x << ", " << region.y << ")";
}

TEST(CountingLineTest, DashesEvery30PixelsCutAtFrameEdge) {
  // Line at x 100 on a frame 100 pixels high: dashes over y 0-18, 30-48,
  // 60-78 and 90-100 (the last one cut at the edge). A 2-pixel line also
  // covers the pixel just past each end, so the gaps are checked one pixel
  // in from each end.
  cv::Mat img = Frame(200, 100);
  DrawCountingLine(img, 100, 100, 0);
  const cv::Vec3b core = Bgr(kLineCoreBgr);
  for (int y = 0; y < 100; ++y) {
    SCOPED_TRACE(::testing::Message() << "y " << y);
    const int phase = y % 30;
    // Phases 19 and 29 are left unchecked because the end of a neighbouring dash may spill onto
    // them.
    if (phase <= 18) {
      EXPECT_EQ(Px(img, 100, y), core);
    } else if (phase >= 20 && phase <= 28 && y > 24) {  // the caption reaches y 24
      EXPECT_EQ(Px(img, 100, y), cv::Vec3b(0, 0, 0));
    }
  }
}

TEST(CountingLineTest, GlowWeightFollowsPulse) {
  // Glow colour (B, G, R) = (220, 160, 100) blended over black with weight
  // 0.12 + 0.18 * pulse / 12.
  struct Case {
    const char* name;
    int pulse;
    // At pulse 6 the weight is 0.12 + 0.09 = 0.21, giving 220 * 0.21 = 46.2 -> 46, 160 * 0.21 =
    // 33.6 -> 34 and 100 * 0.21 = 21. Pulses 40 and -3 expect the values of 12 and 0, so the pulse
    // has to be clamped at both ends.
    cv::Vec3b glow;
  } cases[] = {
      {"no pulse, faint glow", 0, {26, 19, 12}}, {"half pulse", 6, {46, 34, 21}},
      {"full pulse", 12, {66, 48, 30}},          {"above full is full", 40, {66, 48, 30}},
      {"below zero is none", -3, {26, 19, 12}},
  };
  constexpr int kLine = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat img = Frame(200, 120);
    DrawCountingLine(img, kLine, 120, c.pulse);
    for (int offset : {5, 9, 14}) {
      for (int x : {kLine - offset, kLine + offset}) {
        SCOPED_TRACE(::testing::Message() << "x " << x);
        EXPECT_EQ(Px(img, x, 60), c.glow);
        EXPECT_EQ(Px(img, x, 119), c.glow);  // down to the bottom row
      }
    }
    // These columns sit right beside the glow lines or just inside the outermost pair; black here
    // shows that a glow line is one pixel wide and does not smear.
    for (int x :
         {kLine - 15, kLine - 13, kLine - 8, kLine - 4, kLine + 4, kLine + 10, kLine + 15}) {
      SCOPED_TRACE(::testing::Message() << "between glow lines, x " << x);
      EXPECT_EQ(Px(img, x, 60), cv::Vec3b(0, 0, 0));
    }
  }
}

TEST(CountingLineTest, TouchesOnlyLineGlowAndCaption) {
  // On a noisy frame, every pixel off the glow lines, the dash column and
  // the caption rows must stay exactly as it was.
  cv::Mat img = testing::NoiseFrame(300, 200);
  // A plain Mat copy would share its pixels with img and change along with it; clone keeps the
  // untouched frame.
  const cv::Mat before = img.clone();
  DrawCountingLine(img, 150, 200, 7);
  cv::Mat mask(img.size(), CV_8UC1, cv::Scalar(255));  // 255 = must be unchanged
  mask(cv::Rect(0, 0, 300, 30)).setTo(0);              // caption
  mask(cv::Rect(149, 0, 3, 200)).setTo(0);             // dashes, 2 pixels wide
  // 150 -+ 14, 9 and 5, one column each.
  for (int x : {136, 141, 145, 155, 159, 164}) {
    mask(cv::Rect(x, 0, 1, 200)).setTo(0);
  }
  cv::Mat changed;
  // Viewed as one channel, each colour value is compared separately and gives 255 where it
  // differs. Going back to three channels afterwards lines the result up with the mask, pixel for
  // pixel.
  cv::compare(img.reshape(1), before.reshape(1), changed, cv::CMP_NE);
  changed = changed.reshape(3);
  std::vector<cv::Mat> channels;
  cv::split(changed, channels);
  // All operands hold only 0 or 255, so the bitwise operators act as a logical "some channel
  // changed, and it was not allowed to".
  const cv::Mat anyChange = (channels[0] | channels[1] | channels[2]) & mask;
  EXPECT_EQ(cv::countNonZero(anyChange), 0);
  // And the glow lines did change.
  EXPECT_NE(Px(img, 136, 100), Px(before, 136, 100));
}

TEST(CountingLineTest, LineFarOutsideFrameDrawsNothing) {
  // The last two values do not fit in 32 bits, and their low 32 bits are all zero. Cut down to int
  // they would become x = 0 and put the line on the frame's left edge, which this test would
  // catch.
  for (int64_t x : {int64_t{-1000}, int64_t{5000}, int64_t{1} << 40, -(int64_t{1} << 62)}) {
    SCOPED_TRACE(::testing::Message() << "line x " << x);
    cv::Mat img = Frame(320, 240);
    DrawCountingLine(img, x, 240, 12);
    DrawHeroCount(img, x, 240, 12345, 15);
    // countNonZero accepts a single channel only, hence the reshape.
    EXPECT_EQ(cv::countNonZero(img.reshape(1)), 0);
  }
}

// The large count as its formula gives it, built from OpenCV calls.
cv::Mat ExpectedHeroCount(cv::Mat background, int lineX, int h, const std::string& text,
                          double scale) {
  int baseline = 0;
  const cv::Size s = cv::getTextSize(text, kFont, scale, 3, &baseline);
  const int tx = lineX - s.width / 2;
  // putText takes the baseline as its y, so half the text height is added to centre the digits on
  // h / 2.
  const int ty = h / 2 + s.height / 2;
  // The padding is 14 pixels left, right and above, and 7 below the baseline, since 21 - 14 = 7.
  const cv::Rect box(tx - 14, ty - s.height - 14, s.width + 28, s.height + 21);
  // A view, so the blend writes straight into background. Border and digits must follow it, or the
  // panel would dim them. The box has to fit inside the image.
  cv::Mat region = background(box);
  cv::addWeighted(cv::Mat(box.size(), CV_8UC3, kPanelBgr), 0.78, region, 0.22, 0, region);
  cv::rectangle(background, box.tl(), box.br(), kLineCoreBgr, 2, cv::LINE_AA);
  cv::putText(background, text, {tx, ty}, kFont, scale, kGreenBgr, 3, cv::LINE_8);
  return background;
}

TEST(HeroCountTest, ScaleGrowsWithPulse) {
  struct Case {
    const char* name;
    int pulse;
    double scale;
  } cases[] = {
      {"no pulse", 0, 1.6},
      {"full pulse", 15, 1.95},
      {"one third", 5, 1.6 + 0.35 / 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // On a coloured background the 0.22 share that shines through the box is visible; on black it
    // would add nothing.
    cv::Mat img = Frame(400, 300, cv::Scalar(40, 80, 120));
    DrawHeroCount(img, 201, 301, 37, c.pulse);
    const cv::Mat expected =
        ExpectedHeroCount(Frame(400, 300, cv::Scalar(40, 80, 120)), 201, 301, "37", c.scale);
    const testing::ImageDiff d = Compare(img, expected);
    EXPECT_EQ(d.pixels, 0) << Describe(d);
  }
}

TEST(HudTest, ColumnsShowFormattedValues) {
  // Each row draws the whole bar and compares one column's value (or the
  // camera text) with the text drawn directly at its place on the panel.
  constexpr int kW = 1280;
  struct Case {
    const char* name;
    int64_t batchNum;
    double elapsedSec;
    double rate;
    std::string camera;
    // Only one text is drawn into the expected image, so the region must leave out every label and
    // value the bar draws beside it. Those starting at y 24 with height 28 end on row 51, just
    // above the border line.
    cv::Rect region;
    std::string text;
    cv::Point origin;
    double scale;
    cv::Scalar colour;
    int thickness;
  } cases[] = {
      {"no batch", 0, 0, 0, "CC1", {16, 24, 84, 28}, "--", {16, 44}, 0.9, kAccentBgr, 2},
      {"negative batch", -2, 0, 0, "CC1", {16, 24, 84, 28}, "--", {16, 44}, 0.9, kAccentBgr, 2},
      {"first batch", 1, 0, 0, "CC1", {16, 24, 84, 28}, "1", {16, 44}, 0.9, kAccentBgr, 2},
      {"uptime hours", 3, 5400, 0, "CC1", {280, 24, 100, 28}, "1.5h", {280, 44}, 0.7, kTextBgr, 1},
      {"rate per minute",
       3,
       0,
       12.345,
       "CC1",
       {380, 24, 300, 28},
       "12.3/min",
       {380, 44},
       0.7,
       kAccentBgr,
       1},
      {"camera at right end",
       3,
       0,
       0,
       "GATE-2",
       {kW - 180, 0, 180, 26},
       "CAM GATE-2",
       {kW - 180, 20},
       0.45,
       kMutedBgr,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat img = Frame(kW, 720);
    DrawHUD(img, kW, c.batchNum, 42, 1234, c.elapsedSec, c.rate, c.camera);
    cv::Mat expected = Frame(kW, 720);
    cv::Mat bar = expected(cv::Rect(0, 0, kW, 52));
    cv::addWeighted(cv::Mat(bar.size(), CV_8UC3, kPanelBgr), 0.72, bar, 0.28, 0, bar);
    cv::putText(expected, c.text, c.origin, kFont, c.scale, c.colour, c.thickness, cv::LINE_8);
    ExpectSameRegion(img, expected, c.region);
  }
}

TEST(HudTest, BarAndBottomLineSpanTheWidth) {
  cv::Mat img = Frame(640, 360);
  DrawHUD(img, 640, 1, 2, 3, 60, 1, "CC1");
  // 18, 24 and 28 times 0.72 are 12.96, 17.28 and 20.16, rounded to 13, 17 and 20.
  EXPECT_EQ(Px(img, 639, 5), cv::Vec3b(13, 17, 20));   // panel at 0.72 over black
  EXPECT_EQ(Px(img, 639, 51), cv::Vec3b(13, 17, 20));  // last row of the panel
  EXPECT_EQ(Px(img, 639, 52), cv::Vec3b(75, 85, 90));  // cBorder line
  EXPECT_EQ(Px(img, 0, 52), cv::Vec3b(75, 85, 90));
  EXPECT_EQ(Px(img, 320, 53), cv::Vec3b(0, 0, 0));
}

TEST(FooterTest, PanelAndTextAlongTheBottom) {
  cv::Mat img = Frame(640, 360);
  DrawFooter(img, 640, 360, 1234, "LIVE-RKNN-BT");
  cv::Mat expected = Frame(640, 360);
  // Over black the blend is a plain fill: 18, 24 and 28 times 0.55 give 9.9, 13.2 and 15.4. The
  // bar starts at 360 - 28 = 332.
  expected(cv::Rect(0, 332, 640, 28)).setTo(cv::Scalar(10, 13, 15));  // cPanel at 0.55
  cv::putText(expected, "LIVE-RKNN-BT | Frame 1234", {12, 351}, kFont, 0.45, kMutedBgr, 1,
              cv::LINE_8);
  const testing::ImageDiff d = Compare(img, expected);
  EXPECT_EQ(d.pixels, 0) << Describe(d);
}

TEST(PopupsTest, MarkerRisesAndFadesThenGoes) {
  // Born at frame 100 at (50, 200); drawn on grey so that black shows.
  const Popup popup{50, 200, 100, "+1"};
  struct Case {
    const char* name;
    int64_t frame;
    bool alive;
    int y;
    // The colour is cGreen times 1 - age / 20: at age 3 the factor 0.85 turns (100, 220, 80) into
    // (85, 187, 68). At age 20 it reaches 0, so the marker is still drawn, in black, at 200 - 36 =
    // 164.
    cv::Scalar colour;  // B, G, R
  } cases[] = {
      {"birth", 100, true, 200, kGreenBgr},
      {"three frames", 103, true, 195, {85, 187, 68}},  // 1.8 * 3 = 5.4 -> 5
      {"five frames", 105, true, 191, {75, 165, 60}},
      {"last frame, black", 120, true, 164, {0, 0, 0}},
      {"gone", 121, false, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat img = Frame(200, 260, cv::Scalar(128, 128, 128));
    const std::vector<Popup> kept = DrawPopups(img, {popup}, c.frame);
    cv::Mat expected = Frame(200, 260, cv::Scalar(128, 128, 128));
    if (c.alive) {
      // ASSERT stops the test here, because kept[0] below would be out of range on an empty list.
      ASSERT_EQ(kept.size(), 1u);
      // The marker comes back unchanged. Rise and fade follow from its age each time; a moved Y in
      // the returned copy would add up from frame to frame.
      EXPECT_EQ(kept[0], popup);
      cv::putText(expected, "+1", {50, c.y}, kFont, 0.7, c.colour, 2, cv::LINE_8);
    } else {
      EXPECT_TRUE(kept.empty());
    }
    const testing::ImageDiff d = Compare(img, expected);
    EXPECT_EQ(d.pixels, 0) << Describe(d);
  }
}

TEST(PopupsTest, KeepsLiveMarkersInOrder) {
  // Dropped and live markers alternate and the births are not sorted, so a result that was
  // reordered or cut at the first old marker would fail.
  const std::vector<Popup> popups = {
      {10, 100, 50, "+1"},             // 65 frames old: dropped
      {20, 100, 110, "BATCH CLOSED"},  // 5
      {30, 100, 94, "+1"},             // 21: dropped
      {40, 100, 95, "+1"},             // 20: last frame
      {50, 100, 115, "+1"},            // 0
  };
  cv::Mat img = Frame(300, 200);
  const std::vector<Popup> kept = DrawPopups(img, popups, 115);
  EXPECT_EQ(kept, (std::vector<Popup>{popups[1], popups[3], popups[4]}));
  EXPECT_TRUE(DrawPopups(img, {}, 115).empty());
}

TEST(BatchBannerTest, ShownOnlyWhilePulseRuns) {
  constexpr int kW = 1280;
  const std::string text = "NEW BATCH 7";
  int baseline = 0;
  const cv::Size s = cv::getTextSize(text, kFont, 0.8, 2, &baseline);
  // Built once and only read by the cases below. Pulses 1 and 20 are compared with this same
  // image, so the pulse switches the banner on but must not alter its look.
  cv::Mat banner = Frame(kW, 720);
  {
    const int tx = kW / 2 - s.width / 2;
    const cv::Point tl(tx - 16, 62);
    const cv::Point br(kW / 2 + s.width / 2 + 16, s.height + 82);
    // Rect(tl, br) leaves out the row and column of br, while the border drawn next runs through
    // br itself.
    cv::Mat region = banner(cv::Rect(tl, br));
    cv::addWeighted(cv::Mat(region.size(), CV_8UC3, kPanelBgr), 0.7, region, 0.3, 0, region);
    cv::rectangle(banner, tl, br, kAccentBgr, 2, cv::LINE_AA);
    cv::putText(banner, text, {tx, s.height + 66}, kFont, 0.8, kAccentBgr, 2, cv::LINE_8);
  }
  struct Case {
    const char* name;
    int pulse;
    bool shown;
  } cases[] = {
      {"pulse 0", 0, false},
      {"negative pulse", -1, false},
      {"pulse 1", 1, true},
      {"full pulse", 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat img = Frame(kW, 720);
    DrawBatchBanner(img, kW, 7, c.pulse);
    const testing::ImageDiff d = Compare(img, c.shown ? banner : Frame(kW, 720));
    EXPECT_EQ(d.pixels, 0) << Describe(d);
  }
}

TEST(StatusDisplayTest, NoThrowOnFramesOpenCvCannotDrawOn) {
  cv::Mat empty;
  // Three channels but floating-point, so it has pixels yet is not the 8-bit format the other
  // tests draw on.
  cv::Mat floats(50, 50, CV_32FC3, cv::Scalar(0, 0, 0));
  for (cv::Mat* img : {&empty, &floats}) {
    EXPECT_NO_THROW({
      DrawCountingLine(*img, 25, 50, 12);
      DrawHeroCount(*img, 25, 50, 3, 15);
      DrawHUD(*img, 50, 1, 2, 3, 4, 5, "CC1");
      DrawFooter(*img, 50, 50, 6, "FILE-RKNN-BT");
      DrawBatchBanner(*img, 50, 1, 20);
      DrawPill(*img, "ID 1", 5, 20, cAyamBox);
    });
    // The marker is 3 frames old and must be kept even though it cannot be drawn; otherwise one
    // unusable frame would empty the caller's list.
    EXPECT_EQ(DrawPopups(*img, {{5, 20, 0, "+1"}}, 3).size(), 1u);
  }
}

}  // namespace
}  // namespace drawing
