// Detect on a 720p frame with the ONNX runner on the CPU, in milliseconds
// per frame, at input sizes 320 and 640 on 1 and 2 threads, for
//   - colour_markers: the generated colour-marker graph (tests/onnx), the
//     model the demo and the tests run;
//   - yolov8n_shapes: a graph with YOLOv8n's layers and fixed random weights,
//     what a real YOLOv8n export costs;
// against the stand-in runtime's colour-marker model (the NPU's stand-in,
// single-threaded) on the same frame. Each figure is the whole Detect:
// letterbox, inference, decoding and suppression.
//
//   build/bin/onnx_bench --benchmark_min_time=2
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

#include "line/onnx/onnx.h"
#include "line/yolo/yolo.h"

namespace {

const std::string kModels = KORVEL_ONNX_MODEL_DIR;

// A 720p frame of the line: four chickens and two cutting boards on a floor.
cv::Mat lineFrame() {
  cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar(70, 80, 90));
  const cv::Scalar chicken(60, 190, 240);
  const cv::Scalar board(200, 100, 40);
  for (int i = 0; i < 4; ++i) {
    cv::ellipse(frame, cv::Point(160 + 300 * i, 260), cv::Size(60, 45), 0, 0, 360, chicken,
                cv::FILLED);
  }
  cv::rectangle(frame, cv::Rect(250, 450, 150, 220), board, cv::FILLED);
  cv::rectangle(frame, cv::Rect(850, 450, 150, 220), board, cv::FILLED);
  return frame;
}

void runDetect(benchmark::State& state, const std::string& model, int imgSz) {
  const int threads = static_cast<int>(state.range(0));
  yolo::DetectorSettings s;
  s.modelPath = model;
  s.imgSz = imgSz;
  s.conf = 0.3;
  s.inferenceThreads = threads;
  auto detector = yolo::NewDetector(s);
  if (!detector) {
    state.SkipWithError(detector.error().message.c_str());
    return;
  }
  onnx::SetInferenceThreads(threads);  // the stand-in's letterbox too
  const cv::Mat frame = lineFrame();
  for (auto _ : state) {
    auto dets = (*detector)->Detect(frame);
    if (!dets) {
      state.SkipWithError(dets.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(dets->data());
  }
}

void BM_ColourMarkersOnnx320(benchmark::State& s) {
  runDetect(s, kModels + "/colour_markers_v8.onnx", 320);
}
void BM_ColourMarkersOnnx640(benchmark::State& s) {
  runDetect(s, kModels + "/colour_markers_v8_640.onnx", 640);
}
void BM_Yolov8nShapesOnnx320(benchmark::State& s) {
  runDetect(s, kModels + "/yolov8n_shapes_320.onnx", 320);
}
void BM_Yolov8nShapesOnnx640(benchmark::State& s) {
  runDetect(s, kModels + "/yolov8n_shapes_640.onnx", 640);
}
void BM_StandIn320(benchmark::State& s) {
  runDetect(s, std::string(KORVEL_TEST_DATA_DIR) + "/colour_markers.json", 320);
}
void BM_StandIn640(benchmark::State& s) {
  runDetect(s, std::string(KORVEL_TEST_DATA_DIR) + "/colour_markers.json", 640);
}

#define KORVEL_PER_THREADS(fn) \
  BENCHMARK(fn)->ArgName("threads")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()
KORVEL_PER_THREADS(BM_StandIn320);
KORVEL_PER_THREADS(BM_StandIn640);
KORVEL_PER_THREADS(BM_ColourMarkersOnnx320);
KORVEL_PER_THREADS(BM_ColourMarkersOnnx640);
KORVEL_PER_THREADS(BM_Yolov8nShapesOnnx320);
KORVEL_PER_THREADS(BM_Yolov8nShapesOnnx640);

}  // namespace

BENCHMARK_MAIN();
