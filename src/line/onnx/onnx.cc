/*
 * Loads a YOLO export into OpenCV's DNN module and runs it on the CPU. LoadModel first decodes the
 * file with ReadModelFileInfo for its input side and class names, then hands the same bytes to
 * OpenCV, runs the network once and classifies the shape that comes out. InferenceRGB reuses the
 * input blob and the output kept in Model::Net, so the span it returns lasts only until the next
 * call or Release. Exceptions that OpenCV throws while it loads or runs the network are returned
 * as errors.
 */
#include "line/onnx/onnx.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <sstream>

#include "line/onnx/model_file.h"
#include "shared/common/mutex.h"
#include "shared/common/strfmt.h"

namespace onnx {
namespace {

using common::Sprintf;

// Shapes as they appear in the error messages: {1, 3, -1, -1} becomes "1x3x?x?".
std::string dimsText(std::span<const std::int64_t> dims) {
  if (dims.empty()) return "(none)";
  std::string text;
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (i > 0) text += 'x';
    text += dims[i] == kOpenDim ? std::string("?") : std::to_string(dims[i]);
  }
  return text;
}

// The first line of an OpenCV exception, without its source location.
std::string openCvCause(const cv::Exception& e) {
  // err is the bare description; what() is the formatted text with file and line, used only when
  // err is empty.
  std::string text = e.err.empty() ? std::string(e.what()) : e.err;
  const std::size_t newline = text.find('\n');
  if (newline != std::string::npos) text.resize(newline);
  constexpr std::size_t kLongest = 240;
  if (text.size() > kLongest) text = text.substr(0, kLongest) + "...";
  return text;
}

common::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return common::Fail("onnx: read model file: cannot open " + path, common::ErrorKind::kNotFound);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return common::Fail("onnx: read model file: read error in " + path);
  std::string data = std::move(bytes).str();
  // Caught here so that an empty file gets its own message instead of the decoder's complaint
  // about a missing graph.
  if (data.empty()) {
    return common::Fail("onnx: " + path + ": not an ONNX model (an empty file)",
                        common::ErrorKind::kInvalid);
  }
  return data;
}

// The square side of an input declared 1 x 3 x S x S (batch and sides may be
// open); 0 when the sides are open.
common::Result<int> inputSide(std::span<const std::int64_t> dims) {
  const auto bad = [&] {
    return common::Fail("onnx: the model's input of shape " + dimsText(dims) +
                            " is not 1 x 3 x S x S (one RGB image, square)",
                        common::ErrorKind::kInvalid);
  };
  // The size is tested first, since the indexing after it relies on four dimensions.
  if (dims.size() != 4 || (dims[0] != 1 && dims[0] != kOpenDim) || dims[1] != 3) return bad();
  if (dims[2] == kOpenDim && dims[3] == kOpenDim) return 0;
  // A single open side is refused here as well, because -1 differs from the other side. The upper
  // limit keeps the cast to int in range and bounds the blob that LoadModel allocates.
  if (dims[2] != dims[3] || dims[2] < 1 || dims[2] > 16384) return bad();
  return static_cast<int>(dims[2]);
}

}  // namespace

