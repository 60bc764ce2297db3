// Inside the yolo module: the model runners the detector drives, behind one
// face. The NPU runner (librknnrt or the project's stand-in, by .rknn and
// colour-marker files) and the ONNX runner (.onnx files, on the CPU) take
// the same letterboxed packed RGB image and hand out the first output.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "line/onnx/onnx.h"
#include "line/rknn/rknn.h"
#include "shared/common/error.h"

namespace yolo {

class ModelRunner {
 public:
  virtual ~ModelRunner() = default;

  // The first output's floats for one imgSz x imgSz x 3 RGB image, valid
  // until the next call; empty for a model without outputs. The runner's
  // errors pass through unchanged.
  [[nodiscard]] virtual common::Result<std::span<const float>> Run(
      std::span<const std::uint8_t> rgb) = 0;

  // The first output's declared shape, outermost first.
  virtual const std::vector<std::uint32_t>& outputDims() const = 0;

  // Frees the model; later Run calls fail with the runner's "model not loaded".
  virtual void Release() = 0;
};

std::unique_ptr<ModelRunner> NpuRunner(rknn::Context model);
std::unique_ptr<ModelRunner> OnnxRunner(onnx::Model model);

}  // namespace yolo
