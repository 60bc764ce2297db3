// The whole detector on drawn frames with the stand-in runtime's
// colour-marker model: letterbox, run, decode and suppression together must
// give back the drawn shapes in frame pixels.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "line/yolo/yolo.h"
#include "support/testing.h"

namespace yolo {
namespace {

using common::Box;
using support::TempDir;

const std::string kDemoModel = std::string(KORVEL_TEST_DATA_DIR) + "/colour_markers.json";

// BGR colours inside the demo model's ranges, and a background outside both.
const cv::Scalar kChicken(60, 190, 240);  // RGB (240, 190, 60): class 0
// OpenCV scalars are in BGR order, so the constructor arguments run opposite to the RGB triple.
// Swapping them would paint a colour of the other kind or of none.
const cv::Scalar kBoard(200, 100, 40);    // RGB (40, 100, 200): class 1
// In RGB this is (90, 80, 70). Against the ranges written out in the flaky model further down, its
// red is under class 0's minimum of 200 and its blue under class 1's minimum of 150, so the floor
// matches neither class.
const cv::Scalar kFloor(70, 80, 90);

struct Shape {
  Box box;  // continuous: pixels x1 .. x2 - 1 and y1 .. y2 - 1 are painted
  int cls;
};

// Draws into the caller's frame. A cv::Rect excludes its right and bottom edges, so a box from x1
// = 600 to x2 = 900 becomes a width of 300 and fills columns 600 to 899. That matches the
// continuous box the detector is expected to return. Any cls other than 0 is painted as a board.
void paint(cv::Mat& frame, const Shape& s) {
  const cv::Scalar colour = s.cls == 0 ? kChicken : kBoard;
  const cv::Rect r(static_cast<int>(s.box.x1), static_cast<int>(s.box.y1),
                   static_cast<int>(s.box.x2 - s.box.x1), static_cast<int>(s.box.y2 - s.box.y1));
  cv::rectangle(frame, r, colour, cv::FILLED);
}

// Uses a 320 input and a threshold of 0.3, well below the 0.9 the markers score. A failure is
// recorded with EXPECT, because gtest's ASSERT macros cannot be used in a function that returns a
// value. The caller then gets a null pointer and has to stop with its own ASSERT_NE before using
// it.
std::unique_ptr<Detector> demoDetector(const std::string& model = kDemoModel,
                                       std::int64_t numClasses = 2) {
  auto d = NewDetector(model, 320, 0.3, numClasses, false);
  EXPECT_TRUE(d.has_value()) << d.error().message;
  return d ? std::move(*d) : nullptr;
}

// Shapes come back as drawn, ordered by class and, within a class (all
// scores equal), top to bottom. Edges on the letterbox's pixel grid come back
// exactly; other straight edges within half a model-input pixel, that is
// 0.5 / scale frame pixels (3 at 1080p, 2 at 720p).
TEST(DetectorOnFrames, DrawnShapesComeBackInFramePixels) {
  // The grid follows from the scale. 1920 x 1080 into 320 gives 1/6, so edges at multiples of 6
  // fall on whole input pixels (600 / 6 = 100), while 101 / 6 = 16.83 does not. 1280 x 720 gives
  // 1/4 and a grid of 4. Both become 320 x 180 images placed 70 rows down. The extra 1e-9 in the
  // tolerances absorbs floating-point rounding.
  struct Case {
    const char* name;
    int width, height;
    std::vector<Shape> shapes;  // in the expected output order
    double tolerance;           // frame pixels
  } cases[] = {
      {"1080p on the grid",
       1920,
       1080,
       {{{600, 300, 900, 600}, 0},
        {{60, 720, 240, 1080}, 0},
        {{1200, 120, 1440, 240}, 1},
        {{1800, 900, 1920, 1020}, 1}},
       1e-9},
      {"1080p off the grid",
       1920,
       1080,
       {{{101, 203, 350, 401}, 0}, {{1500, 655, 1707, 999}, 0}, {{977, 11, 1201, 148}, 1}},
       3 + 1e-9},
      {"720p on the grid",
       1280,
       720,
       {{{400, 200, 600, 400}, 0}, {{1000, 40, 1280, 120}, 1}, {{0, 600, 160, 720}, 1}},
       1e-9},
      {"720p off the grid",
       1280,
       720,
       {{{13, 17, 215, 303}, 0}, {{641, 402, 777, 555}, 0}, {{1111, 5, 1270, 99}, 1}},
       2 + 1e-9},
  };
  // One detector serves both frame sizes, so geometry left over from a 1080p frame would show up
  // as shifted boxes at 720p.
  auto detector = demoDetector();
  ASSERT_NE(detector, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat frame(c.height, c.width, CV_8UC3, kFloor);
    for (const Shape& s : c.shapes) paint(frame, s);
    // A deep copy is needed here: a plain cv::Mat copy shares its pixels with frame, and the
    // comparison at the end would then compare the frame with itself.
    const cv::Mat before = frame.clone();

    auto dets = detector->Detect(frame);
    ASSERT_TRUE(dets.has_value()) << dets.error().message;
    // Fatal on purpose, as the loop below indexes the detections by the number of shapes.
    ASSERT_EQ(dets->size(), c.shapes.size());
    for (std::size_t i = 0; i < c.shapes.size(); ++i) {
      SCOPED_TRACE(i);
      const Detection& d = (*dets)[i];
      const Box& want = c.shapes[i].box;
      EXPECT_EQ(d.Class, c.shapes[i].cls);
      // The model's output is made of floats, and the float nearest to 0.9 differs from the double
      // 0.9 by about 2e-8, so an exact comparison would fail.
      EXPECT_NEAR(d.Score, 0.9, 1e-6);
      EXPECT_NEAR(d.Box.x1, want.x1, c.tolerance);
      EXPECT_NEAR(d.Box.y1, want.y1, c.tolerance);
      EXPECT_NEAR(d.Box.x2, want.x2, c.tolerance);
      EXPECT_NEAR(d.Box.y2, want.y2, c.tolerance);
      EXPECT_TRUE(d.Keypoints.empty());
    }
    // NORM_INF is the largest absolute difference over all pixels and channels, so 0 means that
    // not one byte changed.
    EXPECT_EQ(cv::norm(frame, before, cv::NORM_INF), 0) << "the frame is only read";
  }
}

TEST(DetectorOnFrames, PaddingOffsetsOfA640x480Frame) {
  // Scale 0.5, placed 40 rows down: a square at (100, 0)-(160, 60) must not
  // move by the padding.
  auto detector = demoDetector();
  ASSERT_NE(detector, nullptr);
  cv::Mat frame(480, 640, CV_8UC3, kFloor);
  paint(frame, {{100, 0, 160, 60}, 0});
  // This square touches the frame's bottom right corner. It lands at (300, 260)-(320, 280) in the
  // input, and y comes back as (260 - 40) / 0.5 = 440. Scaling by 0.5 is exact in binary, which is
  // why the boxes can be compared with EXPECT_EQ.
  paint(frame, {{600, 440, 640, 480}, 1});
  auto dets = detector->Detect(frame);
  ASSERT_TRUE(dets.has_value()) << dets.error().message;
  ASSERT_EQ(dets->size(), 2u);
  EXPECT_EQ((*dets)[0].Box, (Box{100, 0, 160, 60}));
  EXPECT_EQ((*dets)[1].Box, (Box{600, 440, 640, 480}));
}

TEST(DetectorOnFrames, EmptySceneAndMarkersTooSmallGiveNothing) {
  auto detector = demoDetector();
  ASSERT_NE(detector, nullptr);
  cv::Mat frame(1080, 1920, CV_8UC3, kFloor);
  // 12 x 12 frame pixels shrink to 2 x 2 input pixels: below the model's min_area.
  paint(frame, {{600, 600, 612, 612}, 0});
  auto dets = detector->Detect(frame);
  // Finding nothing is a success with an empty list, not an error, so the two conditions are
  // checked separately.
  ASSERT_TRUE(dets.has_value()) << dets.error().message;
  EXPECT_TRUE(dets->empty());
}

// The demo model with its output in `layout`, written into `dir`.
std::string demoModelIn(const TempDir& dir, const std::string& layout, int rows = 2100) {
  // The model file is edited as plain text, not parsed, so both members have to appear in it
  // exactly as spelled here, spaces included.
  std::ifstream in(kDemoModel);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string member = "\"layout\": \"attribute-major\"";
  const std::size_t at = text.find(member);
  EXPECT_NE(at, std::string::npos) << "the demo model declares its layout";
  // The EXPECT above does not stop the function, and std::string::replace throws when given npos
  // as its position, hence the guard.
  if (at != std::string::npos) text.replace(at, member.size(), "\"layout\": \"" + layout + "\"");
  const std::string rowsMember = "\"rows\": 2100";
  text.replace(text.find(rowsMember), rowsMember.size(), "\"rows\": " + std::to_string(rows));
  // Layout and row count are both part of the name, so variants written into the same directory do
  // not overwrite each other.
  const std::string path = dir.File(layout + "-" + std::to_string(rows) + ".json");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before a detector opens it.
  std::ofstream(path) << text;
  return path;
}

// One scene through a model of each layout: the same detections, to the bit.
TEST(DetectorOnFrames, BothOutputLayoutsGiveTheSameDetections) {
  TempDir dir;
  struct Case {
    const char* name;
    int rows;  // candidates in the model's output
  } cases[] = {
      {"2100 candidates, as a YOLO export at 320", 2100},
      {"as many candidates as values per candidate: read candidate-major", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto byCandidate = demoDetector(demoModelIn(dir, "candidate-major", c.rows));
    ASSERT_NE(byCandidate, nullptr);
    // With two classes a candidate holds 4 + 2 = 6 values, so 6 rows make a 6 x 6 output.
    const bool square = c.rows == 6;
    // A square attribute-major output cannot be told from a candidate-major one.
    auto byAttribute = square ? nullptr : demoDetector(demoModelIn(dir, "attribute-major", c.rows));
    cv::Mat frame(1080, 1920, CV_8UC3, kFloor);
    for (const Shape& s : {Shape{{101, 203, 350, 401}, 0}, Shape{{1500, 655, 1707, 999}, 0},
                           Shape{{600, 300, 640, 340}, 0}, Shape{{977, 11, 1201, 148}, 1},
                           Shape{{1800, 900, 1920, 1020}, 1}}) {
      paint(frame, s);
    }
    auto want = byCandidate->Detect(frame);
    ASSERT_TRUE(want.has_value()) << want.error().message;
    // Five shapes also fit into the 6 rows of the square model. That case ends after this count,
    // having no second detector to compare with.
    ASSERT_EQ(want->size(), 5u);
    if (square) continue;
    ASSERT_NE(byAttribute, nullptr);
    auto got = byAttribute->Detect(frame);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    ASSERT_EQ(got->size(), want->size());
    for (std::size_t i = 0; i < want->size(); ++i) {
      SCOPED_TRACE(i);
      // Exact equality is intended: both outputs hold the same floats in a different order, and
      // decoding must do the same arithmetic on them.
      EXPECT_EQ((*got)[i].Box, (*want)[i].Box);
      EXPECT_EQ((*got)[i].Score, (*want)[i].Score);
      EXPECT_EQ((*got)[i].Class, (*want)[i].Class);
    }
  }
}

TEST(DetectorOnFrames, RunFailureIsReturnedAndTheNextFrameIsDetected) {
  TempDir dir;
  const std::string flaky = dir.File("flaky.json");
  // With fail_every_n_runs at 2 the second run fails and the first and third succeed. The three
  // Detect calls below depend on that count, so an extra call before or between them would shift
  // the failure.
  std::ofstream(flaky) << R"({"format": "colour-markers",
      "classes": [{"rgb_min": [200, 150, 0], "rgb_max": [255, 230, 120]},
                  {"rgb_min": [0, 60, 150], "rgb_max": [90, 150, 255]}],
      "min_area": 12, "score": 0.9, "rows": 2100, "fail_every_n_runs": 2})";
  auto detector = demoDetector(flaky);
  ASSERT_NE(detector, nullptr);
  cv::Mat frame(720, 1280, CV_8UC3, kFloor);
  paint(frame, {{400, 200, 600, 400}, 0});