common::Result<OutputForm> RecogniseOutput(std::span<const std::int64_t> dims) {
  // Equal sides are refused because nothing tells which one holds the candidates. Open dimensions
  // are -1 and fail the tests for > 0.
  const bool threeDims = dims.size() == 3 && dims[0] == 1 && dims[1] > 0 && dims[2] > 0 &&
                         dims[1] != dims[2] && dims[1] <= 0xFFFFFFFFLL && dims[2] <= 0xFFFFFFFFLL;
  if (!threeDims) {
    return common::Fail("onnx: model output of shape " + dimsText(dims) +
                            " is neither YOLOv8's 1 x (4 + classes) x N nor YOLOv5's 1 x N x (5 + "
                            "classes)",
                        common::ErrorKind::kInvalid);
  }
  OutputForm form;
  // 1x84x8400 has 84 < 8400, so YOLOv8 with 84 - 4 = 80 classes and 8400 candidates; 1x25200x85 is
  // YOLOv5 with 85 - 5 = 80 classes and 25200 candidates.
  if (dims[1] < dims[2]) {
    form = OutputForm{Layout::kYoloV8, static_cast<int>(dims[1] - 4),
                      static_cast<std::uint32_t>(dims[2])};
  } else {
    form = OutputForm{Layout::kYoloV5, static_cast<int>(dims[2] - 5),
                      static_cast<std::uint32_t>(dims[1])};
  }
  if (form.numClasses < 2) {
    // numClasses can be negative here, for example 3 - 4 = -1 for 1x3x8400; the message then says
    // 0.
    return common::Fail(Sprintf("onnx: the model's output %s holds %d class%s; the counter needs "
                                "two (0 chickens, 1 cutting boards)",
                                dimsText(dims).c_str(), std::max(form.numClasses, 0),
                                form.numClasses == 1 ? "" : "es"),
                        common::ErrorKind::kInvalid);
  }
  return form;
}

// The subtraction is done in int, so 0 cores gives -2 and is raised to 1; unsigned arithmetic
// would wrap to a huge count. 8 cores give 6.
int DefaultInferenceThreads(unsigned cores) { return std::max(1, static_cast<int>(cores) - 2); }

namespace {

// OpenCV's thread count is the process's; it is set only when it changes,
// under a lock, so that detectors made at once (`counter tune`'s replays)
// do not reconfigure OpenCV's pool while another one's inference runs on it.
common::Mutex threadsMutex;
// Zero stands for "not set yet". Counts are raised to at least 1 before the comparison, so the
// first call always reaches OpenCV.
int threadsSet GUARDED_BY(threadsMutex) = 0;

}  // namespace

void SetInferenceThreads(int threads) {
  // OpenCV gives zero and negative counts meanings of their own, so they must not get through.
  threads = std::max(1, threads);
  common::MutexLock lock(threadsMutex);
  if (threads == threadsSet) return;
  cv::setNumThreads(threads);
  threadsSet = threads;
}

// Defined here so that onnx.h need not include OpenCV's DNN header.
struct Model::Net {
  cv::dnn::Net net;
  cv::Mat blob;    // 1 x 3 x S x S floats
  cv::Mat output;  // the last output
};

// These are defaulted here, not in the header, because unique_ptr needs the complete Net to
// destroy it. A move hands over the pointer, so spans into the output stay valid and the source
// model acts as if released.
Model::Model() = default;
Model::Model(Model&&) noexcept = default;
Model& Model::operator=(Model&&) noexcept = default;
Model::~Model() = default;

// Frees the blob and the last output with the network, so spans from InferenceRGB end here. The
// sizes, form and class names remain readable.
void Model::Release() { net_.reset(); }

common::Result<std::span<const float>> Model::InferenceRGB(std::span<const std::uint8_t> rgb) {
  if (!net_) return common::Fail("onnx: model not loaded");
  const auto side = static_cast<std::size_t>(inputSize_);
  const std::size_t plane = side * side;
  // With a side of 320 the plane is 102400 pixels and the input must be 307200 bytes. The loop
  // below indexes rgb without further checks.
  if (rgb.size() != plane * 3) {
    return common::Fail(
        Sprintf("onnx: input of %zu bytes, the model takes %zu", rgb.size(), plane * 3),
        common::ErrorKind::kInvalid);
  }
  // Packed R, G, B bytes to three planes of 0..1.
  float* r = net_->blob.ptr<float>();
  // The planes lie back to back in one continuous blob. The green byte of pixel 1 is rgb[4] and
  // goes to float plane + 1.
  float* g = r + plane;
  float* b = g + plane;
  constexpr float kScale = 1.0f / 255.0f;
  for (std::size_t i = 0; i < plane; ++i) {
    r[i] = static_cast<float>(rgb[3 * i]) * kScale;
    g[i] = static_cast<float>(rgb[3 * i + 1]) * kScale;
    b[i] = static_cast<float>(rgb[3 * i + 2]) * kScale;
  }
  try {
    net_->net.setInput(net_->blob);
    net_->output = net_->net.forward();
  } catch (const cv::Exception& e) {
    return common::Fail("onnx: inference: " + openCvCause(e));
  }
  const cv::Mat& out = net_->output;
  // The span below treats the output as one flat float array, which holds only for this type and
  // without gaps between rows.
  if (out.type() != CV_32F || !out.isContinuous()) {
    return common::Fail("onnx: inference: the output is not continuous 32-bit floats");
  }
  return std::span<const float>(out.ptr<float>(), out.total());
}

