#include "line/yolo/yolo.h"

#include <cmath>
#include <opencv2/core.hpp>
#include <span>
#include <utility>

#include "line/yolo/decode.h"
#include "line/yolo/letterbox.h"
#include "shared/common/strfmt.h"

namespace yolo {

Detector::Detector(rknn::Context model, int imgSz, double conf, int numClasses, bool scoreSigmoid,
                   OutputLayout layout, std::uint64_t outputFloats)
    : rknn_(std::move(model)),
      letterbox_(std::make_unique<LetterboxBuffers>()),
      imgSz_(imgSz),
      conf_(conf),
      iouThr_(kIouThreshold),
      numClasses_(numClasses),
      scoreSigmoid_(scoreSigmoid),
      layout_(layout),
      outputFloats_(outputFloats) {}

Detector::~Detector() { Release(); }

void Detector::Release() { rknn_.Release(); }

common::Result<std::vector<Detection>> Detector::Detect(const cv::Mat& bgrFrame) {
  // 1. Check the frame; only 8-bit BGR frames letterbox into the model input.
  if (bgrFrame.empty()) return common::Fail("yolo: empty frame", common::ErrorKind::kInvalid);
  if (bgrFrame.type() != CV_8UC3) {
    return common::Fail(
        common::Sprintf("yolo: frame must be 8-bit with 3 channels, got type %d", bgrFrame.type()),
        common::ErrorKind::kInvalid);
  }
  const int h0 = bgrFrame.rows;
  const int w0 = bgrFrame.cols;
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
  auto outputs = rknn_.InferenceRGB(std::span<const std::uint8_t>(rgb.data, rgb.total() * 3));
  if (!outputs) return std::unexpected(outputs.error());
  if (outputs->empty()) return std::vector<Detection>{};

  // 4. Decode the first output only, as far as its declared shape reaches:
  // an attribute-major output is read with the declared number of
  // candidates as its stride, and a runtime that pads the buffer must not
  // change it. A shorter buffer cannot be read at all.
  const std::vector<float>& first = outputs->front();
  if (first.size() < outputFloats_) {
    return common::Fail(
        common::Sprintf("yolo: model output holds %zu floats, fewer than the %llu of its shape %s",
                        first.size(), static_cast<unsigned long long>(outputFloats_),
                        shapeText(rknn_.firstOutputDims()).c_str()));
  }
  const DecodeParams params{conf_, iouThr_, numClasses_, scoreSigmoid_, layout_};
  const std::span<const float> declared(first.data(), static_cast<std::size_t>(outputFloats_));
  return decodeOutput(declared, h0, w0, geometry->scale, geometry->dy, geometry->dx, params);
}

common::Result<std::unique_ptr<Detector>> NewDetector(const std::string& modelPath,
                                                      std::int64_t imgSz, double conf,
                                                      std::int64_t numClasses, bool scoreSigmoid) {
  // Settings that would crash or silently disable detection are refused
  // before the model is loaded.
  if (imgSz < 1 || imgSz > kMaxImgSz) {
    return common::Fail(
        common::Sprintf("yolo: IMGSZ %lld is out of range (1 to %lld)",
                        static_cast<long long>(imgSz), static_cast<long long>(kMaxImgSz)),
        common::ErrorKind::kInvalid);
  }
  if (numClasses < 1 || numClasses > kMaxNumClasses) {
    return common::Fail(
        common::Sprintf("yolo: NUM_CLASSES %lld is out of range (1 to %lld)",
                        static_cast<long long>(numClasses), static_cast<long long>(kMaxNumClasses)),
        common::ErrorKind::kInvalid);
  }
  if (std::isnan(conf)) {
    return common::Fail("yolo: CONF must be a number, got NaN", common::ErrorKind::kInvalid);
  }

  auto model = rknn::LoadModel(modelPath);
  if (!model) return std::unexpected(model.error());

  // A model whose output cannot be read would run without ever detecting.
  if (model->nOutput() == 0) {
    return common::Fail("yolo: the model has no outputs", common::ErrorKind::kInvalid);
  }
  auto layout = outputLayout(model->firstOutputDims(), static_cast<int>(numClasses));
  if (!layout) return std::unexpected(layout.error());
  std::uint64_t floats = 1;
  for (const std::uint32_t d : model->firstOutputDims()) floats *= d;  // two sides past 1 at most
  return std::unique_ptr<Detector>(new Detector(std::move(*model), static_cast<int>(imgSz), conf,
                                                static_cast<int>(numClasses), scoreSigmoid, *layout,
                                                floats));
}

}  // namespace yolo
