#include "generator/scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <vector>

#include "support/testing.h"

namespace conveyor {
namespace {

struct Counts {
  int rtl, ltr, both;
};

void expectCrossed(const nlohmann::ordered_json& crossed, const Counts& want) {
  EXPECT_EQ(crossed["rtl"].get<int>(), want.rtl);
  EXPECT_EQ(crossed["ltr"].get<int>(), want.ltr);
  EXPECT_EQ(crossed["both"].get<int>(), want.both);
}

Options small() {
  Options o;
  o.width = 640;
  o.height = 360;
  return o;
}

// The ground truth of each kind of scene, batch by batch.
TEST(SceneTest, GroundTruthPerScenario) {
  struct Case {
    const char* name;
    std::function<void(Options&)> setup;
    Counts chickens;  // per batch
    Counts boards;    // per batch
    int boardsInLastBatch;
  };
  const Case cases[] = {
      {"plain right to left", [](Options&) {}, {5, 0, 5}, {1, 0, 1}, 1},
      {"left to right", [](Options& o) { o.motion = "ltr"; }, {0, 5, 5}, {0, 1, 1}, 1},
      {"back and forth crosses both ways once each",
       [](Options& o) { o.backForthEvery = 2; },
       {5, 2, 5},
       {1, 0, 1},
       1},
      {"occluded while crossing is still a crossing",
       [](Options& o) { o.occludeEvery = 1; },
       {5, 0, 5},
       {1, 0, 1},
       1},
      {"stopping on the line counts once",
       [](Options& o) { o.stopEvery = 2; },
       {5, 0, 5},
       {1, 0, 1},
       1},
      {"side by side", [](Options& o) { o.sideBySideEvery = 2; }, {5, 0, 5}, {1, 0, 1}, 1},
      {"jitter", [](Options& o) { o.jitter = 2; }, {5, 0, 5}, {1, 0, 1}, 1},
      {"last batch left open", [](Options& o) { o.finalBoard = false; }, {5, 0, 5}, {1, 0, 1}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = small();
    c.setup(o);
    auto scene = planScene(o);
    ASSERT_TRUE(scene.has_value()) << scene.error();
    EXPECT_TRUE(layoutWarnings(*scene).empty());
    const auto truth = groundTruth(*scene, false);
    ASSERT_EQ(truth["batches"].size(), 2u);
    for (size_t b = 0; b < 2; ++b) {
      SCOPED_TRACE("batch " + std::to_string(b + 1));
      const auto& batch = truth["batches"][b];
      EXPECT_EQ(batch["chickens"].get<int>(), 5);
      expectCrossed(batch["crossed"], c.chickens);
      if (b == 0 || c.boardsInLastBatch == 1) {
        expectCrossed(batch["boards_crossed"], c.boards);
      } else {
        EXPECT_EQ(batch["boards"].get<int>(), 0);
      }
    }
    EXPECT_EQ(truth["line_x"].get<int>(), 320);
    EXPECT_EQ(truth["frames"].get<int>(), scene->frames);
  }
}

// A video cut short counts only what happens within its frames.
TEST(SceneTest, DurationCutsTheTruth) {
  Options o = small();
  auto full = planScene(o);
  ASSERT_TRUE(full.has_value());
  const int firstCross = groundTruth(*full, false)["batches"][0]["first_crossing_frame"].get<int>();
  o.durationSec = (firstCross + 1) / o.fps;  // ends on the frame of the first crossing
  auto cut = planScene(o);
  ASSERT_TRUE(cut.has_value());
  const auto truth = groundTruth(*cut, false);
  EXPECT_EQ(truth["frames"].get<int>(), firstCross + 1);
  EXPECT_EQ(truth["total"]["crossed"]["rtl"].get<int>(), 1);
}

// The special movements look as they are meant to.
TEST(SceneTest, MovementsKeepTheirShape) {
  Options o = small();
  o.occludeEvery = 3;     // chicken 3 leads a pair
  o.stopEvery = 5;        // chicken 5 leads a pair, so its partner stops with it
  o.sideBySideEvery = 2;  // pairs 1+2, 3+4, 5+6
  o.chickensPerBatch = 6;
  auto scene = planScene(o);
  ASSERT_TRUE(scene.has_value());
  const double lineX = scene->lineX;
  const std::vector<Object>& objects = scene->objects;
  int occluded = 0, stopped = 0, pairs = 0;
  for (size_t i = 0; i < objects.size(); ++i) {
    const Object& obj = objects[i];
    SCOPED_TRACE("object " + std::to_string(obj.id));
    const auto has = [&](const char* f) {
      return std::find(obj.features.begin(), obj.features.end(), f) != obj.features.end();
    };
    if (has("occluded")) {
      ++occluded;
      // The hidden frames sit where the centre passes the line.
      int hidden = 0;
      for (const Sample& s : obj.path) {
        if (!s.visible && s.x > 0 && s.x < o.width) {
          ++hidden;
          EXPECT_LT(std::fabs(s.x - lineX), 3 * scene->speed);
        }
      }
      EXPECT_EQ(hidden, o.occludeFrames);
    }
    if (has("stop")) {
      ++stopped;
      // Held still with the centre just past the line and the body on it.
      int still = 0;
      for (size_t k = 1; k < obj.path.size(); ++k) {
        if (obj.path[k].x == obj.path[k - 1].x) {
          ++still;
          EXPECT_LT(obj.path[k].x, lineX);
          EXPECT_GT(obj.path[k].x + obj.w / 2, lineX);
        }
      }
      EXPECT_EQ(still, static_cast<int>(std::lround(o.stopSec * o.fps)));
    }
    if (has("side_by_side") && i > 0 && objects[i - 1].startFrame == obj.startFrame) {
      // The pair shares its columns in different lanes.
      ++pairs;
      const Object& lead = objects[i - 1];
      ASSERT_EQ(lead.path.size(), obj.path.size());
      for (size_t k = 0; k < obj.path.size(); ++k) {
        EXPECT_EQ(lead.path[k].x, obj.path[k].x);
      }
      EXPECT_GT(std::fabs(lead.path[0].y - obj.path[0].y), obj.h * 1.5);
    }
  }
  EXPECT_EQ(occluded, 2);  // one per batch
  EXPECT_EQ(stopped, 4);   // a pair per batch
  EXPECT_EQ(pairs, 6);
}

// Between two frames in which it is seen, no object moves more than a tenth
// of its width (the tracker matches at IoU above 0.8).
TEST(SceneTest, MotionStaysWithinTrackerReach) {
  Options o = small();
  o.jitter = 1.5;
  o.backForthEvery = 3;
  o.stopEvery = 4;
  auto scene = planScene(o);
  ASSERT_TRUE(scene.has_value());
  for (const Object& obj : scene->objects) {
    for (size_t k = 1; k < obj.path.size(); ++k) {
      if (obj.path[k].visible && obj.path[k - 1].visible) {
        ASSERT_LT(std::fabs(obj.path[k].x - obj.path[k - 1].x), 0.1 * obj.w) << obj.id;
      }
    }
  }
}

// Box noise moves each drawn box by a fresh amount in every frame, within its
// bounds, and leaves the layout and the crossings of the scene as they were.
TEST(SceneTest, BoxNoiseIsFreshEveryFrameAndBounded) {
  Options o = small();
  auto clean = planScene(o);
  o.wander = 4;
  o.breathe = 0.06;
  auto noisy = planScene(o);
  ASSERT_TRUE(clean.has_value() && noisy.has_value());
  ASSERT_EQ(clean->objects.size(), noisy->objects.size());
  double largestOffset = 0, largestStep = 0, largestScale = 0;
  for (size_t i = 0; i < clean->objects.size(); ++i) {
    const Object& a = clean->objects[i];
    const Object& b = noisy->objects[i];
    SCOPED_TRACE("object " + std::to_string(a.id));
    ASSERT_EQ(a.startFrame, b.startFrame);
    ASSERT_EQ(a.path.size(), b.path.size());
    double prevOffset = 0;
    for (size_t k = 0; k < a.path.size(); ++k) {
      const double offset = b.path[k].x - a.path[k].x;
      ASSERT_LE(std::fabs(offset), o.wander);
      ASSERT_LE(std::fabs(b.path[k].y - a.path[k].y), o.wander);
      for (double scale : {b.path[k].scaleW, b.path[k].scaleH}) {
        ASSERT_LE(std::fabs(scale - 1), o.breathe);
        largestScale = std::max(largestScale, std::fabs(scale - 1));
      }
      EXPECT_EQ(a.path[k].scaleW, 1.0);
      largestOffset = std::max(largestOffset, std::fabs(offset));
      if (k > 0) largestStep = std::max(largestStep, std::fabs(offset - prevOffset));
      prevOffset = offset;
    }
  }
  // Spread over the whole range, and not a smooth walk: consecutive offsets
  // differ by more than the shake's limit of half the amplitude.
  EXPECT_GT(largestOffset, 0.9 * o.wander);
  EXPECT_GT(largestStep, o.wander);
  EXPECT_GT(largestScale, 0.9 * o.breathe);
  // Every chicken still crosses once along the belt (a noisy centre may also
  // step back over the line now and then).
  const auto truth = groundTruth(*noisy, false);
  EXPECT_EQ(truth["total"]["crossed"]["rtl"].get<int>(), 10);
  EXPECT_EQ(truth["total"]["crossed"]["both"].get<int>(), 10);
}

// The drawn marker has the sample's breathing size.
TEST(SceneTest, BreathingChangesTheDrawnSize) {
  Options o = small();
  o.breathe = 0.2;
  o.chickensPerBatch = 1;
  o.batches = 1;
  o.finalBoard = false;
  auto scene = planScene(o);
  ASSERT_TRUE(scene.has_value());
  const Object& chicken = scene->objects.front();
  int checked = 0;
  for (size_t k = 0; k < chicken.path.size(); ++k) {
    const Sample& s = chicken.path[k];
    if (s.x - chicken.w < 0 || s.x + chicken.w > o.width) continue;  // wholly in the picture
    const cv::Mat frame = renderFrame(*scene, chicken.startFrame + static_cast<int>(k));
    cv::Mat mask;
    cv::inRange(frame, kChickenBGR - cv::Scalar::all(30), kChickenBGR + cv::Scalar::all(30), mask);
    const cv::Rect drawn = cv::boundingRect(mask);
    SCOPED_TRACE("frame " + std::to_string(k));
    EXPECT_NEAR(drawn.width, chicken.w * s.scaleW, 2.0);
    EXPECT_NEAR(drawn.height, chicken.h * s.scaleH, 2.0);
    ++checked;
  }
  EXPECT_GT(checked, 10);
}

TEST(SceneTest, RejectsOptionsThatCannotMakeAScene) {
  struct Case {
    const char* name;
    std::function<void(Options&)> setup;
  };
  const Case cases[] = {
      {"odd width", [](Options& o) { o.width = 641; }},
      {"tiny frame", [](Options& o) { o.height = 32; }},
      {"zero fps", [](Options& o) { o.fps = 0; }},
      {"unknown direction", [](Options& o) { o.motion = "up"; }},
      {"negative chickens", [](Options& o) { o.chickensPerBatch = -1; }},
      {"jitter as large as the stop margin", [](Options& o) { o.jitter = 20; }},
      {"negative speed", [](Options& o) { o.speed = -1; }},
      {"negative wander", [](Options& o) { o.wander = -1; }},
      {"wander as large as the stop margin", [](Options& o) { o.wander = 20; }},
      {"negative breathe", [](Options& o) { o.breathe = -0.01; }},
      {"breathe beyond a quarter", [](Options& o) { o.breathe = 0.3; }},
      {"breathe not a number", [](Options& o) { o.breathe = std::nan(""); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = small();
    c.setup(o);
    EXPECT_FALSE(planScene(o).has_value());
  }
}

// Connected regions of one marker colour, at least 12 pixels, in the frame
// letterboxed to 320 x 320 as the detector sees it.
int markerComponents(const cv::Mat& frame, const cv::Scalar& lowBGR, const cv::Scalar& highBGR) {
  const double scale = 320.0 / std::max(frame.cols, frame.rows);
  cv::Mat resized;
  cv::resize(frame, resized, cv::Size(), scale, scale, cv::INTER_LINEAR);
  cv::Mat mask;
  cv::inRange(resized, lowBGR, highBGR, mask);
  cv::Mat labels, stats, centroids;
  const int n = cv::connectedComponentsWithStats(mask, labels, stats, centroids, 8);
  int big = 0;
  for (int i = 1; i < n; ++i) {
    big += stats.at<int>(i, cv::CC_STAT_AREA) >= 12;
  }
  return big;
}

struct OnScreen {
  int visible = 0;  // drawn, at least in part
  int whole = 0;    // drawn and fully inside the frame
};

OnScreen countOnScreen(const Scene& scene, int frame, Kind kind) {
  OnScreen c;
  for (const Object& obj : scene.objects) {
    const int i = frame - obj.startFrame;
    if (obj.kind != kind || i < 0 || i >= static_cast<int>(obj.path.size()) ||
        !obj.path[i].visible) {
      continue;
    }
    ++c.visible;
    const double x = obj.path[i].x;
    c.whole += x - obj.w / 2 >= 0 && x + obj.w / 2 <= scene.options.width;
  }
  return c;
}

// Every chicken and board that is wholly in the picture is one marker region
// of its own, large enough for the detector, before and after H.264 coding.
TEST(SceneTest, MarkersStayDetectableThroughEncoding) {
  const cv::Scalar chickenLow(0, 150, 200), chickenHigh(120, 230, 255);
  const cv::Scalar boardLow(150, 60, 0), boardHigh(255, 150, 90);
  Options o = small();
  o.jitter = 1.5;
  o.occludeEvery = 4;
  o.backForthEvery = 5;
  o.sideBySideEvery = 3;
  o.stopEvery = 7;
  o.chickensPerBatch = 7;
  o.stopSec = 1;
  auto scene = planScene(o);
  ASSERT_TRUE(scene.has_value());

  support::TempDir dir;
  const std::string path = dir.File("scene.mp4");
  {
    cv::VideoWriter writer(path, cv::VideoWriter::fourcc('a', 'v', 'c', '1'), o.fps,
                           cv::Size(o.width, o.height), true);
    ASSERT_TRUE(writer.isOpened());
    for (int f = 0; f < scene->frames; ++f) {
      writer.write(renderFrame(*scene, f));
    }
  }

  cv::VideoCapture capture(path);
  ASSERT_TRUE(capture.isOpened());
  int decoded = 0;
  for (cv::Mat frame; capture.read(frame); ++decoded) {
    SCOPED_TRACE("frame " + std::to_string(decoded));
    const cv::Mat rendered = renderFrame(*scene, decoded);
    for (const cv::Mat* image : std::initializer_list<const cv::Mat*>{&rendered, &frame}) {
      const OnScreen chickens = countOnScreen(*scene, decoded, Kind::kChicken);
      const int chickenRegions = markerComponents(*image, chickenLow, chickenHigh);
      ASSERT_GE(chickenRegions, chickens.whole);
      ASSERT_LE(chickenRegions, chickens.visible);
      const OnScreen boards = countOnScreen(*scene, decoded, Kind::kBoard);
      const int boardRegions = markerComponents(*image, boardLow, boardHigh);
      ASSERT_GE(boardRegions, boards.whole);
      ASSERT_LE(boardRegions, boards.visible);
    }
  }
  EXPECT_EQ(decoded, scene->frames);
}

}  // namespace
}  // namespace conveyor
