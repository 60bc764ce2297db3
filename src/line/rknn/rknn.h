// The NPU model runner: the one place that talks to the board's model
// runtime (librknnrt, or the project's stand-in on machines without an NPU).
//
// LoadModel reads a compiled model file and loads it; InferenceRGB feeds the
// loaded model one packed RGB image and returns every output tensor as 32-bit
// floats that the caller owns; Release destroys the runtime context.
//
//   auto model = rknn::LoadModel("/opt/korvel-counter/yolo11n.rknn");
//   if (!model) return model.error();           // "rknn_init: error -6"
//   auto outputs = model->InferenceRGB(rgbBytes);
//
// Errors are returned, never printed. Threads: a Context is used by one
// thread at a time (the frame loop's detecting stage); no call takes a lock.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "shared/common/error.h"

namespace rknn {

// A model loaded onto the NPU. Owns the runtime context and destroys it in
// Release or, at the latest, in the destructor. Movable, not copyable.
class Context {
 public:
  Context(Context&& other) noexcept;
  Context& operator=(Context&& other) noexcept;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  // Runs the model once on `inputData`: imgSz x imgSz x 3 bytes, rows top to
  // bottom, each pixel R, G, B. The bytes are handed to the runtime without a
  // copy and must stay valid during the call. Returns one float array per
  // model output, in the runtime's order (an output of n bytes gives n / 4
  // floats), or "rknn_inputs_set: error %d", "rknn_run: error %d",
  // "rknn_outputs_get: error %d" (negative runtime results; zero and
  // positive ones are success), or "rknn: input of N bytes is too large" past
  // the runtime's 32-bit length. A model without outputs gives an empty list.
  // After an error the context stays usable for the next call.
  [[nodiscard]] common::Result<std::vector<std::vector<float>>> InferenceRGB(
      std::span<const std::uint8_t> inputData);

  // Destroys the runtime context; later calls of InferenceRGB fail with
  // "rknn: model not loaded". Calling it again does nothing.
  void Release();

  // The loaded model's numbers of inputs and outputs, as the runtime reports them.
  std::uint32_t nInput() const { return nInput_; }
  std::uint32_t nOutput() const { return nOutput_; }

  // The shape of the first output as the runtime declares it, outermost
  // dimension first (an output of 1 x 6 x 2100 floats gives {1, 6, 2100});
  // empty for a model without outputs. Read once, at load.
  const std::vector<std::uint32_t>& firstOutputDims() const { return firstOutputDims_; }

 private:
  friend common::Result<Context> LoadModel(const std::string& modelPath);
  Context(std::uint64_t ctx, std::uint32_t nInput, std::uint32_t nOutput,
          std::vector<std::uint32_t> firstOutputDims);

  std::uint64_t ctx_ = 0;  // the runtime's handle, valid while loaded_
  bool loaded_ = false;
  std::uint32_t nInput_ = 0;   // kept, not consulted: one input is always bound
  std::uint32_t nOutput_ = 0;  // sizes every output request
  std::vector<std::uint32_t> firstOutputDims_;
};

// Reads the whole file at `modelPath` and loads it onto the NPU. Fails with
// "rknn: read model file: <cause>" when the file cannot be read or is empty,
// with "rknn_init: error %d" when the runtime refuses it (any non-zero
// result), with "rknn_query: error %d" when the runtime cannot tell the
// numbers of inputs and outputs or the first output's shape, and with
// "rknn_query: output 0 declares N dimensions (at most 16)" for a shape the
// record cannot hold (the context is destroyed on these last two). The model
// bytes are not kept.
[[nodiscard]] common::Result<Context> LoadModel(const std::string& modelPath);

}  // namespace rknn
