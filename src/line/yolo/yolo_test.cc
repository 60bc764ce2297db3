// Letterbox geometry and image, decoding of the model output, and the
// class-wise suppression, all without a runtime.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "line/iou/iou.h"
#include "line/yolo/decode.h"
#include "line/yolo/letterbox.h"
#include "line/yolo/nms.h"

namespace yolo {
namespace {

using common::Box;

// ---- Letterbox ----

TEST(LetterboxGeometry, ScaleTruncatedSizeAndOffsets) {
  // The table gives width before height, the function takes height first. For the portrait case
  // the scale is min(320/101, 320/200) = 1.6, the width 161.6 truncates to 161, and of the 159
  // columns left over 79 go to the left and 80 to the right.
  struct Case {
    const char* name;
    int w0, h0, imgSz;
    double scale;
    int nw, nh, dx, dy;
  } cases[] = {
      {"1080p into 320", 1920, 1080, 320, 1.0 / 6, 320, 180, 0, 70},
      {"720p into 320", 1280, 720, 320, 0.25, 320, 180, 0, 70},
      {"640x480 into 320", 640, 480, 320, 0.5, 320, 240, 0, 40},
      {"portrait, odd leftover goes right", 101, 200, 320, 1.6, 161, 320, 79, 0},
      {"upscale of a small frame", 32, 24, 320, 10, 320, 240, 0, 40},
      {"one pixel", 1, 1, 320, 320, 320, 320, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = letterboxGeometry(c.h0, c.w0, c.imgSz);
    ASSERT_TRUE(g.has_value()) << g.error().message;
    EXPECT_DOUBLE_EQ(g->scale, c.scale);
    EXPECT_EQ(g->nw, c.nw);
    EXPECT_EQ(g->nh, c.nh);
    EXPECT_EQ(g->dx, c.dx);
    EXPECT_EQ(g->dy, c.dy);
  }
}

// The long side sets the scale, 320/1000 = 0.32, so the width of 1 becomes 0.32 and truncates to
// 0. An empty image could not be resized, therefore the geometry itself has to refuse it.
TEST(LetterboxGeometry, FrameThatShrinksToNothingIsRefused) {
  auto g = letterboxGeometry(1000, 1, 320);
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().message, "yolo: frame of 1x1000 letterboxes to an empty 0x320 image");
}

// Buffers reused across frames of other sizes and shapes: nothing of an
// earlier frame may show through (stale padding, a stale resized image), and
// the result equals a letterbox computed from scratch the long way.
TEST(LetterboxInto, ReusedBuffersGiveTheSameInputAsAFreshLetterbox) {
  // The order matters. The portrait frame fills columns 40 to 279 over the full height, and the
  // 1280 x 720 frame after it covers only rows 70 to 249, so rows left over from the portrait
  // would show in its padding. The first size returns at the end, after buffers shaped by others.
  const cv::Size sizes[] = {{1920, 1080}, {640, 480}, {480, 640}, {1280, 720}, {1920, 1080}};
  LetterboxBuffers buffers;
  // A fixed seed gives the same frames in each run, and noise makes a leftover pixel very unlikely
  // to equal the expected one.
  cv::RNG rng(7);
  for (const cv::Size& size : sizes) {
    SCOPED_TRACE(::testing::Message() << size);
    cv::Mat frame(size, CV_8UC3);
    // The upper bound is exclusive, so the bytes cover 0 to 255.
    rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
    auto g = letterboxGeometry(frame.rows, frame.cols, 320);
    ASSERT_TRUE(g.has_value());

    cv::Mat resized, expected;
    // The reference must use the same interpolation as letterboxInto, since the comparison below
    // allows no difference. Padding before the colour conversion is harmless: grey has three equal
    // channels, which the swap leaves as they are.
    cv::resize(frame, resized, cv::Size(g->nw, g->nh), 0, 0, cv::INTER_LINEAR);
    cv::Mat boxed(320, 320, CV_8UC3, cv::Scalar(114, 114, 114));
    resized.copyTo(boxed(cv::Rect(g->dx, g->dy, g->nw, g->nh)));
    cv::cvtColor(boxed, expected, cv::COLOR_BGR2RGB);

    const cv::Mat& rgb = letterboxInto(frame, 320, *g, buffers);
    ASSERT_EQ(rgb.size(), expected.size());
    // Detect passes the image to the runner as a single run of bytes, which needs rows without
    // gaps.
    EXPECT_TRUE(rgb.isContinuous());
    // The infinity norm is the largest difference of any channel value, so 0 means identical
    // images.
    EXPECT_EQ(cv::norm(rgb, expected, cv::NORM_INF), 0);
  }
}

// The frame is halved to 320 x 240 and placed at dy 40, so it covers rows 40 to 279. The probes
// sit on both sides of these borders, at rows 39 and 40 and at rows 279 and 280.
TEST(LetterboxImage, FramePlacedOnGreyPaddingInRgbOrder) {
  // A 640 x 480 BGR frame: left half (B, G, R) = (10, 20, 30), right half (50, 60, 70).
  cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(10, 20, 30));
  // The colour seam at column 320 lands at column 160 of the input. The probes at 150 and 170 keep
  // clear of the pixels that interpolation may blend there.
  frame(cv::Rect(320, 0, 320, 480)).setTo(cv::Scalar(50, 60, 70));
  // A plain cv::Mat copy would share the pixels with the frame, and the last check could then
  // never fail.
  const cv::Mat original = frame.clone();

