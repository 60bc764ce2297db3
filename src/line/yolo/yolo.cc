/*
 * Builds a detector from its settings and turns one frame at a time into detections. NewDetector
 * checks the settings, loads the model by the path's extension and gives the Detector a runner
 * with decoding parameters that stay fixed. Detect then checks, letterboxes, runs and decodes, and
 * returns at the first step that fails. The geometry computed for a frame both places the image
 * and maps the boxes back, so the two uses must share the same values.
 */
#include "line/yolo/yolo.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <opencv2/core.hpp>
#include <span>
#include <thread>
#include <utility>

#include "line/onnx/onnx.h"
#include "line/yolo/decode.h"
#include "line/yolo/letterbox.h"
#include "line/yolo/runner.h"
#include "shared/common/strfmt.h"

namespace yolo {

using common::Sprintf;

// The header only declares DecodeParams, so it cannot be held there by value. Its fields are
// copied into members here and put together again in Detect; a new decoding parameter needs both
// places.
Detector::Detector(std::unique_ptr<ModelRunner> runner, int imgSz, const DecodeParams& params,
                   std::uint64_t outputFloats, std::vector<std::string> notes)
    : runner_(std::move(runner)),
      letterbox_(std::make_unique<LetterboxBuffers>()),
      imgSz_(imgSz),
      conf_(params.conf),
      iouThr_(params.iouThr),
      numClasses_(params.numClasses),
      scoreSigmoid_(params.scoreSigmoid),
      layout_(params.layout),
      objectness_(params.objectness),
      outputFloats_(outputFloats),
      notes_(std::move(notes)) {}

// Defined here because the unique_ptr members can only destroy LetterboxBuffers and ModelRunner
// where these are complete types. It may follow an explicit Release, so a runner must accept a
// second one.
Detector::~Detector() { Release(); }

void Detector::Release() { runner_->Release(); }

common::Result<std::vector<Detection>> Detector::Detect(const cv::Mat& bgrFrame) {
  // 1. Check the frame; only 8-bit BGR frames letterbox into the model input.
  if (bgrFrame.empty()) return common::Fail("yolo: empty frame", common::ErrorKind::kInvalid);
  if (bgrFrame.type() != CV_8UC3) {
    return common::Fail(
        Sprintf("yolo: frame must be 8-bit with 3 channels, got type %d", bgrFrame.type()),
        common::ErrorKind::kInvalid);
  }
  const int h0 = bgrFrame.rows;
  const int w0 = bgrFrame.cols;
  // Fails for a frame whose short side truncates to 0 pixels, such as 1 x 1000 into 320.
  auto geometry = letterboxGeometry(h0, w0, imgSz_);
  if (!geometry) return std::unexpected(geometry.error());

  // 2. Letterbox into a packed RGB image, in the buffers kept for it.
  try {
    letterboxInto(bgrFrame, imgSz_, *geometry, *letterbox_);
  } catch (const cv::Exception& e) {
    return common::Fail(std::string("yolo: letterbox: ") + e.what());
  }

  // 3. Run the model; its errors pass through unchanged.
  const cv::Mat& rgb = letterbox_->rgb;
  // One span over total() * 3 bytes is right only while the image is continuous with three 8-bit
  // channels; for a side of 320 that is 307200 bytes.
  auto first = runner_->Run(std::span<const std::uint8_t>(rgb.data, rgb.total() * 3));
  if (!first) return std::unexpected(first.error());
  // Must come before the length check, which would report an empty output as too short for its
  // shape.
  if (first->empty()) return std::vector<Detection>{};

  // 4. Decode the first output only, as far as its declared shape reaches:
  // an attribute-major output is read with the declared number of
  // candidates as its stride, and a runtime that pads the buffer must not
  // change it. A shorter buffer cannot be read at all.
  if (first->size() < outputFloats_) {
    return common::Fail(Sprintf(
        "yolo: model output holds %zu floats, fewer than the %llu of its shape %s", first->size(),
        static_cast<unsigned long long>(outputFloats_), shapeText(runner_->outputDims()).c_str()));
  }
  DecodeParams params{conf_, iouThr_, numClasses_, scoreSigmoid_, layout_};
  // The braces above stop at the layout. Without this line a YOLOv5 output of 2 classes would be
  // read in steps of 6 values instead of 7.
  params.objectness = objectness_;
  // With a declared shape of 1x6x2100 and a buffer padded to 12800 floats, the decoder gets 12600
  // and still finds 2100 candidates.
  const std::span<const float> declared(first->data(), static_cast<std::size_t>(outputFloats_));
  return decodeOutput(declared, h0, w0, geometry->scale, geometry->dy, geometry->dx, params);
}

bool IsOnnxModelPath(const std::string& modelPath) {
  constexpr std::string_view kExtension = ".onnx";
  // For a shorter path such as "onnx" the unsigned subtraction below would wrap around and substr
  // would throw.
  if (modelPath.size() < kExtension.size()) return false;
  const std::string_view tail =
      std::string_view(modelPath).substr(modelPath.size() - kExtension.size());
  // Only the path's characters are lowered, so kExtension has to stay lower case. The cast is
  // needed because tolower is undefined for negative char values.
  return std::equal(tail.begin(), tail.end(), kExtension.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
}

namespace {

// Settings that would crash or silently disable detection, refused before
// the model is loaded.
common::Status checkSettings(const DetectorSettings& s) {
  // Checked on the 64-bit value, before it is narrowed to int: 4294967616 would otherwise become
  // 320 and pass for a valid size.
  if (s.imgSz < 1 || s.imgSz > kMaxImgSz) {
    return common::Fail(Sprintf("yolo: IMGSZ %lld is out of range (1 to %lld)",
                                static_cast<long long>(s.imgSz), static_cast<long long>(kMaxImgSz)),
                        common::ErrorKind::kInvalid);
  }
  if (s.numClasses < 1 || s.numClasses > kMaxNumClasses) {
    return common::Fail(
        Sprintf("yolo: NUM_CLASSES %lld is out of range (1 to %lld)",
                static_cast<long long>(s.numClasses), static_cast<long long>(kMaxNumClasses)),
        common::ErrorKind::kInvalid);
  }
  // No score compares greater than NaN, so nothing would ever be detected. A negative CONF is let
  // through.
  if (std::isnan(s.conf)) {
    return common::Fail("yolo: CONF must be a number, got NaN", common::ErrorKind::kInvalid);
  }
  return {};
}

// Two 32-bit factors cannot overflow 64 bits, which is why the shape must have been recognised
// first. 1x6x102400 gives 614400; a shape without dimensions would give 1.
std::uint64_t floatsOf(const std::vector<std::uint32_t>& dims) {
  std::uint64_t floats = 1;
  for (const std::uint32_t d : dims) floats *= d;  // two sides past 1 at most
  return floats;
}

// "2 classes: 0 chicken, 1 cutting_board" (the first two names), or "80
// classes (no names in the file)".
std::string classesText(const onnx::Model& model) {
  const int n = model.form().numClasses;
  const auto& names = model.classNames();
  if (names.size() < 2) return Sprintf("%d classes (no names in the file)", n);
  std::string text = Sprintf("%d classes: 0 %s, 1 %s", n, names[0].c_str(), names[1].c_str());
  if (n > 2) text += ", ...";
  return text;
}

std::vector<std::string> onnxNotes(const onnx::Model& model, const DetectorSettings& s,
                                   int threads) {
  const bool v8 = model.form().layout == onnx::Layout::kYoloV8;
  std::vector<std::string> notes;
  notes.push_back(Sprintf("ONNX model: %s output %s | %s | input %d | threads %d",
                          v8 ? "YOLOv8" : "YOLOv5", shapeText(model.outputDims()).c_str(),
                          classesText(model).c_str(), model.inputSize(), threads));
  if (model.inputSizeFromFile() && model.inputSize() != s.imgSz) {
    notes.push_back(Sprintf("ONNX model: its input is %dx%d; IMGSZ %lld is not used",
                            model.inputSize(), model.inputSize(), static_cast<long long>(s.imgSz)));
  }
  if (model.form().numClasses != s.numClasses) {
    notes.push_back(Sprintf("ONNX model: its output holds %d classes; NUM_CLASSES %lld is not used",
                            model.form().numClasses, static_cast<long long>(s.numClasses)));
  }
  return notes;
}

// What a detector on an ONNX model is made of.
struct OnnxParts {
  std::unique_ptr<ModelRunner> runner;
  int side = 0;
  DecodeParams params;
  std::uint64_t floats = 0;
  std::vector<std::string> notes;
};

// Starts from the settings' parameters and replaces what the file decides: class count, layout and
// objectness. CONF, the overlap threshold and the sigmoid switch stay as set.
common::Result<OnnxParts> loadOnnx(const DetectorSettings& s, const DecodeParams& base) {
  // hardware_concurrency may return 0 when the number of cores is unknown, so that value can reach
  // DefaultInferenceThreads.
  const int threads = s.inferenceThreads > 0
                          ? s.inferenceThreads
                          : onnx::DefaultInferenceThreads(std::thread::hardware_concurrency());
  onnx::SetInferenceThreads(threads);
  auto model = onnx::LoadModel(s.modelPath, static_cast<int>(s.imgSz));
  if (!model) return std::unexpected(model.error());
  OnnxParts parts;
  parts.params = base;
  parts.params.numClasses = model->form().numClasses;
  // The form fixes layout and objectness together. For 2 classes, YOLOv8's 1x6xN holds 4 box
  // values and 2 scores by attribute, YOLOv5's 1xNx7 has the objectness as an extra value by
  // candidate.
  const bool v8 = model->form().layout == onnx::Layout::kYoloV8;
  parts.params.layout = v8 ? OutputLayout::kAttributeMajor : OutputLayout::kCandidateMajor;
  parts.params.objectness = !v8;
  parts.side = model->inputSize();
  parts.floats = floatsOf(model->outputDims());
  parts.notes = onnxNotes(*model, s, threads);
  // Comes last because it moves the model away; size, shape and notes are all read from it above.
  parts.runner = OnnxRunner(std::move(*model));
  return parts;
}

}  // namespace

common::Result<std::unique_ptr<Detector>> NewDetector(const DetectorSettings& s) {
  if (auto checked = checkSettings(s); !checked) return std::unexpected(checked.error());
  const DecodeParams base{s.conf, kIouThreshold, static_cast<int>(s.numClasses), s.scoreSigmoid,
                          OutputLayout::kCandidateMajor};
  if (IsOnnxModelPath(s.modelPath)) {
    auto parts = loadOnnx(s, base);
    if (!parts) return std::unexpected(parts.error());
    // make_unique cannot reach the private constructor; the friendship covers this function only,
    // hence the plain new.
    return std::unique_ptr<Detector>(new Detector(std::move(parts->runner), parts->side,
                                                  parts->params, parts->floats,
                                                  std::move(parts->notes)));
  }

  auto model = rknn::LoadModel(s.modelPath);
  if (!model) return std::unexpected(model.error());
  // A model whose output cannot be read would run without ever detecting.
  if (model->nOutput() == 0) {
    return common::Fail("yolo: the model has no outputs", common::ErrorKind::kInvalid);
  }
  auto layout = outputLayout(model->firstOutputDims(), static_cast<int>(s.numClasses));
  if (!layout) return std::unexpected(layout.error());
  DecodeParams params = base;
  params.layout = *layout;
  // Computed in a statement of its own: the order in which call arguments are evaluated is not
  // fixed, so inside the call below the model might already be moved from.
  const std::uint64_t floats = floatsOf(model->firstOutputDims());
  return std::unique_ptr<Detector>(
      new Detector(NpuRunner(std::move(*model)), static_cast<int>(s.imgSz), params, floats, {}));
}

common::Result<std::unique_ptr<Detector>> NewDetector(const std::string& modelPath,
                                                      std::int64_t imgSz, double conf,
                                                      std::int64_t numClasses, bool scoreSigmoid) {
  // inferenceThreads keeps its default of 0, so an ONNX path given here runs with the default
  // thread count.
  DetectorSettings settings;
  settings.modelPath = modelPath;
  settings.imgSz = imgSz;
  settings.conf = conf;
  settings.numClasses = numClasses;
  settings.scoreSigmoid = scoreSigmoid;
  return NewDetector(settings);
}

}  // namespace yolo
