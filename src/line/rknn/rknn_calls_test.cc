// The runner's calls into the runtime, checked against a scripted runtime
// that this file implements: what each call is given, which result codes
// count as failures, how outputs are copied and when buffers are released.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "line/rknn/rknn.h"
#include "rknn_api.h"
#include "support/testing.h"

namespace {

constexpr rknn_context kHandle = 77;

// What the scripted runtime answers and what it was given.
struct FakeRuntime {
  // Answers.
  int initResult = 0;
  int queryResult = 0;
  rknn_input_output_num counts{1, 1};
  int attrQueryResult = 0;
  std::vector<std::uint32_t> outputDims{1, 4, 1};  // n_dims is their number
  int inputsSetResult = 0;
  int runResult = 0;
  int outputsGetResult = 0;
  std::vector<std::vector<std::uint8_t>> outputBytes{std::vector<std::uint8_t>(16)};

  // Record of the calls.
  int initCalls = 0;
  std::vector<std::uint8_t> initModel;
  std::uint32_t initFlag = 99;
  bool initExtendNull = false;
  int attrQueries = 0;
  std::uint32_t attrQueryIndex = 99;  // the record's index as the runner set it
  std::uint32_t attrQuerySize = 0;
  int inputsSetCalls = 0;
  std::uint32_t inputsSetCount = 0;
  rknn_input input{};
  int runCalls = 0;
  bool runExtendNull = false;
  int outputsGetCalls = 0;
  std::uint32_t outputsGetCount = 0;
  std::vector<rknn_output> requested;  // the records as the runner prepared them
  int releaseCalls = 0;
  std::uint32_t releaseCount = 0;
  std::vector<const void*> releasedBufs;
  int destroyCalls = 0;
  rknn_context destroyed = 0;
};

FakeRuntime fake;

}  // namespace

extern "C" {

int rknn_init(rknn_context* context, void* model, uint32_t size, uint32_t flag,
              rknn_init_extend* extend) {
  ++fake.initCalls;
  const auto* bytes = static_cast<const std::uint8_t*>(model);
  fake.initModel.assign(bytes, bytes + size);
  fake.initFlag = flag;
  fake.initExtendNull = extend == nullptr;
  if (fake.initResult == 0) *context = kHandle;
  return fake.initResult;
}

int rknn_query(rknn_context context, rknn_query_cmd cmd, void* info, uint32_t size) {
  if (context != kHandle) return RKNN_ERR_CTX_INVALID;
  if (cmd == RKNN_QUERY_IN_OUT_NUM && size == sizeof(rknn_input_output_num)) {
    if (fake.queryResult == 0) std::memcpy(info, &fake.counts, sizeof(fake.counts));
    return fake.queryResult;
  }
  if (cmd == RKNN_QUERY_OUTPUT_ATTR) {
    ++fake.attrQueries;
    fake.attrQuerySize = size;
    if (size != sizeof(rknn_tensor_attr)) return RKNN_ERR_PARAM_INVALID;
    auto* attr = static_cast<rknn_tensor_attr*>(info);
    fake.attrQueryIndex = attr->index;
    if (fake.attrQueryResult < 0) return fake.attrQueryResult;
    attr->n_dims = static_cast<uint32_t>(fake.outputDims.size());
    for (std::size_t i = 0; i < fake.outputDims.size() && i < RKNN_MAX_DIMS; ++i) {
      attr->dims[i] = fake.outputDims[i];
    }
    return fake.attrQueryResult;
  }
  return RKNN_ERR_PARAM_INVALID;
}

int rknn_inputs_set(rknn_context context, uint32_t n_inputs, rknn_input inputs[]) {
  if (context != kHandle) return RKNN_ERR_CTX_INVALID;
  ++fake.inputsSetCalls;
  fake.inputsSetCount = n_inputs;
  fake.input = inputs[0];
  return fake.inputsSetResult;
}

int rknn_run(rknn_context context, rknn_run_extend* extend) {
  if (context != kHandle) return RKNN_ERR_CTX_INVALID;
  ++fake.runCalls;
  fake.runExtendNull = extend == nullptr;
  return fake.runResult;
}

int rknn_outputs_get(rknn_context context, uint32_t n_outputs, rknn_output outputs[],
                     rknn_output_extend* extend) {
  if (context != kHandle || extend != nullptr) return RKNN_ERR_PARAM_INVALID;
  ++fake.outputsGetCalls;
  fake.outputsGetCount = n_outputs;
  fake.requested.assign(outputs, outputs + n_outputs);
  if (fake.outputsGetResult < 0) return fake.outputsGetResult;
  for (uint32_t i = 0; i < n_outputs && i < fake.outputBytes.size(); ++i) {
    outputs[i].index = i;
    outputs[i].buf = fake.outputBytes[i].data();
    outputs[i].size = static_cast<uint32_t>(fake.outputBytes[i].size());
  }
  return fake.outputsGetResult;
}

int rknn_outputs_release(rknn_context context, uint32_t n_outputs, rknn_output outputs[]) {
  if (context != kHandle) return RKNN_ERR_CTX_INVALID;
  ++fake.releaseCalls;
  fake.releaseCount = n_outputs;
  fake.releasedBufs.clear();
  for (uint32_t i = 0; i < n_outputs; ++i) fake.releasedBufs.push_back(outputs[i].buf);
  return -1;  // ignored by the runner
}

int rknn_destroy(rknn_context context) {
  ++fake.destroyCalls;
  fake.destroyed = context;
  return -1;  // ignored by the runner
}

}  // extern "C"