  auto g = letterboxGeometry(frame.rows, frame.cols, 320);
  ASSERT_TRUE(g.has_value());
  const cv::Mat rgb = letterboxImage(frame, 320, *g);

  ASSERT_EQ(rgb.type(), CV_8UC3);
  ASSERT_EQ(rgb.rows, 320);
  ASSERT_EQ(rgb.cols, 320);
  EXPECT_TRUE(rgb.isContinuous());
  // Takes x first like the boxes, while at() wants the row first.
  const auto px = [&](int x, int y) { return rgb.at<cv::Vec3b>(y, x); };
  EXPECT_EQ(px(0, 0), cv::Vec3b(114, 114, 114));
  EXPECT_EQ(px(319, 39), cv::Vec3b(114, 114, 114));
  EXPECT_EQ(px(0, 40), cv::Vec3b(30, 20, 10));
  EXPECT_EQ(px(150, 279), cv::Vec3b(30, 20, 10));
  EXPECT_EQ(px(170, 40), cv::Vec3b(70, 60, 50));
  EXPECT_EQ(px(319, 279), cv::Vec3b(70, 60, 50));
  EXPECT_EQ(px(0, 280), cv::Vec3b(114, 114, 114));
  EXPECT_EQ(px(319, 319), cv::Vec3b(114, 114, 114));
  EXPECT_EQ(cv::norm(frame, original, cv::NORM_INF), 0) << "the frame is only read";
}

// ---- Helpers ----

TEST(ClampAndSigmoid, Values) {
  EXPECT_EQ(clamp(-3, 0, 10), 0);
  EXPECT_EQ(clamp(12, 0, 10), 10);
  EXPECT_EQ(clamp(4.5, 0, 10), 4.5);
  // NaN is neither below the lower nor above the upper limit, so it passes through. Suppression
  // relies on a rule for such boxes, tested further down.
  EXPECT_TRUE(std::isnan(clamp(std::nan(""), 0, 10)));
  EXPECT_EQ(sigmoid(0), 0.5);
  EXPECT_NEAR(sigmoid(10), 0.9999546, 1e-7);
  EXPECT_NEAR(sigmoid(-2), 1 / (1 + std::exp(2.0)), 1e-15);
}

// ---- Decoding ----

constexpr double kNoPad = 0;

// Objectness stays at its default, off, so a candidate is 4 box values plus 2 scores, six floats
// long.
DecodeParams twoClasses(double conf, bool sigmoid = false) {
  return DecodeParams{conf, kIouThreshold, 2, sigmoid, OutputLayout::kCandidateMajor};
}

TEST(DecodeOutput, CandidateIsMappedBackIntoTheFrame) {
  // 1920 x 1080 into 320: scale 1/6, dx 0, dy 70.
  const std::vector<float> out = {160, 160, 32, 32, 0.8f, 0.1f};
  // The offsets go in as dy, then dx. Centre 160 and side 32 span 144 to 176 in the input; x gives
  // 144 * 6 = 864 and 176 * 6 = 1056, y gives (144 - 70) * 6 = 444 and (176 - 70) * 6 = 636.
  const auto dets = decodeOutput(out, 1080, 1920, 1.0 / 6, 70, 0, twoClasses(0.3));
  ASSERT_EQ(dets.size(), 1u);
  EXPECT_NEAR(dets[0].Box.x1, 864, 1e-9);
  EXPECT_NEAR(dets[0].Box.y1, 444, 1e-9);
  EXPECT_NEAR(dets[0].Box.x2, 1056, 1e-9);
  EXPECT_NEAR(dets[0].Box.y2, 636, 1e-9);
  // Compared with 0.8f, not 0.8: the score is a float widened to double, and the two differ from
  // about the eighth decimal on.
  EXPECT_DOUBLE_EQ(dets[0].Score, 0.8f);
  EXPECT_EQ(dets[0].Class, 0);
  EXPECT_TRUE(dets[0].Keypoints.empty());
}

// The cases together fix a winner search that behaves as if it began with class 0 at score 0 and
// moved only to a strictly higher score. That explains the tie, the ignored NaN and the negative
// scores: -0.2 and -0.1 leave class 0 with 0, which is above a CONF of -0.5 but not above 0.
TEST(DecodeOutput, ScoreClassAndThresholdRules) {
  // The next float after 0.5 is the smallest step that can tell "above" from "at least".
  const float justAbove = std::nextafter(0.5f, 1.0f);
  struct Case {
    const char* name;
    std::vector<float> scores;  // the row's class scores
    double conf;
    // Logits are limited to -10 .. 10 before the logistic function. -25 and -30 both become -10,
    // so the tie goes to class 0 with a score of about 0.000045, still above a CONF of 0.
    bool sigmoid;
    bool kept;
    int cls;
    double score;
  } cases[] = {
      {"score equal to CONF is dropped", {0.5f, 0.1f}, 0.5, false, false, 0, 0},
      {"score just above CONF is kept", {0.1f, justAbove}, 0.5, false, true, 1, justAbove},
      {"tie goes to the lower class", {0.7f, 0.7f}, 0.3, false, true, 0, 0.7f},
      {"higher class wins when strictly higher", {0.6f, 0.7f}, 0.3, false, true, 1, 0.7f},
      {"logit 25 scores as 10", {25.0f, 0.0f}, 0.3, true, true, 0, 1 / (1 + std::exp(-10.0))},
      {"logit -25 scores as -10", {-25.0f, -30.0f}, 0.0, true, true, 0, 1 / (1 + std::exp(10.0))},
      {"all negative and CONF below 0: class 0, score 0", {-0.2f, -0.1f}, -0.5, false, true, 0, 0},
      {"all negative and CONF 0: dropped", {-0.2f, -0.1f}, 0.0, false, false, 0, 0},
      {"not-a-number score never wins", {std::nanf(""), 0.4f}, 0.3, false, true, 1, 0.4f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> out = {50, 50, 10, 10};
    out.insert(out.end(), c.scores.begin(), c.scores.end());
    // Scale 1 without padding makes input pixels equal frame pixels, so only the scores decide the
    // outcome.
    const auto dets = decodeOutput(out, 320, 320, 1, kNoPad, kNoPad, twoClasses(c.conf, c.sigmoid));
    ASSERT_EQ(dets.size(), c.kept ? 1u : 0u);
    if (c.kept) {
      EXPECT_EQ(dets[0].Class, c.cls);
      EXPECT_DOUBLE_EQ(dets[0].Score, c.score);
    }
  }
}

// YOLOv5's layout: the objectness after the box multiplies every class
// score (both through the sigmoid with SCORE_SIGMOID), and the candidate is
// five values plus the classes long.
TEST(DecodeOutput, ObjectnessMultipliesTheClassScores) {
  // CONF is 0.3 throughout and is compared with the product: 0.5 * 0.8 = 0.4 is kept, 0.2 * 0.9 =
  // 0.18 is dropped. With the sigmoid an objectness of 0 counts as 0.5, and 0.5 * 0.881 = 0.44 is
  // kept, whereas a raw 0 rules out a detection.
  struct Case {
    const char* name;
    float objectness;
    std::vector<float> scores;
    bool sigmoid;
    bool kept;
    int cls;
    double score;
  } cases[] = {
      {"high objectness keeps the class score", 1.0f, {0.9f, 0.1f}, false, true, 0, 0.9f},
      {"product above CONF", 0.5f, {0.1f, 0.8f}, false, true, 1, 0.5f * 0.8f},
      {"product below CONF drops a high class score", 0.2f, {0.9f, 0.0f}, false, false, 0, 0},
      {"no objectness, no detection", 0.0f, {0.9f, 0.9f}, false, false, 0, 0},
      {"logits: both through the sigmoid",
       0.0f,
       {2.0f, -2.0f},
       true,
       true,
       0,
       0.5 / (1 + std::exp(-2.0))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> out = {50, 50, 10, 10, c.objectness};
    out.insert(out.end(), c.scores.begin(), c.scores.end());
    DecodeParams params = twoClasses(0.3, c.sigmoid);
    params.objectness = true;
    // Four box values, the objectness and two class scores.
    EXPECT_EQ(candidateStride(params), 7u);
    const auto dets = decodeOutput(out, 320, 320, 1, kNoPad, kNoPad, params);
    ASSERT_EQ(dets.size(), c.kept ? 1u : 0u);
    if (c.kept) {
      EXPECT_EQ(dets[0].Class, c.cls);
      // A tolerance is needed because the expected products are partly rounded as floats, and the
      // decoder may multiply in double.
      EXPECT_NEAR(dets[0].Score, c.score, 1e-6);
      EXPECT_NEAR(dets[0].Box.x1, 45, 1e-9);
    }
  }
  // Read without objectness the same seven values are no whole candidate.
  EXPECT_TRUE(decodeOutput(std::vector<float>{50, 50, 10, 10, 1, 0.9f, 0.1f}, 320, 320, 1, kNoPad,
                           kNoPad, twoClasses(0.3))
                  .empty());
}

// The frame is 320 wide and 240 high. A box centred at 300 with width 60 spans 270 to 330 and is
// cut to 320. One centred at -50 with width 20 spans -60 to -40, both ends become 0, and the
// zero-width box is still reported.
TEST(DecodeOutput, BoxesAreClampedToTheFrameAndKeptWhenEmpty) {
  struct Case {
    const char* name;
    std::vector<float> box;  // cx, cy, w, h in input pixels
    Box want;
  } cases[] = {
      {"past the right edge ends at the width", {300, 100, 60, 20}, {270, 90, 320, 110}},
      {"past the bottom ends at the height", {100, 230, 20, 40}, {90, 210, 110, 240}},
      {"entirely left collapses to x 0", {-50, 100, 20, 20}, {0, 90, 0, 110}},
      {"entirely above collapses to y 0", {100, -30, 20, 20}, {90, 0, 110, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> out = c.box;
    out.insert(out.end(), {0.9f, 0.0f});
    // Height and width differ on purpose: if they were swapped, the right edge would end at 240
    // instead of 320.
    const auto dets = decodeOutput(out, 240, 320, 1, kNoPad, kNoPad, twoClasses(0.3));
    ASSERT_EQ(dets.size(), 1u);
    EXPECT_EQ(dets[0].Box, c.want);
  }
}

TEST(DecodeOutput, LengthMustBeWholeRows) {
  // One whole candidate for two classes. Five or seven floats are no multiple of six, and then the
  // whole output is ignored instead of decoding the rows that fit.
  const std::vector<float> row = {50, 50, 10, 10, 0.9f, 0};
  struct Case {
    const char* name;
    std::vector<float> out;
    int numClasses;
    std::size_t want;
  } cases[] = {
      {"empty output", {}, 2, 0},
      {"one float short", std::vector<float>(row.begin(), row.end() - 1), 2, 0},
      {"one float over",
       [&] {
         auto o = row;
         o.push_back(0);
         return o;
       }(),
       2, 0},
      {"rows of another class count", row, 1, 0},  // 6 floats are no rows of 5
      {"whole row", row, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodeParams p = twoClasses(0.3);
    p.numClasses = c.numClasses;
    EXPECT_EQ(decodeOutput(c.out, 320, 320, 1, kNoPad, kNoPad, p).size(), c.want);
  }
}

TEST(DecodeOutput, SuppressesWithinClassesAndGroupsByClass) {
  // The two chickens at one place span x 80 to 120 and 82 to 122: intersection 38 * 40 = 1520,
  // union 1680, overlap about 0.90, so the weaker one goes. The board has the same box as one of
  // them but another class and stays. The empty row scores 0, not above 0.3.
  const std::vector<float> out = {
      // cx, cy, w, h, class 0, class 1
      100, 100, 40, 40, 0.0f, 0.6f,  // board
      100, 100, 40, 40, 0.7f, 0.0f,  // chicken, same place as the board
      102, 100, 40, 40, 0.9f, 0.0f,  // chicken, overlaps the one before: wins
      250, 100, 20, 20, 0.5f, 0.0f,  // chicken, elsewhere
      0,   0,   0,  0,  0.0f, 0.0f,  // empty row
  };
  const auto dets = decodeOutput(out, 320, 320, 1, kNoPad, kNoPad, twoClasses(0.3));
  ASSERT_EQ(dets.size(), 3u);
  EXPECT_EQ(dets[0].Class, 0);
  EXPECT_DOUBLE_EQ(dets[0].Score, 0.9f);
  // The 0.5 chicken comes before the 0.6 board because the class orders the list before the score
  // does.
  EXPECT_EQ(dets[1].Class, 0);
  EXPECT_DOUBLE_EQ(dets[1].Score, 0.5f);
  EXPECT_EQ(dets[2].Class, 1);
  EXPECT_EQ(dets[2].Box, (Box{80, 80, 120, 120}));
}

// Candidate-major n x stride values, transposed to stride x n.
std::vector<float> transposed(const std::vector<float>& out, std::size_t stride) {
  // The length must be a multiple of the stride, or the tail is not copied. With stride 6 and 2
  // candidates, value 4 of candidate 1 moves from index 10 to 4 * 2 + 1 = 9.
  const std::size_t n = out.size() / stride;
  std::vector<float> t(out.size());
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < stride; ++k) t[k * n + i] = out[i * stride + k];
  }
  return t;
}

// Clusters of overlapping boxes over a few classes, with empty rows between,
// as a model gives them: n candidates of 4 + numClasses values.
std::vector<float> clusteredCandidates(std::size_t n, int numClasses, unsigned seed) {
  const std::size_t stride = 4 + static_cast<std::size_t>(numClasses);
  std::vector<float> out(n * stride, 0.0f);
  cv::RNG rng(seed);
  float cx = 0;
  float cy = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Rows repeat in groups of seven: the first picks a new centre, six boxes gather around it,
    // and the seventh stays all zero.
    if (i % 7 == 6) continue;  // an empty row
    if (i % 7 == 0) {
      cx = rng.uniform(20.0f, 300.0f);
      cy = rng.uniform(20.0f, 300.0f);
    }
    float* row = &out[i * stride];
    // Centres in a group differ by less than 8 per axis while sides are at least 10, so the boxes
    // of a group always intersect, though not always by the threshold.
    row[0] = cx + rng.uniform(-4.0f, 4.0f);
    row[1] = cy + rng.uniform(-4.0f, 4.0f);
    row[2] = rng.uniform(10.0f, 60.0f);
    row[3] = rng.uniform(10.0f, 60.0f);
    // The range suits raw scores and logits alike: some values exceed a raw CONF of 0.3, and a
    // logit near 1 gives about 0.73, above the 0.6 used with 80 classes.
    for (int c = 0; c < numClasses; ++c) row[4 + c] = rng.uniform(-3.0f, 1.0f);
  }
  return out;
}

// Exact equality is intended: the layout may change only where a value is read, not the arithmetic
// done with it.
void expectSameDetections(const std::vector<Detection>& got, const std::vector<Detection>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].Box, want[i].Box);
    EXPECT_EQ(got[i].Score, want[i].Score);
    EXPECT_EQ(got[i].Class, want[i].Class);
  }
}

