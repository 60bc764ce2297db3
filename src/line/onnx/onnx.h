// The ONNX model runner: a YOLO export (.onnx) run on the CPU with OpenCV's
// DNN module, for machines without the board's NPU (an office PC replaying
// a line's footage, `counter tune`, industrial PCs).
//
// LoadModel reads the file, checks that it is an ONNX model with one square
// RGB input and a YOLO output, and runs it once on a grey image to learn the
// output's real shape; InferenceRGB then feeds it one letterboxed packed RGB
// image per frame (as bytes; the runner scales them to 0..1 floats, planes
// R, G, B, as the common exports expect).
//
//   auto model = onnx::LoadModel("/opt/korvel-counter/line3.onnx", 320, 2);
//   if (!model) return model.error();  // "onnx: ...: not an ONNX model (...)"
//   auto output = model->InferenceRGB(rgb);  // model->inputSize() squared pixels
//
// The output is recognised from its shape (see RecogniseOutput). Errors are
// returned, never printed. Threads: a Model is used by one thread at a time;
// OpenCV's own worker threads run each inference (SetInferenceThreads).
#pragma once

#include <cstdint>
#include <memory>
#include <opencv2/core/mat.hpp>
#include <span>
#include <string>
#include <vector>

#include "shared/common/error.h"

namespace onnx {

// The two output forms of the common YOLO exports.
enum class Layout {
  kYoloV8,  // 1 x (4 + classes) x N: all centre x values, then all centre y, ... (YOLOv8, YOLO11)
  kYoloV5,  // 1 x N x (5 + classes): per candidate box, objectness, class scores (YOLOv5)
};

struct OutputForm {
  Layout layout = Layout::kYoloV8;
  int numClasses = 0;            // at least 2
  std::uint32_t candidates = 0;  // N
};

// The form of an output of shape `dims`: three dimensions, the first 1; the
// smaller of the other two holds the values of a candidate (4 + classes
// second: YOLOv8; 5 + classes last: YOLOv5). Fails with "onnx: model output
// of shape 1x6x80x80 is neither YOLOv8's 1 x (4 + classes) x N nor YOLOv5's
// 1 x N x (5 + classes)" and, for fewer than two classes, with "onnx: the
// model's output 1x5x8400 holds 1 class; the counter needs two (0 chickens,
// 1 cutting boards)".
[[nodiscard]] common::Result<OutputForm> RecogniseOutput(std::span<const std::int64_t> dims);

// The number of inference threads when none is set: every core but one for
// the video reader and one for the recorder, at least one. `cores` is what
// the machine reports (0 when it cannot tell: one thread).
int DefaultInferenceThreads(unsigned cores);

// Sets OpenCV's worker threads: they run the ONNX inference and OpenCV's
// other parallel work in this process (the letterbox's resize among it).
// The count is the process's: the last call wins. Safe to call from any
// thread; a call with the count already set does nothing.
void SetInferenceThreads(int threads);

// A loaded ONNX model. Movable, not copyable.
class Model {
 public:
  Model(Model&&) noexcept;
  Model& operator=(Model&&) noexcept;
  ~Model();

  // Runs the model on `rgb`: inputSize() x inputSize() x 3 bytes, rows top
  // to bottom, each pixel R, G, B. Returns the output's floats (outputDims()
  // of them), valid until the next call; "onnx: input of N bytes, the model
  // takes M" for a wrong size, "onnx: inference: ..." when OpenCV fails,
  // "onnx: model not loaded" after Release.
  [[nodiscard]] common::Result<std::span<const float>> InferenceRGB(
      std::span<const std::uint8_t> rgb);

  // Frees the network; later InferenceRGB calls fail. Calling it again does nothing.
  void Release();

  int inputSize() const { return inputSize_; }
  bool inputSizeFromFile() const { return inputSizeFromFile_; }
  const std::vector<std::uint32_t>& outputDims() const { return outputDims_; }
  const OutputForm& form() const { return form_; }
  // From the export's "names" metadata; empty when the file has none.
  const std::vector<std::string>& classNames() const { return classNames_; }

 private:
  struct Net;
  friend common::Result<Model> LoadModel(const std::string&, int);
  Model();

  std::unique_ptr<Net> net_;
  int inputSize_ = 0;
  bool inputSizeFromFile_ = false;
  std::vector<std::uint32_t> outputDims_;
  OutputForm form_;
  std::vector<std::string> classNames_;
};

// Loads the ONNX file at `path`. The input size is the file's; a file that
// leaves it open runs at `openInputSize` (IMGSZ). Fails with "onnx: read
// model file: <cause>", "onnx: <path>: not an ONNX model (...)", "onnx: the
// model's input of shape ... is not 1 x 3 x S x S", "onnx: OpenCV cannot
// load the model: ..." / "... run the model: ...", RecogniseOutput's
// refusals, and "onnx: the model's names list N classes, its output M".
[[nodiscard]] common::Result<Model> LoadModel(const std::string& path, int openInputSize);

}  // namespace onnx
