// The runner on the stand-in runtime: the committed demo model loads and
// runs, and each way a load or an inference fails reaches the caller with
// the runner's text.
#include "line/rknn/rknn.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "rknn_api.h"
#include "support/testing.h"

namespace rknn {
namespace {

using support::TempDir;

const std::string kDemoModel = std::string(KORVEL_TEST_DATA_DIR) + "/colour_markers.json";

std::string writeFile(const TempDir& dir, const std::string& name, const std::string& text) {
  const std::string path = dir.File(name);
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// A 320 x 320 RGB image, grey, with one yellow-orange square (columns and
// rows 100..139) and one blue one (columns 200..229, rows 10..29).
std::vector<std::uint8_t> twoMarkers() {
  constexpr int kSide = 320;
  std::vector<std::uint8_t> rgb(kSide * kSide * 3, 90);
  auto fill = [&](int x0, int y0, int x1, int y1, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    for (int y = y0; y <= y1; ++y) {
      for (int x = x0; x <= x1; ++x) {
        std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * kSide + x) * 3];
        p[0] = r;
        p[1] = g;
        p[2] = b;
      }
    }
  };
  fill(100, 100, 139, 139, 240, 180, 40);
  fill(200, 10, 229, 29, 30, 110, 220);
  return rgb;
}

TEST(RunnerOnStandin, DemoModelFindsBothMarkers) {
  auto ctx = LoadModel(kDemoModel);
  ASSERT_TRUE(ctx.has_value()) << ctx.error().message;
  EXPECT_EQ(ctx->nInput(), 1u);
  EXPECT_EQ(ctx->nOutput(), 1u);
  // Attribute-major, as a YOLO export at 320: 6 values x 2100 candidates.
  EXPECT_EQ(ctx->firstOutputDims(), (std::vector<std::uint32_t>{1, 6, 2100}));

  auto outs = ctx->InferenceRGB(twoMarkers());
  ASSERT_TRUE(outs.has_value()) << outs.error().message;
  ASSERT_EQ(outs->size(), 1u);
  const std::vector<float>& out = outs->front();
  ASSERT_EQ(out.size(), 6u * 2100);
  const auto candidate = [&](std::size_t i) {
    std::vector<float> values;
    for (std::size_t k = 0; k < 6; ++k) values.push_back(out[k * 2100 + i]);
    return values;
  };
  EXPECT_EQ(candidate(0), (std::vector<float>{120, 120, 40, 40, 0.9f, 0}));
  EXPECT_EQ(candidate(1), (std::vector<float>{215, 20, 30, 20, 0, 0.9f}));
  EXPECT_EQ(candidate(2), std::vector<float>(6, 0.0f));
  EXPECT_EQ(candidate(2099), std::vector<float>(6, 0.0f));
}

TEST(RunnerOnStandin, LoadFailuresCarryTheRunnerText) {
  TempDir dir;
  const std::string missing = dir.File("nope.rknn");
  struct Case {
    const char* name;
    std::string path;
    std::string message;
  } cases[] = {
      {"unreadable path", missing,
       "rknn: read model file: open " + missing + ": No such file or directory"},
      {"empty file", writeFile(dir, "empty.json", ""),
       "rknn: read model file: " + dir.File("empty.json") + ": file is empty"},
      {"not a model", writeFile(dir, "real.rknn", std::string("RKNN\0\0\x01", 7)),
       "rknn_init: error -6"},
      {"malformed model",
       writeFile(dir, "bad.json", R"({"format": "colour-markers", "classes": []})"),
       "rknn_init: error -6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = LoadModel(c.path);
    ASSERT_FALSE(ctx.has_value());
    EXPECT_EQ(ctx.error().message, c.message);
  }
  static_assert(RKNN_ERR_MODEL_INVALID == -6);
}

TEST(RunnerOnStandin, FailingRunIsReportedAndTheNextFrameRuns) {
  TempDir dir;
  const std::string path = writeFile(dir, "flaky.json", R"({"format": "colour-markers",
      "classes": [{"rgb_min": [200, 150, 0], "rgb_max": [255, 230, 120]}],
      "min_area": 12, "score": 0.9, "rows": 10, "fail_every_n_runs": 2})");
  auto ctx = LoadModel(path);
  ASSERT_TRUE(ctx.has_value()) << ctx.error().message;
  const std::vector<std::uint8_t> image = twoMarkers();

  EXPECT_TRUE(ctx->InferenceRGB(image).has_value());
  auto failed = ctx->InferenceRGB(image);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "rknn_run: error -1");
  auto next = ctx->InferenceRGB(image);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->front()[0], 120.0f);  // candidate-major by default
  static_assert(RKNN_ERR_FAIL == -1);
}

TEST(RunnerOnStandin, InputThatIsNoSquareImageFailsAtInputsSet) {
  auto ctx = LoadModel(kDemoModel);
  ASSERT_TRUE(ctx.has_value()) << ctx.error().message;
  auto outs = ctx->InferenceRGB(std::vector<std::uint8_t>(320 * 240 * 3));
  ASSERT_FALSE(outs.has_value());
  EXPECT_EQ(outs.error().message, "rknn_inputs_set: error -8");
  static_assert(RKNN_ERR_INPUT_INVALID == -8);
}

}  // namespace
}  // namespace rknn
