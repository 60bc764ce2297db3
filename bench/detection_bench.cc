// Detect on 720p and 1080p frames with a few markers, and its parts: the
// letterbox, the model run through the runner (the stand-in's run on the
// CPU here), and decoding of a 2100-candidate output in either layout with
// suppression. The CPU
// side of detection is Detect minus the model run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "line/rknn/rknn.h"
#include "line/yolo/decode.h"
#include "line/yolo/letterbox.h"
#include "line/yolo/yolo.h"

namespace {

constexpr int kImgSz = 320;
constexpr int kRows = 2100;

std::string modelPath() {
  const char* path = std::getenv("KORVEL_BENCH_MODEL");
  return path != nullptr && *path != '\0'
             ? path
             : std::string(KORVEL_TEST_DATA_DIR) + "/colour_markers.json";
}

// A frame of the line: a floor with four chickens and two cutting boards.
cv::Mat lineFrame(int width, int height) {
  cv::Mat frame(height, width, CV_8UC3, cv::Scalar(70, 80, 90));
  const double sx = width / 1920.0;
  const double sy = height / 1080.0;
  const auto rect = [&](int x, int y, int w, int h, cv::Scalar bgr) {
    cv::rectangle(frame, cv::Rect(int(x * sx), int(y * sy), int(w * sx), int(h * sy)), bgr,
                  cv::FILLED);
  };
  const cv::Scalar chicken(60, 190, 240);
  const cv::Scalar board(200, 100, 40);
  rect(200, 300, 180, 140, chicken);
  rect(650, 320, 170, 150, chicken);
  rect(1100, 280, 190, 160, chicken);
  rect(1500, 350, 160, 130, chicken);
  rect(300, 700, 400, 200, board);
  rect(1200, 720, 380, 190, board);
  return frame;
}

void setSize(benchmark::State& state, int& width, int& height) {
  width = state.range(0) == 1080 ? 1920 : 1280;
  height = static_cast<int>(state.range(0));
}

void BM_Detect(benchmark::State& state) {
  int width = 0;
  int height = 0;
  setSize(state, width, height);
  auto detector = yolo::NewDetector(modelPath(), kImgSz, 0.3, 2, false);
  if (!detector) {
    state.SkipWithError(detector.error().message.c_str());
    return;
  }
  const cv::Mat frame = lineFrame(width, height);
  std::size_t found = 0;
  for (auto _ : state) {
    auto dets = (*detector)->Detect(frame);
    if (!dets) {
      state.SkipWithError(dets.error().message.c_str());
      return;
    }
    found = dets->size();
    benchmark::DoNotOptimize(dets->data());
  }
  state.counters["detections"] = static_cast<double>(found);
}
BENCHMARK(BM_Detect)->Arg(720)->Arg(1080)->Unit(benchmark::kMillisecond);

void BM_Letterbox(benchmark::State& state) {
  int width = 0;
  int height = 0;
  setSize(state, width, height);
  const cv::Mat frame = lineFrame(width, height);
  const auto geometry = yolo::letterboxGeometry(height, width, kImgSz);
  for (auto _ : state) {
    cv::Mat rgb = yolo::letterboxImage(frame, kImgSz, *geometry);
    benchmark::DoNotOptimize(rgb.data);
  }
}
BENCHMARK(BM_Letterbox)->Arg(720)->Arg(1080)->Unit(benchmark::kMillisecond);

// The model's own run as the detector sees it: set input, run, copy the output.
void BM_ModelRun(benchmark::State& state) {
  auto model = rknn::LoadModel(modelPath());
  if (!model) {
    state.SkipWithError(model.error().message.c_str());
    return;
  }
  const cv::Mat frame = lineFrame(1920, 1080);
  const cv::Mat rgb =
      yolo::letterboxImage(frame, kImgSz, *yolo::letterboxGeometry(1080, 1920, kImgSz));
  const std::span<const std::uint8_t> bytes(rgb.data, rgb.total() * 3);
  for (auto _ : state) {
    auto outs = model->InferenceRGB(bytes);
    if (!outs) {
      state.SkipWithError(outs.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(outs->data());
  }
}
BENCHMARK(BM_ModelRun)->Unit(benchmark::kMillisecond);

// Decoding 2100 candidates of which `candidates` score above CONF, in
// clusters of five overlapping boxes per object as a real model gives them,
// laid out candidate by candidate (second argument 0) or attribute by
// attribute (1, as YOLO exports give it, read in place).
void BM_DecodeOutput(benchmark::State& state) {
  const auto candidates = static_cast<int>(state.range(0));
  const bool attributeMajor = state.range(1) != 0;
  std::vector<float> rows(static_cast<std::size_t>(kRows) * 6, 0.0f);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> place(20, 300);
  std::uniform_real_distribution<float> jitter(-3, 3);
  std::uniform_real_distribution<float> score(0.35f, 0.95f);
  float cx = 0;
  float cy = 0;
  for (int i = 0; i < candidates; ++i) {
    if (i % 5 == 0) {
      cx = place(rng);
      cy = place(rng);
    }
    float* row = &rows[static_cast<std::size_t>(i) * 6];
    row[0] = cx + jitter(rng);
    row[1] = cy + jitter(rng);
    row[2] = 30 + jitter(rng);
    row[3] = 25 + jitter(rng);
    row[4 + (i / 5) % 2] = score(rng);
  }
  std::vector<float> out = rows;
  if (attributeMajor) {
    const auto n = static_cast<std::size_t>(kRows);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t k = 0; k < 6; ++k) out[k * n + i] = rows[i * 6 + k];
    }
  }
  const yolo::DecodeParams params{
      0.3, yolo::kIouThreshold, 2, false,
      attributeMajor ? yolo::OutputLayout::kAttributeMajor : yolo::OutputLayout::kCandidateMajor};
  std::size_t kept = 0;
  for (auto _ : state) {
    auto dets = yolo::decodeOutput(out, 1080, 1920, 1.0 / 6, 70, 0, params);
    kept = dets.size();
    benchmark::DoNotOptimize(dets.data());
  }
  state.counters["kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_DecodeOutput)
    ->ArgNames({"candidates", "attribute_major"})
    ->ArgsProduct({{0, 30, 200}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
