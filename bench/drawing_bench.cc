// Cost of the annotated view per frame: the full status display as the frame
// loop draws it (ten labelled track boxes, counting line, large count, status
// bar, banner, footer and ten markers), and its parts on their own.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "line/drawing/drawing.h"

namespace {

// The fixed seed gives every run and every benchmark the same pixels. The upper bound of fill is
// exclusive, so channel values cover 0 to 255.
cv::Mat NoiseFrame(int w, int h) {
  cv::Mat m(h, w, CV_8UC3);
  cv::RNG rng(7);
  rng.fill(m, cv::RNG::UNIFORM, 0, 256);
  return m;
}

// labels[i] belongs to boxes[i]: the drawing loops index both by the size of boxes, so labels must
// never be shorter.
struct Scene {
  int w;
  int h;
  int64_t lineX;
  std::vector<cv::Rect> boxes;
  std::vector<std::string> labels;
  std::vector<drawing::Popup> popups;
};

// Everything scales with the frame by integer division. At 1280x720 a box is 106x90; the lefts
// step by about 116 px from 10 to 1057, so boxes neither overlap nor leave the frame, and the tops
// cycle through 240, 285 and 330.
Scene MakeScene(int w, int h) {
  Scene s{w, h, w / 2, {}, {}, {}};
  for (int i = 0; i < 10; ++i) {
    const int bw = w / 12;
    const int bh = h / 8;
    s.boxes.push_back({(i * w) / 11 + 10, h / 3 + (i % 3) * bh / 2, bw, bh});
    s.labels.push_back("ID " + std::to_string(100 + i));
    // Placed from the box pushed just above, so it must follow that push. The third value falls
    // from 1000 to 982, which is 10 to 28 below the frame index 1010 the benchmarks draw with.
    s.popups.push_back({s.boxes.back().x + bw / 2 - 12, s.boxes.back().y + bh / 2, 1000 - 2 * i,
                        i % 4 == 0 ? "BATCH CLOSED" : "+1"});
  }
  return s;
}

// One frame's overlay, in the frame loop's order.
void DrawStatusDisplay(cv::Mat& frame, const Scene& s, int64_t frameIdx) {
  for (size_t i = 0; i < s.boxes.size(); ++i) {
    // Boxes 0, 3, 6 and 9 are green with the thicker outline, the other six use the ordinary
    // colour.
    const drawing::Color colour = i % 3 == 0 ? drawing::cGreen : drawing::cAyamBox;
    const cv::Rect& b = s.boxes[i];
    cv::rectangle(frame, b.tl(), b.br(), drawing::ToScalar(colour), i % 3 == 0 ? 3 : 2,
                  cv::LINE_AA);
    drawing::DrawPill(frame, s.labels[i], b.x, b.y - 4, colour);
  }
  drawing::DrawCountingLine(frame, s.lineX, s.h, 8);
  drawing::DrawHeroCount(frame, s.lineX, s.h, 137, 10);
  drawing::DrawHUD(frame, s.w, 12, 137, 4821, 9876.5, 29.3, "CC1");
  drawing::DrawBatchBanner(frame, s.w, 12, 15);
  drawing::DrawFooter(frame, s.w, s.h, frameIdx, "LIVE-RKNN-BT");
  benchmark::DoNotOptimize(drawing::DrawPopups(frame, s.popups, frameIdx));
}

void BM_StatusDisplay(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  const int h = static_cast<int>(state.range(1));
  cv::Mat frame = NoiseFrame(w, h);
  const Scene scene = MakeScene(w, h);
  for (auto _ : state) {
    // The frame is not restored between iterations, so each overlay lands on the previous one and
    // no copy is timed. The constant index keeps the work equal.
    DrawStatusDisplay(frame, scene, 1010);
    // Makes the compiler treat the pixel writes as observed, so it cannot drop them.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_StatusDisplay)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

// The parts, to see where the time goes.
void BM_CountingLine(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  const int h = static_cast<int>(state.range(1));
  cv::Mat frame = NoiseFrame(w, h);
  for (auto _ : state) {
    // w / 2 matches lineX in MakeScene, which keeps this comparable with the full display.
    drawing::DrawCountingLine(frame, w / 2, h, 8);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CountingLine)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);

void BM_HudAndFooter(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  const int h = static_cast<int>(state.range(1));
  cv::Mat frame = NoiseFrame(w, h);
  for (auto _ : state) {
    // Same arguments as in DrawStatusDisplay. The large count and the banner are timed only there,
    // so the parts do not add up to the whole.
    drawing::DrawHUD(frame, w, 12, 137, 4821, 9876.5, 29.3, "CC1");
    drawing::DrawFooter(frame, w, h, 1010, "LIVE-RKNN-BT");
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_HudAndFooter)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);

void BM_LabelledBoxes(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  const int h = static_cast<int>(state.range(1));
  cv::Mat frame = NoiseFrame(w, h);
  const Scene s = MakeScene(w, h);
  for (auto _ : state) {
    for (size_t i = 0; i < s.boxes.size(); ++i) {
      const cv::Rect& b = s.boxes[i];
      // Unlike the full display, every box here has one colour and thickness 2.
      cv::rectangle(frame, b.tl(), b.br(), drawing::ToScalar(drawing::cAyamBox), 2, cv::LINE_AA);
      drawing::DrawPill(frame, s.labels[i], b.x, b.y - 4, drawing::cAyamBox);
    }
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LabelledBoxes)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);

void BM_Popups(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  const int h = static_cast<int>(state.range(1));
  cv::Mat frame = NoiseFrame(w, h);
  const Scene s = MakeScene(w, h);
  for (auto _ : state) {
    // The scene is const, so every iteration starts from the same ten popups.
    benchmark::DoNotOptimize(drawing::DrawPopups(frame, s.popups, 1010));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Popups)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