namespace rknn {
namespace {

using support::TempDir;

std::vector<std::uint8_t> floatBytes(const std::vector<float>& values) {
  std::vector<std::uint8_t> bytes(values.size() * sizeof(float));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

class RunnerCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = FakeRuntime{};
    modelPath_ = dir_.File("model.rknn");
    std::ofstream(modelPath_, std::ios::binary) << modelText_;
  }

  Context Load() {
    auto ctx = LoadModel(modelPath_);
    EXPECT_TRUE(ctx.has_value()) << ctx.error().message;
    return std::move(*ctx);
  }

  TempDir dir_;
  std::string modelPath_;
  const std::string modelText_ = std::string("RKNN\0model", 10);
};

TEST_F(RunnerCallsTest, LoadHandsTheWholeFileToInitAndKeepsTheCounts) {
  fake.counts = {1, 3};
  Context ctx = Load();
  EXPECT_EQ(fake.initCalls, 1);
  EXPECT_EQ(std::string(fake.initModel.begin(), fake.initModel.end()), modelText_);
  EXPECT_EQ(fake.initFlag, 0u);
  EXPECT_TRUE(fake.initExtendNull);
  EXPECT_EQ(ctx.nInput(), 1u);
  EXPECT_EQ(ctx.nOutput(), 3u);
}

TEST_F(RunnerCallsTest, FirstOutputShapeIsQueriedByIndexAtLoad) {
  struct Case {
    const char* name;
    rknn_input_output_num counts;
    int attrResult;
    std::vector<std::uint32_t> dims;  // as the runtime reports them
    const char* message;              // empty: loads with these dims
    int attrQueries;
  } cases[] = {
      {"YOLO export 1 x 6 x 2100", {1, 1}, 0, {1, 6, 2100}, "", 1},
      {"several outputs: the first is asked", {1, 3}, 0, {1, 2100, 6}, "", 1},
      {"positive result is success", {1, 1}, 2, {2100, 6}, "", 1},
      {"no dimensions", {1, 1}, 0, {}, "", 1},
      {"16 dimensions fill the record", {1, 1}, 0, std::vector<std::uint32_t>(16, 1), "", 1},
      {"17 dimensions do not fit",
       {1, 1},
       0,
       std::vector<std::uint32_t>(17, 1),
       "rknn_query: output 0 declares 17 dimensions (at most 16)",
       1},
      {"query refused", {1, 1}, -5, {1, 6, 2100}, "rknn_query: error -5", 1},
      {"no outputs: nothing to ask", {1, 0}, 0, {1, 6, 2100}, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake = FakeRuntime{};
    fake.counts = c.counts;
    fake.attrQueryResult = c.attrResult;
    fake.outputDims = c.dims;
    auto ctx = LoadModel(modelPath_);
    EXPECT_EQ(fake.attrQueries, c.attrQueries);
    if (c.attrQueries > 0) {
      EXPECT_EQ(fake.attrQueryIndex, 0u);
      EXPECT_EQ(fake.attrQuerySize, sizeof(rknn_tensor_attr));
    }
    if (*c.message != '\0') {
      ASSERT_FALSE(ctx.has_value());
      EXPECT_EQ(ctx.error().message, c.message);
      EXPECT_EQ(fake.destroyCalls, 1) << "the loaded model is destroyed";
      continue;
    }
    ASSERT_TRUE(ctx.has_value()) << ctx.error().message;
    const std::vector<std::uint32_t> want =
        c.counts.n_output == 0 ? std::vector<std::uint32_t>{} : c.dims;
    EXPECT_EQ(ctx->firstOutputDims(), want);
    const Context moved = std::move(*ctx);
    EXPECT_EQ(moved.firstOutputDims(), want) << "a move keeps the shape";
  }
}

TEST_F(RunnerCallsTest, InitResultsOtherThanZeroFail) {
  struct Case {
    const char* name;
    int result;
    const char* message;  // empty: success
  } cases[] = {
      {"zero loads", 0, ""},
      {"positive fails", 1, "rknn_init: error 1"},
      {"negative fails", -6, "rknn_init: error -6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake = FakeRuntime{};
    fake.initResult = c.result;
    auto ctx = LoadModel(modelPath_);
    if (*c.message == '\0') {
      EXPECT_TRUE(ctx.has_value());
    } else {
      ASSERT_FALSE(ctx.has_value());
      EXPECT_EQ(ctx.error().message, c.message);
      EXPECT_EQ(fake.destroyCalls, 0);  // no context was made
    }
  }
}

TEST_F(RunnerCallsTest, UnreadableOrEmptyFileNeverReachesInit) {
  const std::string empty = dir_.File("empty.rknn");
  std::ofstream(empty).close();
  const std::string missing = dir_.File("missing.rknn");
  const std::string folder = dir_.path().string();
  struct Case {
    const char* name;
    std::string path;
    std::string message;
    common::ErrorKind kind;
  } cases[] = {
      {"missing", missing, "rknn: read model file: open " + missing + ": No such file or directory",
       common::ErrorKind::kNotFound},
      {"directory", folder, "rknn: read model file: read " + folder + ": Is a directory",
       common::ErrorKind::kOther},
      {"empty", empty, "rknn: read model file: " + empty + ": file is empty",
       common::ErrorKind::kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = LoadModel(c.path);
    ASSERT_FALSE(ctx.has_value());
    EXPECT_EQ(ctx.error().message, c.message);
    EXPECT_EQ(ctx.error().kind, c.kind);
  }
  EXPECT_EQ(fake.initCalls, 0);
}

TEST_F(RunnerCallsTest, FailedQueryDestroysTheContext) {
  fake.queryResult = -5;
  auto ctx = LoadModel(modelPath_);
  ASSERT_FALSE(ctx.has_value());
  EXPECT_EQ(ctx.error().message, "rknn_query: error -5");
  EXPECT_EQ(fake.destroyCalls, 1);
  EXPECT_EQ(fake.destroyed, kHandle);
}

TEST_F(RunnerCallsTest, InferenceDescribesTheInputAndRequestsFloatOutputs) {
  fake.counts = {1, 2};
  fake.outputBytes = {std::vector<std::uint8_t>(8), std::vector<std::uint8_t>(4)};
  Context ctx = Load();
  const std::vector<std::uint8_t> image(4 * 4 * 3, 9);

  ASSERT_TRUE(ctx.InferenceRGB(image).has_value());

  EXPECT_EQ(fake.inputsSetCount, 1u);
  EXPECT_EQ(fake.input.index, 0u);
  EXPECT_EQ(fake.input.buf, image.data()) << "the input is handed over without a copy";
  EXPECT_EQ(fake.input.size, image.size());
  EXPECT_EQ(fake.input.pass_through, 0);
  EXPECT_EQ(fake.input.type, RKNN_TENSOR_UINT8);
  EXPECT_EQ(fake.input.fmt, RKNN_TENSOR_NHWC);
  EXPECT_TRUE(fake.runExtendNull);
  EXPECT_EQ(fake.outputsGetCount, 2u);
  ASSERT_EQ(fake.requested.size(), 2u);
  for (const rknn_output& out : fake.requested) {
    EXPECT_EQ(out.want_float, 1);
    EXPECT_EQ(out.is_prealloc, 0);
    EXPECT_EQ(out.index, 0u);
    EXPECT_EQ(out.buf, nullptr);
    EXPECT_EQ(out.size, 0u);
  }
  // The release gets the same records, buffers still set.
  EXPECT_EQ(fake.releaseCalls, 1);
  EXPECT_EQ(fake.releaseCount, 2u);
  ASSERT_EQ(fake.releasedBufs.size(), 2u);
  EXPECT_EQ(fake.releasedBufs[0], fake.outputBytes[0].data());
  EXPECT_EQ(fake.releasedBufs[1], fake.outputBytes[1].data());
}

TEST_F(RunnerCallsTest, EveryOutputIsCopiedInOrderAsWholeFloats) {
  std::vector<float> hundred(100);
  for (std::size_t i = 0; i < hundred.size(); ++i) hundred[i] = 0.5f * static_cast<float>(i);
  std::vector<std::uint8_t> ragged = floatBytes({7.25f, -1.0f});
  ragged.resize(7);  // one whole float and three stray bytes
  fake.counts = {1, 3};
  fake.outputBytes = {floatBytes(hundred), ragged, {}};
  Context ctx = Load();

  auto outs = ctx.InferenceRGB(std::vector<std::uint8_t>(12));
  ASSERT_TRUE(outs.has_value()) << outs.error().message;
  ASSERT_EQ(outs->size(), 3u);
  EXPECT_EQ((*outs)[0], hundred);
  EXPECT_EQ((*outs)[1], std::vector<float>{7.25f});
  EXPECT_TRUE((*outs)[2].empty());
  // The copies belong to the caller: the runtime's buffers may change.
  std::fill(fake.outputBytes[0].begin(), fake.outputBytes[0].end(), 0);
  EXPECT_EQ((*outs)[0][99], 49.5f);
}

TEST_F(RunnerCallsTest, NegativeResultsFailAndPositiveOnesSucceed) {
  struct Case {
    const char* name;
    int inputsSet, run, outputsGet;
    const char* message;  // empty: success
    int releaseCalls;
  } cases[] = {
      {"all zero", 0, 0, 0, "", 1},
      {"all positive", 3, 1, 2, "", 1},
      {"inputs_set negative", -8, 0, 0, "rknn_inputs_set: error -8", 0},
      {"run negative", 0, -1, 0, "rknn_run: error -1", 0},
      {"outputs_get negative, no release", 0, 0, -9, "rknn_outputs_get: error -9", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake = FakeRuntime{};
    Context ctx = Load();
    fake.inputsSetResult = c.inputsSet;
    fake.runResult = c.run;
    fake.outputsGetResult = c.outputsGet;
    auto outs = ctx.InferenceRGB(std::vector<std::uint8_t>(12));
    if (*c.message == '\0') {
      ASSERT_TRUE(outs.has_value()) << outs.error().message;
      EXPECT_EQ(outs->size(), 1u);
    } else {
      ASSERT_FALSE(outs.has_value());
      EXPECT_EQ(outs.error().message, c.message);
    }
    EXPECT_EQ(fake.releaseCalls, c.releaseCalls);
    EXPECT_EQ(fake.destroyCalls, 0) << "an inference error keeps the context";

    // The next frame goes through on the same context.
    fake.inputsSetResult = fake.runResult = fake.outputsGetResult = 0;
    EXPECT_TRUE(ctx.InferenceRGB(std::vector<std::uint8_t>(12)).has_value());
  }
}

TEST_F(RunnerCallsTest, ModelWithoutOutputsGivesAnEmptyListWithoutRequest) {
  fake.counts = {1, 0};
  Context ctx = Load();
  auto outs = ctx.InferenceRGB(std::vector<std::uint8_t>(12));
  ASSERT_TRUE(outs.has_value()) << outs.error().message;
  EXPECT_TRUE(outs->empty());
  EXPECT_EQ(fake.runCalls, 1);
  EXPECT_EQ(fake.outputsGetCalls, 0);
  EXPECT_EQ(fake.releaseCalls, 0);
}

TEST_F(RunnerCallsTest, ReleaseDestroysOnceAndEndsInference) {
  {
    Context ctx = Load();
    Context moved = std::move(ctx);
    moved.Release();
    EXPECT_EQ(fake.destroyCalls, 1);
    EXPECT_EQ(fake.destroyed, kHandle);
    moved.Release();
    EXPECT_EQ(fake.destroyCalls, 1);

    auto outs = moved.InferenceRGB(std::vector<std::uint8_t>(12));
    ASSERT_FALSE(outs.has_value());
    EXPECT_EQ(outs.error().message, "rknn: model not loaded");
    EXPECT_EQ(fake.inputsSetCalls, 0);
  }
  EXPECT_EQ(fake.destroyCalls, 1) << "neither the moved-from nor the released context destroys";

  { Context dropped = Load(); }
  EXPECT_EQ(fake.destroyCalls, 2) << "the destructor releases";
}

}  // namespace
}  // namespace rknn