TEST(DecodeOutput, AttributeMajorGivesTheDetectionsOfItsTranspose) {
  // An empty row has logit 0 and so scores 0.5, which a CONF of 0.5 just drops. The single
  // candidate uses CONF -1 so that it is kept even if its scores are negative and count as 0.
  struct Case {
    const char* name;
    std::size_t candidates;
    int numClasses;
    double conf;
    bool sigmoid;
  } cases[] = {
      {"2 classes, raw scores", 2100, 2, 0.3, false},
      {"2 classes, logits", 2100, 2, 0.5, true},
      {"80 classes, logits", 400, 80, 0.6, true},
      {"1 class", 300, 1, 0.2, false},
      {"one candidate", 1, 2, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t stride = 4 + static_cast<std::size_t>(c.numClasses);
    const std::vector<float> byCandidate = clusteredCandidates(c.candidates, c.numClasses, 11);
    const std::vector<float> byAttribute = transposed(byCandidate, stride);
    DecodeParams p{c.conf, kIouThreshold, c.numClasses, c.sigmoid, OutputLayout::kCandidateMajor};
    const auto want = decodeOutput(byCandidate, 1080, 1920, 1.0 / 6, 70, 0, p);
    // Two empty lists would compare equal and prove nothing.
    ASSERT_FALSE(want.empty()) << "the case must detect something";
    // Decoded with the wrong layout on purpose, to show that the data can tell the layouts apart.
    const auto misread = decodeOutput(byAttribute, 1080, 1920, 1.0 / 6, 70, 0, p);
    p.layout = OutputLayout::kAttributeMajor;
    expectSameDetections(decodeOutput(byAttribute, 1080, 1920, 1.0 / 6, 70, 0, p), want);
    // A single candidate is its own transpose, so there the wrong layout gives the right boxes.
    if (c.candidates > 1) {
      const auto sameBox = [](const Detection& a, const Detection& b) { return a.Box == b.Box; };
      EXPECT_FALSE(misread.size() == want.size() &&
                   std::equal(misread.begin(), misread.end(), want.begin(), sameBox))
          << "read candidate-major, the transposed output must not give the same boxes";
    }
  }
}

// ---- Output layout ----

TEST(OutputLayoutOfShape, EachSideAgainstFourPlusClasses) {
  constexpr auto kCM = OutputLayout::kCandidateMajor;
  constexpr auto kAM = OutputLayout::kAttributeMajor;
  // Sides of 1 are ignored wherever they stand, and one remaining side must be 4 plus the classes:
  // 6 for 2, 84 for 80. If both fit, as in 6 x 6, candidate-major wins. 12600 equals 2100 * 6, but
  // a flat length does not say which layout it has and is refused.
  struct Case {
    const char* name;
    std::vector<std::uint32_t> dims;
    int numClasses;
    OutputLayout want;  // when message is empty
    // Empty when a layout is expected, otherwise the beginning of the error text.
    const char* message;
  } cases[] = {
      {"YOLO export, batch of one", {1, 6, 2100}, 2, kAM, ""},
      {"candidates first, batch of one", {1, 2100, 6}, 2, kCM, ""},
      {"no batch dimension", {6, 2100}, 2, kAM, ""},
      {"no batch dimension, candidates first", {2100, 6}, 2, kCM, ""},
      {"80 classes", {1, 84, 8400}, 80, kAM, ""},
      {"ones anywhere", {1, 6, 1, 2100, 1}, 2, kAM, ""},
      {"one candidate: the layouts are one", {1, 6, 1}, 2, kCM, ""},
      {"one candidate, flat", {6}, 2, kCM, ""},
      {"square: read candidate-major", {1, 6, 6}, 2, kCM, ""},
      {"wrong NUM_CLASSES",
       {1, 2100, 6},
       3,
       kCM,
       "yolo: model output of shape 1x2100x6 does not fit NUM_CLASSES 3: expected N x 7 "
       "(candidate-major) or 7 x N (attribute-major), other dimensions 1"},
      {"wrong NUM_CLASSES, attribute-major",
       {1, 6, 2100},
       1,
       kCM,
       "yolo: model output of shape 1x6x2100 does not fit NUM_CLASSES 1: expected N x 5 "
       "(candidate-major) or 5 x N (attribute-major), other dimensions 1"},
      {"batch of two",
       {2, 6, 2100},
       2,
       kCM,
       "yolo: model output of shape 2x6x2100 does not fit NUM_CLASSES 2: expected N x 6 "
       "(candidate-major) or 6 x N (attribute-major), other dimensions 1"},
      {"flat array", {12600}, 2, kCM, "yolo: model output of shape 12600 does not fit"},
      {"no dimensions", {}, 2, kCM, "yolo: model output of shape (none) does not fit"},
      {"all ones", {1, 1, 1}, 2, kCM, "yolo: model output of shape 1x1x1 does not fit"},
      {"no candidates", {1, 0, 6}, 2, kCM, "yolo: model output of shape 1x0x6 does not fit"},
      {"grid of anchors",
       {1, 3, 40, 40, 7},
       2,
       kCM,
       "yolo: model output of shape 1x3x40x40x7 does not fit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto layout = outputLayout(c.dims, c.numClasses);
    if (*c.message == '\0') {
      ASSERT_TRUE(layout.has_value()) << layout.error().message;
      EXPECT_EQ(*layout, c.want);
    } else {
      ASSERT_FALSE(layout.has_value());
      // rfind from position 0 can only match at the start, so this is a prefix test and the table
      // may cut a message short.
      EXPECT_EQ(layout.error().message.rfind(c.message, 0), 0u) << layout.error().message;
      EXPECT_EQ(layout.error().kind, common::ErrorKind::kInvalid);
    }
  }
}

// ---- Suppression ----

std::vector<Box> spreadBoxes(std::size_t n) {
  std::vector<Box> boxes;
  for (std::size_t i = 0; i < n; ++i) {
    // Boxes 10 wide at steps of 100 leave gaps of 90, so no two overlap.
    const double x = 100.0 * static_cast<double>(i);
    boxes.push_back(Box{x, 0, x + 10, 10});
  }
  return boxes;
}

// For 0.5, 0.9, 0.5, 0.9 the order 0 1 2 3 becomes 1 0 2 3 at i = 0, since 0.5 is below 0.9. At i
// = 1 position 0 is swapped with 3, giving 1 3 2 0, and equal scores are not swapped. A stable
// sort would give 1 3 0 2 and fail here.
TEST(NmsIndices, ExchangeSortTieOrder) {
  struct Case {
    const char* name;
    std::vector<double> scores;
    std::vector<std::size_t> want;
  } cases[] = {
      {"equal best keep input order, equal worst reverse", {0.5, 0.9, 0.5, 0.9}, {1, 3, 2, 0}},
      {"three-way tie", {0.2, 0.4, 0.4, 0.1, 0.4}, {1, 2, 4, 0, 3}},
      {"already sorted", {0.9, 0.5, 0.1}, {0, 1, 2}},
      {"single", {0.3}, {0}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Boxes far apart: nothing is suppressed, only the order shows.
    EXPECT_EQ(nmsIndices(spreadBoxes(c.scores.size()), c.scores, 0.45), c.want);
  }
}

// The narrower box lies inside the best one, so the overlap is its area over 100: 4.5 * 10 gives
// 0.45, which is not below the threshold, and 4.499 * 10 gives 0.4499, which is. The zero-area
// pair must count as no overlap; a 0/0 result would drop the second box.
TEST(NmsIndices, OverlapRule) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    Box best, other;
    std::vector<std::size_t> want;  // survivors of (best 0.9, other 0.8)
  } cases[] = {
      {"identical boxes", {0, 0, 10, 10}, {0, 0, 10, 10}, {0}},
      {"overlap exactly 0.45 is dropped", {0, 0, 10, 10}, {0, 0, 4.5, 10}, {0}},
      {"overlap 0.4499 survives", {0, 0, 10, 10}, {0, 0, 4.499, 10}, {0, 1}},
      {"disjoint", {0, 0, 10, 10}, {20, 20, 30, 30}, {0, 1}},
      {"two zero-area boxes at one point", {5, 5, 5, 5}, {5, 5, 5, 5}, {0, 1}},
      {"not-a-number box is dropped", {0, 0, 10, 10}, {nan, 0, 10, 10}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nmsIndices({c.best, c.other}, {0.9, 0.8}, 0.45), c.want);
  }
}

// Suppression measures overlap exactly as the tracker's IoU matrix does, to
// the last bit: a threshold equal to the matrix's value drops the weaker box,
// the next double above it keeps both. Fractions that no double holds, and a
// full-HD frame's coordinates, show any change of formula or rounding.
TEST(NmsIndices, OverlapIsTheTrackersIoUToTheLastBit) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::size_t> dropped = {0}, both = {0, 1};
  struct Case {
    const char* name;
    Box best, other;
  } cases[] = {
      {"identical boxes", {3, 4, 13, 24}, {3, 4, 13, 24}},
      {"half overlap", {0, 0, 10, 10}, {5, 0, 15, 10}},
      {"contained", {0, 0, 10, 10}, {2, 2, 4, 4}},
      {"fractions", {0.1, 0.2, 10.3, 7.7}, {1.7, 0.9, 11.1, 8.3}},
      {"full-HD coordinates", {1000.25, 500.5, 1180.75, 690.125}, {1010.1, 495.3, 1175.9, 700.7}},
      {"touching along an edge", {0, 0, 10, 10}, {10, 0, 20, 10}},
      {"two zero-area boxes at one point", {5, 5, 5, 5}, {5, 5, 5, 5}},
      {"inverted box", {10, 10, 0, 0}, {0, 0, 10, 10}},
      {"not-a-number box", {0, 0, 10, 10}, {nan, 0, 10, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Box> pair = {c.best, c.other};
    // The expected value comes from the tracker's function at run time, so a change made to only
    // one of the two measures shows up here.
    const double matrix = iou::PairwiseIoU({c.best}, {c.other})[0][0];
    // NaN cannot serve as a threshold with a next double above it. Infinity is used instead: even
    // there the comparison "below" is false, so the box still drops.
    if (std::isnan(matrix)) {
      // Not below any threshold: suppression drops the box.
      EXPECT_EQ(nmsIndices(pair, {0.9, 0.8}, std::numeric_limits<double>::infinity()), dropped);
      continue;
    }
    EXPECT_EQ(nmsIndices(pair, {0.9, 0.8}, matrix), dropped) << matrix;
    // Stepping towards 2.0 goes upwards even from an overlap of 1. For touching boxes the value is
    // 0: a threshold of 0 drops the second box, because 0 is not below 0, and the smallest
    // positive double keeps it.
    EXPECT_EQ(nmsIndices(pair, {0.9, 0.8}, std::nextafter(matrix, 2.0)), both) << matrix;
  }
}

TEST(NmsIndices, SuppressedBoxesSuppressNothing) {
  // b overlaps a and c overlaps b, but c does not overlap a: a and c survive.
  const std::vector<Box> boxes = {{0, 0, 10, 10}, {4, 0, 14, 10}, {9, 0, 19, 10}};
  // At 0.3, a and b overlap by 60/140 = 0.43, so b goes. b and c share 50/150 = 0.33, enough to
  // drop c if b still counted, while a and c share only 10/190 = 0.05.
  EXPECT_EQ(nmsIndices(boxes, {0.9, 0.8, 0.7}, 0.3), (std::vector<std::size_t>{0, 2}));
}

Detection det(Box box, double score, int cls) { return Detection{box, score, cls, {}}; }

// Class 0 is settled first: the 0.9 box overlaps the 0.4 one by 100/105 = 0.95 and removes it, and
// the 0.8 box lies elsewhere. In class 1 the 0.7 box removes its 0.6 twin but is untouched by the
// equal box of class 0.
TEST(NmsByClass, ClassesAreSuppressedApartAndGroupedInOrder) {
  const Box same{0, 0, 10, 10};
  std::vector<Detection> input = {
      det(same, 0.6, 1),                // 0
      det({50, 50, 60, 60}, 0.4, 0),    // 1
      det(same, 0.8, 0),                // 2
      det(same, 0.7, 1),                // 3: suppresses 0
      det({50, 50, 60.5, 60}, 0.9, 0),  // 4: suppresses 1
  };
  // Decoding fills in no keypoints, so they are set by hand here to show that survivors keep their
  // other fields too.
  input[2].Keypoints = {{1.5, 2.5}};
  const auto out = nmsByClass(input, 0.45, 2);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].Score, 0.9);
  EXPECT_EQ(out[0].Class, 0);
  EXPECT_EQ(out[1].Score, 0.8);
  EXPECT_EQ(out[1].Class, 0);
  ASSERT_EQ(out[1].Keypoints.size(), 1u) << "survivors are copied whole";
  EXPECT_EQ(out[1].Keypoints[0].Y, 2.5);
  EXPECT_EQ(out[2].Score, 0.7);
  EXPECT_EQ(out[2].Class, 1);
  EXPECT_EQ(out[2].Box, same) << "the same box in another class survives";
}

TEST(NmsByClass, EmptyInputAndForeignClasses) {
  EXPECT_TRUE(nmsByClass({}, 0.45, 2).empty());
  // With two classes only 0 and 1 are valid. The detections of class 2 and -1 score higher but are
  // dropped, and the 0.5 one of class 1 remains.
  const auto out = nmsByClass(
      {det({0, 0, 1, 1}, 0.9, 2), det({0, 0, 1, 1}, 0.9, -1), det({5, 5, 6, 6}, 0.5, 1)}, 0.45, 2);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Class, 1);
}

}  // namespace
}  // namespace yolo
