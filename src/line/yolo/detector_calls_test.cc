// The detector against a scripted runtime built into this test: outputs of
// shapes and lengths that the stand-in never hands out (four dimensions, a
// padded or a short buffer, no outputs at all) are read as their declared
// shape says, or refused.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "line/yolo/yolo.h"
#include "rknn_api.h"
#include "support/testing.h"

namespace {

constexpr rknn_context kHandle = 5;

// What the scripted runtime answers.
struct ScriptedRuntime {
  std::uint32_t nOutput = 1;
  std::vector<std::uint32_t> dims;  // of output 0
  std::vector<float> output;        // handed out as output 0
};

ScriptedRuntime script;

}  // namespace

extern "C" {

int rknn_init(rknn_context* context, void*, uint32_t, uint32_t, rknn_init_extend*) {
  *context = kHandle;
  return RKNN_SUCC;
}

int rknn_query(rknn_context context, rknn_query_cmd cmd, void* info, uint32_t size) {
  if (context != kHandle) return RKNN_ERR_CTX_INVALID;
  if (cmd == RKNN_QUERY_IN_OUT_NUM && size == sizeof(rknn_input_output_num)) {
    auto* num = static_cast<rknn_input_output_num*>(info);
    num->n_input = 1;
    num->n_output = script.nOutput;
    return RKNN_SUCC;
  }
  if (cmd == RKNN_QUERY_OUTPUT_ATTR && size == sizeof(rknn_tensor_attr)) {
    auto* attr = static_cast<rknn_tensor_attr*>(info);
    if (attr->index != 0) return RKNN_ERR_PARAM_INVALID;
    attr->n_dims = static_cast<uint32_t>(script.dims.size());
    std::memcpy(attr->dims, script.dims.data(), script.dims.size() * sizeof(uint32_t));
    return RKNN_SUCC;
  }
  return RKNN_ERR_PARAM_INVALID;
}

int rknn_inputs_set(rknn_context, uint32_t, rknn_input[]) { return RKNN_SUCC; }

int rknn_run(rknn_context, rknn_run_extend*) { return RKNN_SUCC; }

int rknn_outputs_get(rknn_context, uint32_t n_outputs, rknn_output outputs[], rknn_output_extend*) {
  if (n_outputs != 1) return RKNN_ERR_PARAM_INVALID;
  outputs[0].buf = script.output.data();
  outputs[0].size = static_cast<uint32_t>(script.output.size() * sizeof(float));
  return RKNN_SUCC;
}

int rknn_outputs_release(rknn_context, uint32_t, rknn_output[]) { return RKNN_SUCC; }

int rknn_destroy(rknn_context) { return RKNN_SUCC; }

}  // extern "C"

namespace yolo {
namespace {

using common::Box;

// Two candidates in a 320 x 320 frame (scale 1, no padding), attribute by
// attribute: a chicken at (90, 90)-(110, 110) and a board at (180, 45)-(220, 55).
const std::vector<float> kTwoByAttribute = {100, 200, 100, 50, 20, 40, 20, 10, 0.9f, 0, 0, 0.8f};

std::vector<float> padded(std::vector<float> values, std::vector<float> extra) {
  values.insert(values.end(), extra.begin(), extra.end());
  return values;
}

std::vector<float> shortBy(std::vector<float> values, std::size_t missing) {
  values.resize(values.size() - missing);
  return values;
}

TEST(DetectorOnScriptedRuntime, OutputIsReadAsItsDeclaredShapeSays) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> dims;
    std::vector<float> output;
    const char* error;  // of Detect; empty: the two candidates come back
  } cases[] = {
      {"three dimensions", {1, 6, 2}, kTwoByAttribute, ""},
      {"four dimensions, trailing one", {1, 6, 2, 1}, kTwoByAttribute, ""},
      // Read with three candidates as the stride, this would be garbage.
      {"padded buffer: only the declared floats count",
       {1, 6, 2},
       padded(kTwoByAttribute, {250, 250, 30, 30, 0.95f, 0}),
       ""},
      {"short buffer",
       {1, 6, 2},
       shortBy(kTwoByAttribute, 1),
       "yolo: model output holds 11 floats, fewer than the 12 of its shape 1x6x2"},
  };
  support::TempDir dir;
  const std::string path = dir.File("model.rknn");
  std::ofstream(path) << "scripted";
  const cv::Mat frame(320, 320, CV_8UC3, cv::Scalar(0, 0, 0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script = ScriptedRuntime{1, c.dims, c.output};
    auto detector = NewDetector(path, 320, 0.3, 2, false);
    ASSERT_TRUE(detector.has_value()) << detector.error().message;
    auto dets = (*detector)->Detect(frame);
    if (*c.error != '\0') {
      ASSERT_FALSE(dets.has_value());
      EXPECT_EQ(dets.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(dets.has_value()) << dets.error().message;
    ASSERT_EQ(dets->size(), 2u);
    EXPECT_EQ((*dets)[0].Box, (Box{90, 90, 110, 110}));
    EXPECT_EQ((*dets)[0].Class, 0);
    EXPECT_EQ((*dets)[1].Box, (Box{180, 45, 220, 55}));
    EXPECT_EQ((*dets)[1].Class, 1);
  }
}

TEST(DetectorOnScriptedRuntime, ModelWithoutOutputsIsRefused) {
  support::TempDir dir;
  const std::string path = dir.File("model.rknn");
  std::ofstream(path) << "scripted";
  script = ScriptedRuntime{0, {}, {}};
  auto detector = NewDetector(path, 320, 0.3, 2, false);
  ASSERT_FALSE(detector.has_value());
  EXPECT_EQ(detector.error().message, "yolo: the model has no outputs");
}

}  // namespace
}  // namespace yolo
