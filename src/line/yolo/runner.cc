/*
 * Puts a loaded NPU or ONNX model behind the ModelRunner interface, so that the detector runs,
 * inspects and releases either through the same calls. The factories at the end move the model
 * into its runner, which owns it from then on.
 */
#include "line/yolo/runner.h"

#include <utility>

namespace yolo {
namespace {

class Npu final : public ModelRunner {
 public:
  explicit Npu(rknn::Context model) : model_(std::move(model)) {}

  common::Result<std::span<const float>> Run(std::span<const std::uint8_t> rgb) override {
    auto outputs = model_.InferenceRGB(rgb);
    if (!outputs) return std::unexpected(outputs.error());
    // Kept in the member because the returned span points into it; the next successful run
    // replaces it and so ends that span's validity.
    outputs_ = std::move(*outputs);
    // front() on an empty vector is undefined, so this case has to leave first.
    if (outputs_.empty()) return std::span<const float>{};
    return std::span<const float>(outputs_.front());
  }
  const std::vector<std::uint32_t>& outputDims() const override { return model_.firstOutputDims(); }
  void Release() override { model_.Release(); }

 private:
  rknn::Context model_;
  std::vector<std::vector<float>> outputs_;  // the last run's, owned here
};

class Onnx final : public ModelRunner {
 public:
  explicit Onnx(onnx::Model model) : model_(std::move(model)) {}

  common::Result<std::span<const float>> Run(std::span<const std::uint8_t> rgb) override {
    return model_.InferenceRGB(rgb);
  }
  const std::vector<std::uint32_t>& outputDims() const override { return model_.outputDims(); }
  void Release() override { model_.Release(); }

 private:
  onnx::Model model_;
};

}  // namespace

std::unique_ptr<ModelRunner> NpuRunner(rknn::Context model) {
  return std::make_unique<Npu>(std::move(model));
}

std::unique_ptr<ModelRunner> OnnxRunner(onnx::Model model) {
  return std::make_unique<Onnx>(std::move(model));
}

}  // namespace yolo
