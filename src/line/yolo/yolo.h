// The YOLO detector: one video frame in, the chickens and cutting boards in
// it out, as boxes in frame pixels.
//
// Detect letterboxes the BGR frame into the model's square RGB input (grey
// 114 padding), runs the model through its runner (the NPU's for .rknn and
// colour-marker files, the ONNX runner on the CPU for .onnx files), decodes
// the first output (per candidate: centre x, centre y, width, height, then
// one score per class; candidate by candidate, or attribute by attribute as
// most YOLO exports give it, whichever shape the model declares), maps the
// boxes back into the frame and keeps, within each class, the best of every
// group of overlapping boxes. An ONNX model's output is a YOLOv8 or a YOLOv5
// export's, told apart by its shape (see onnx::RecogniseOutput); its input
// size and class count are the file's.
//
//   auto detector = yolo::NewDetector(cfg.ModelPath, cfg.ImgSz, cfg.Conf,
//                                     cfg.NumClasses, cfg.ScoreSigmoid);
//   if (!detector) { ... "Failed to init YOLO detector: %v" ... }
//   auto dets = (*detector)->Detect(frame);   // class 0 chickens, 1 boards
//
// Threads: a Detector is used by one thread at a time (the frame loop's
// detecting stage); it takes no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <opencv2/core/mat.hpp>
#include <string>
#include <vector>

#include "shared/common/box.h"
#include "shared/common/error.h"

namespace yolo {

struct LetterboxBuffers;
struct DecodeParams;
enum class OutputLayout;
class ModelRunner;

// A keypoint in frame pixels. This detector reports none.
struct Keypoint {
  double X = 0;
  double Y = 0;
};

// One detected object.
struct Detection {
  common::Box Box;                  // frame pixels, x in [0, width], y in [0, height]
  double Score = 0;                 // score of the winning class
  int Class = 0;                    // 0-based index of the winning class
  std::vector<Keypoint> Keypoints;  // always empty here
};

// Overlap threshold of the class-wise suppression; fixed, not configurable.
inline constexpr double kIouThreshold = 0.45;

// Largest accepted IMGSZ and NUM_CLASSES; larger values are refused at creation.
inline constexpr std::int64_t kMaxImgSz = 16384;
inline constexpr std::int64_t kMaxNumClasses = 10000;

// What a detector is made from: the service's settings MODEL_PATH, IMGSZ,
// CONF, NUM_CLASSES, SCORE_SIGMOID and INFERENCE_THREADS.
struct DetectorSettings {
  std::string modelPath;  // ending in .onnx (any case): the ONNX runner; else the NPU's
  std::int64_t imgSz = 320;
  double conf = 0.25;
  std::int64_t numClasses = 2;
  bool scoreSigmoid = false;
  int inferenceThreads = 0;  // ONNX only; 0 or below: onnx::DefaultInferenceThreads
};

// Whether `modelPath` names an ONNX file (its extension, in any case).
bool IsOnnxModelPath(const std::string& modelPath);

// A loaded model with its decoding settings. Owns the runner's model;
// Release (or the destructor) gives it back.
class Detector {
 public:
  Detector(const Detector&) = delete;
  Detector& operator=(const Detector&) = delete;
  ~Detector();

  // Detections in `bgrFrame` (8-bit, 3 channels, BGR; read, never changed),
  // grouped by ascending class and, within a class, best score first.
  // Errors: the runner's inference error unchanged ("rknn_run: error %d",
  // ...); "yolo: empty frame" or "yolo: frame ..." for a frame that is not
  // 8-bit BGR or that letterboxes to an empty image; "yolo: model output
  // holds N floats, fewer than the M of its shape ..." when the runtime hands
  // out a first output shorter than its declared shape (floats past that
  // shape are not read). No output tensor gives an empty list and no error.
  // No result is kept from one call to the next (the letterbox's working
  // images are, so that frames of one size do not allocate them again).
  [[nodiscard]] common::Result<std::vector<Detection>> Detect(const cv::Mat& bgrFrame);

  // Releases the model; later Detect calls fail with the runner's
  // "rknn: model not loaded" / "onnx: model not loaded". Calling it again
  // does nothing.
  void Release();

  // The side of the square model input in use (IMGSZ, or an ONNX file's own).
  int inputSize() const { return imgSz_; }

  // Lines for the start-up console, said once: for an ONNX model its form,
  // classes, input size and threads, and a setting that the file overrides.
  // Empty for the NPU's models.
  const std::vector<std::string>& startupNotes() const { return notes_; }

 private:
  friend common::Result<std::unique_ptr<Detector>> NewDetector(const DetectorSettings&);
  Detector(std::unique_ptr<ModelRunner> runner, int imgSz, const DecodeParams& params,
           std::uint64_t outputFloats, std::vector<std::string> notes);

  std::unique_ptr<ModelRunner> runner_;
  std::unique_ptr<LetterboxBuffers> letterbox_;
  // Settings, fixed at creation.
  const int imgSz_;                   // side of the square model input
  const double conf_;                 // a candidate's best score must be strictly above it
  const double iouThr_;               // kIouThreshold
  const int numClasses_;              // class scores per candidate
  const bool scoreSigmoid_;           // pass raw scores through the logistic function
  const OutputLayout layout_;         // of the first output, from its declared shape
  const bool objectness_;             // YOLOv5's objectness before the class scores
  const std::uint64_t outputFloats_;  // the number of floats that shape declares
  const std::vector<std::string> notes_;
};

// Loads the model at settings.modelPath and keeps the settings. A path
// ending in .onnx loads through the ONNX runner (its errors: "onnx: ...",
// see onnx::LoadModel), sets INFERENCE_THREADS and takes the input size and
// class count from the file; NUM_CLASSES and IMGSZ are then checked but not
// used. Other paths load onto the NPU as below.
[[nodiscard]] common::Result<std::unique_ptr<Detector>> NewDetector(
    const DetectorSettings& settings);

// Loads the model at `modelPath` onto the NPU and keeps the settings
// (IMGSZ, CONF, NUM_CLASSES, SCORE_SIGMOID). Fails with the runner's load
// error unchanged ("rknn: read model file: ...", "rknn_init: error %d"), or
// before loading, with "yolo: IMGSZ ..." / "yolo: NUM_CLASSES ..." /
// "yolo: CONF ..." for an IMGSZ outside 1..kMaxImgSz, a NUM_CLASSES outside
// 1..kMaxNumClasses, or a CONF that is not a number. After loading, the
// first output's declared shape decides its layout (see outputLayout in
// decode.h); "yolo: model output of shape ... does not fit NUM_CLASSES ..."
// refuses a shape that is neither N x (4 + NUM_CLASSES) nor
// (4 + NUM_CLASSES) x N, and "yolo: the model has no outputs" a model
// without any. The loaded model is released on these failures.
[[nodiscard]] common::Result<std::unique_ptr<Detector>> NewDetector(const std::string& modelPath,
                                                                    std::int64_t imgSz, double conf,
                                                                    std::int64_t numClasses,
                                                                    bool scoreSigmoid);

}  // namespace yolo