namespace {

// Runs the loaded network once on a grey image: the output's real shape.
common::Result<std::vector<std::int64_t>> trialOutputDims(cv::dnn::Net& net, cv::Mat& blob) {
  // The blob's memory is uninitialised after create(), so it is filled before the run.
  blob.setTo(cv::Scalar(114.0 / 255.0));
  try {
    net.setInput(blob);
    cv::Mat out = net.forward();
    std::vector<std::int64_t> dims;
    for (int i = 0; i < out.dims; ++i) dims.push_back(out.size[i]);
    return dims;
  } catch (const cv::Exception& e) {
    return common::Fail("onnx: OpenCV cannot run the model: " + openCvCause(e),
                        common::ErrorKind::kInvalid);
  }
}

}  // namespace

common::Result<Model> LoadModel(const std::string& path, int openInputSize) {
  auto bytes = readFile(path);
  if (!bytes) return std::unexpected(bytes.error());
  // Runs before OpenCV sees the bytes, so a file of another kind gets a short message with its
  // path.
  auto info = ReadModelFileInfo(*bytes);
  if (!info) return common::Fail("onnx: " + path + ": " + info.error().message, info.error().kind);
  auto side = inputSide(info->inputDims);
  if (!side) return std::unexpected(side.error());

  Model model;
  model.net_ = std::make_unique<Model::Net>();
  model.inputSizeFromFile_ = *side != 0;
  model.inputSize_ = *side != 0 ? *side : openInputSize;
  try {
    model.net_->net = cv::dnn::readNetFromONNX(bytes->data(), bytes->size());
    model.net_->net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    model.net_->net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
  } catch (const cv::Exception& e) {
    return common::Fail("onnx: OpenCV cannot load the model: " + openCvCause(e),
                        common::ErrorKind::kInvalid);
  }
  // Gives the file's memory back before the trial run. info holds its own copies, so its names can
  // still be used below.
  bytes->clear();
  bytes->shrink_to_fit();
  const int blobDims[] = {1, 3, model.inputSize_, model.inputSize_};
  model.net_->blob.create(4, blobDims, CV_32F);
  auto dims = trialOutputDims(model.net_->net, model.net_->blob);
  if (!dims) return std::unexpected(dims.error());
  auto form = RecogniseOutput(*dims);
  if (!form) return std::unexpected(form.error());
  model.form_ = *form;
  // The cast loses nothing: RecogniseOutput has already refused dimensions below 1 or above 32
  // bits.
  for (const std::int64_t d : *dims) model.outputDims_.push_back(static_cast<std::uint32_t>(d));

  model.classNames_ = ParseClassNames(info->names);
  // Missing or unreadable names are accepted. A list of another length is refused: three names
  // against an output of 1x6x2100, which holds 6 - 4 = 2 classes, would label the wrong things.
  if (!model.classNames_.empty() &&
      static_cast<int>(model.classNames_.size()) != form->numClasses) {
    return common::Fail(
        Sprintf("onnx: the model's names list %zu classes, its output %s holds %d",
                model.classNames_.size(), dimsText(*dims).c_str(), form->numClasses),
        common::ErrorKind::kInvalid);
  }
  return model;
}

}  // namespace onnx