  // value_or turns an error into an empty list, so a failed run shows up as size 0 instead of an
  // access to a missing value.
  EXPECT_EQ(detector->Detect(frame).value_or(std::vector<Detection>{}).size(), 1u);
  auto failed = detector->Detect(frame);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "rknn_run: error -1");
  EXPECT_EQ(detector->Detect(frame).value_or(std::vector<Detection>{}).size(), 1u);
}

TEST(DetectorOnFrames, FramesThatCannotBeLetterboxedAreRefused) {
  auto detector = demoDetector();
  ASSERT_NE(detector, nullptr);
  // The type numbers in the messages are OpenCV's: CV_8UC1 is 0 and CV_32FC3 is 5 + (2 << 3) = 21.
  // The last frame has 1000 rows and 1 column, so the scale is min(0.32, 320) = 0.32 and the width
  // truncates to 0.
  struct Case {
    const char* name;
    cv::Mat frame;
    const char* message;
  } cases[] = {
      {"empty", cv::Mat(), "yolo: empty frame"},
      {"grey", cv::Mat(480, 640, CV_8UC1, cv::Scalar(0)),
       "yolo: frame must be 8-bit with 3 channels, got type 0"},
      {"float", cv::Mat(480, 640, CV_32FC3, cv::Scalar(0, 0, 0)),
       "yolo: frame must be 8-bit with 3 channels, got type 21"},
      {"a line of one column", cv::Mat(1000, 1, CV_8UC3, kFloor),
       "yolo: frame of 1x1000 letterboxes to an empty 0x320 image"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dets = detector->Detect(c.frame);
    ASSERT_FALSE(dets.has_value());
    EXPECT_EQ(dets.error().message, c.message);
  }
  // The detector still works afterwards.
  EXPECT_TRUE(detector->Detect(cv::Mat(720, 1280, CV_8UC3, kFloor)).has_value());
}

TEST(NewDetector, SettingsAndModelErrors) {
  TempDir dir;
  const std::string missing = dir.File("missing.rknn");
  const std::string malformed = dir.File("bad.json");
  // Readable and valid JSON but without classes, so the error has to come from rknn_init and not
  // from reading the file.
  std::ofstream(malformed) << R"({"format": "colour-markers", "classes": [], "rows": 1})";
  // Each row changes one setting of a working set (demo model, 320, 0.3, 2), so the message can be
  // traced to that setting. 1LL << 40 and 1LL << 32 have 32 zero low bits: narrowed to int before
  // the range check, they would be reported as 0. For the last two rows the expected sides are 4 +
  // 7 = 11 and 4 + 1 = 5, and the model's 6 x 2100 has neither.
  struct Case {
    const char* name;
    std::string path;
    std::int64_t imgSz;
    double conf;
    std::int64_t numClasses;
    std::string message;
  } cases[] = {
      {"NUM_CLASSES 0", kDemoModel, 320, 0.3, 0,
       "yolo: NUM_CLASSES 0 is out of range (1 to 10000)"},
      {"NUM_CLASSES -4", kDemoModel, 320, 0.3, -4,
       "yolo: NUM_CLASSES -4 is out of range (1 to 10000)"},
      {"NUM_CLASSES huge", kDemoModel, 320, 0.3, 1LL << 40,
       "yolo: NUM_CLASSES 1099511627776 is out of range (1 to 10000)"},
      {"IMGSZ 0", kDemoModel, 0, 0.3, 2, "yolo: IMGSZ 0 is out of range (1 to 16384)"},
      {"IMGSZ negative", kDemoModel, -320, 0.3, 2, "yolo: IMGSZ -320 is out of range (1 to 16384)"},
      {"IMGSZ beyond int", kDemoModel, 1LL << 32, 0.3, 2,
       "yolo: IMGSZ 4294967296 is out of range (1 to 16384)"},
      {"CONF NaN", kDemoModel, 320, std::numeric_limits<double>::quiet_NaN(), 2,
       "yolo: CONF must be a number, got NaN"},
      {"model missing", missing, 320, 0.3, 2,
       "rknn: read model file: open " + missing + ": No such file or directory"},
      {"model malformed", malformed, 320, 0.3, 2, "rknn_init: error -6"},
      {"NUM_CLASSES other than the model's", kDemoModel, 320, 0.3, 7,
       "yolo: model output of shape 1x6x2100 does not fit NUM_CLASSES 7: expected N x 11 "
       "(candidate-major) or 11 x N (attribute-major), other dimensions 1"},
      {"NUM_CLASSES one short", kDemoModel, 320, 0.3, 1,
       "yolo: model output of shape 1x6x2100 does not fit NUM_CLASSES 1: expected N x 5 "
       "(candidate-major) or 5 x N (attribute-major), other dimensions 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = NewDetector(c.path, c.imgSz, c.conf, c.numClasses, false);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().message, c.message);
  }
}

TEST(NewDetector, OtherInputSizesWork) {
  // The stand-in takes any square input; a 640 input halves the scale error.
  auto d = NewDetector(kDemoModel, 640, 0.3, 2, false);
  ASSERT_TRUE(d.has_value()) << d.error().message;
  cv::Mat frame(1080, 1920, CV_8UC3, kFloor);
  // The scale is 640 / 1920 = 1/3, so these edges lie on the grid of 3 (300 / 3 = 100). As 1/3 is
  // not exact in binary, the box is compared within 1e-9.
  paint(frame, {{300, 150, 450, 300}, 1});
  auto dets = (*d)->Detect(frame);
  ASSERT_TRUE(dets.has_value()) << dets.error().message;
  ASSERT_EQ(dets->size(), 1u);
  EXPECT_EQ((*dets)[0].Class, 1);
  EXPECT_NEAR((*dets)[0].Box.x1, 300, 1e-9);
  EXPECT_NEAR((*dets)[0].Box.y1, 150, 1e-9);
  EXPECT_NEAR((*dets)[0].Box.x2, 450, 1e-9);
  EXPECT_NEAR((*dets)[0].Box.y2, 300, 1e-9);
}

TEST(NewDetector, ReleaseIsIdempotentAndEndsDetection) {
  auto detector = demoDetector();
  ASSERT_NE(detector, nullptr);
  detector->Release();
  detector->Release();
  // The frame itself is valid, so the error can only come from the released model. It must arrive
  // as a returned error, not as a crash on a context that is gone.
  auto dets = detector->Detect(cv::Mat(720, 1280, CV_8UC3, kFloor));
  ASSERT_FALSE(dets.has_value());
  EXPECT_EQ(dets.error().message, "rknn: model not loaded");
}

}  // namespace
}  // namespace yolo
