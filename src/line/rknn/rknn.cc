#include "line/rknn/rknn.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <limits>
#include <type_traits>
#include <utility>

#include "rknn_api.h"
#include "shared/common/strfmt.h"

namespace rknn {
namespace {

static_assert(std::is_integral_v<rknn_context> && sizeof(rknn_context) <= sizeof(std::uint64_t),
              "the runtime's context handle must fit the runner's 64-bit field");

rknn_context handleOf(std::uint64_t ctx) { return static_cast<rknn_context>(ctx); }

std::string errnoText(const char* op, const std::string& path, int err) {
  return common::Sprintf("%s %s: %s", op, path.c_str(), std::strerror(err));
}

// The whole file at `path`. An empty file, or one too long for the runtime's
// 32-bit length, is an error too: neither can be handed to rknn_init.
common::Result<std::vector<std::uint8_t>> readModelFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return common::Fail(errnoText("open", path, err),
                        err == ENOENT ? common::ErrorKind::kNotFound : common::ErrorKind::kOther);
  }
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return common::Fail(errnoText("read", path, err));
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
      ::close(fd);
      return common::Fail(path + ": file is too large for the runtime (4 GiB or more)",
                          common::ErrorKind::kInvalid);
    }
  }
  ::close(fd);
  if (bytes.empty()) {
    return common::Fail(path + ": file is empty", common::ErrorKind::kInvalid);
  }
  return bytes;
}

// The declared shape of output 0. The record is filled by field name only,
// so that this builds against any runtime header that has these fields.
common::Result<std::vector<std::uint32_t>> queryFirstOutputDims(rknn_context ctx) {
  rknn_tensor_attr attr{};
  attr.index = 0;
  if (const int q = rknn_query(ctx, RKNN_QUERY_OUTPUT_ATTR, &attr, sizeof(attr)); q < 0) {
    return common::Fail(common::Sprintf("rknn_query: error %d", q));
  }
  if (attr.n_dims > std::size(attr.dims)) {
    return common::Fail(common::Sprintf("rknn_query: output 0 declares %u dimensions (at most %zu)",
                                        static_cast<unsigned>(attr.n_dims), std::size(attr.dims)),
                        common::ErrorKind::kInvalid);
  }
  return std::vector<std::uint32_t>(attr.dims, attr.dims + attr.n_dims);
}

}  // namespace

Context::Context(std::uint64_t ctx, std::uint32_t nInput, std::uint32_t nOutput,
                 std::vector<std::uint32_t> firstOutputDims)
    : ctx_(ctx),
      loaded_(true),
      nInput_(nInput),
      nOutput_(nOutput),
      firstOutputDims_(std::move(firstOutputDims)) {}

Context::Context(Context&& other) noexcept
    : ctx_(other.ctx_),
      loaded_(std::exchange(other.loaded_, false)),
      nInput_(other.nInput_),
      nOutput_(other.nOutput_),
      firstOutputDims_(std::move(other.firstOutputDims_)) {}

Context& Context::operator=(Context&& other) noexcept {
  if (this != &other) {
    Release();
    ctx_ = other.ctx_;
    loaded_ = std::exchange(other.loaded_, false);
    nInput_ = other.nInput_;
    nOutput_ = other.nOutput_;
    firstOutputDims_ = std::move(other.firstOutputDims_);
  }
  return *this;
}

Context::~Context() { Release(); }

void Context::Release() {
  if (!loaded_) return;
  loaded_ = false;
  (void)rknn_destroy(handleOf(ctx_));
}

common::Result<std::vector<std::vector<float>>> Context::InferenceRGB(
    std::span<const std::uint8_t> inputData) {
  if (!loaded_) return common::Fail("rknn: model not loaded");
  if (inputData.size() > std::numeric_limits<std::uint32_t>::max()) {
    return common::Fail(
        common::Sprintf("rknn: input of %zu bytes is too large for the runtime", inputData.size()),
        common::ErrorKind::kInvalid);
  }
  const rknn_context ctx = handleOf(ctx_);

  // 1. Bind the caller's bytes as input 0; the runtime converts them itself.
  rknn_input input{};
  input.index = 0;
  input.buf = const_cast<std::uint8_t*>(inputData.data());  // read only by the runtime
  input.size = static_cast<std::uint32_t>(inputData.size());
  input.pass_through = 0;
  input.type = RKNN_TENSOR_UINT8;
  input.fmt = RKNN_TENSOR_NHWC;
  if (const int ret = rknn_inputs_set(ctx, 1, &input); ret < 0) {
    return common::Fail(common::Sprintf("rknn_inputs_set: error %d", ret));
  }

  // 2. Run.
  if (const int ret = rknn_run(ctx, nullptr); ret < 0) {
    return common::Fail(common::Sprintf("rknn_run: error %d", ret));
  }
  if (nOutput_ == 0) return std::vector<std::vector<float>>{};

  // 3. Fetch every output as floats in buffers the runtime owns.
  std::vector<rknn_output> outputs(nOutput_);
  for (rknn_output& out : outputs) {
    out = rknn_output{};
    out.want_float = 1;
    out.is_prealloc = 0;
  }
  if (const int ret = rknn_outputs_get(ctx, nOutput_, outputs.data(), nullptr); ret < 0) {
    return common::Fail(common::Sprintf("rknn_outputs_get: error %d", ret));
  }

  // 4. Copy each into a caller-owned array, then give the buffers back.
  std::vector<std::vector<float>> result;
  result.reserve(nOutput_);
  for (const rknn_output& out : outputs) {
    const std::size_t count = out.size / sizeof(float);
    std::vector<float> values(count);
    if (count > 0) std::memcpy(values.data(), out.buf, count * sizeof(float));
    result.push_back(std::move(values));
  }
  (void)rknn_outputs_release(ctx, nOutput_, outputs.data());
  return result;
}

common::Result<Context> LoadModel(const std::string& modelPath) {
  // 1. Read the model; the bytes live only until the runtime has them.
  auto bytes = readModelFile(modelPath);
  if (!bytes) return common::WrapFail("rknn: read model file", bytes.error());

  // 2. Load it. Only 0 is success here, a positive result fails too.
  rknn_context ctx{};
  const int ret =
      rknn_init(&ctx, bytes->data(), static_cast<std::uint32_t>(bytes->size()), 0, nullptr);
  if (ret != 0) return common::Fail(common::Sprintf("rknn_init: error %d", ret));

  // 3. Ask for the model's numbers of inputs and outputs.
  rknn_input_output_num num{};
  if (const int q = rknn_query(ctx, RKNN_QUERY_IN_OUT_NUM, &num, sizeof(num)); q < 0) {
    (void)rknn_destroy(ctx);
    return common::Fail(common::Sprintf("rknn_query: error %d", q));
  }

  // 4. And for the first output's shape, which tells how to read it.
  std::vector<std::uint32_t> dims;
  if (num.n_output > 0) {
    auto queried = queryFirstOutputDims(ctx);
    if (!queried) {
      (void)rknn_destroy(ctx);
      return std::unexpected(queried.error());
    }
    dims = std::move(*queried);
  }
  return Context(static_cast<std::uint64_t>(ctx), num.n_input, num.n_output, std::move(dims));
}

}  // namespace rknn
