// Cost of the view guard on the frame loop's thread and its detection
// delay. A check (every VIEW_CHECK_SEC, 1 s by default) reduces the frame
// to 640 pixels and compares it with the reference; every other frame only
// looks at the clock. The share of a core at 25 fps is one check a second
// plus 24 frames between checks. Before the benchmarks, the delay from the
// start of each disturbance of the conveyor generator to the raised state,
// and from its end to the cleared state, at 1080p and 25 fps.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "generator/camera_disturbance.h"
#include "generator/scene.h"
#include "line/viewguard/view_guard.h"

namespace {

using Steady = std::chrono::steady_clock;

conveyor::Scene sceneAt(int w, int h, double fps) {
  conveyor::Options o;
  o.width = w;
  o.height = h;
  o.fps = fps;
  o.jitter = 1.5;
  o.batches = 6;
  o.chickensPerBatch = 8;
  return *conveyor::planScene(o);
}

// A guard with its reference, on a frame clock of its own.
struct Ready {
  viewguard::ViewGuard guard{viewguard::Settings{}};
  Steady::time_point t{};
  int frame = 0;
  explicit Ready(const conveyor::Scene& s) {
    while (guard.Current().state != viewguard::State::kOk) {
      (void)guard.Offer(conveyor::renderFrame(s, frame++), t);
      t += std::chrono::milliseconds(40);
    }
  }
};

void BM_Check(benchmark::State& state) {
  const conveyor::Scene s =
      sceneAt(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), 25);
  Ready r(s);
  const cv::Mat frame = conveyor::renderFrame(s, 300);
  for (auto _ : state) {
    r.t += std::chrono::seconds(2);  // every call is a check
    benchmark::DoNotOptimize(r.guard.Offer(frame, r.t));
  }
}
BENCHMARK(BM_Check)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

void BM_FrameBetweenChecks(benchmark::State& state) {
  const conveyor::Scene s = sceneAt(1920, 1080, 25);
  Ready r(s);
  const cv::Mat frame = conveyor::renderFrame(s, 300);
  (void)r.guard.Offer(frame, r.t += std::chrono::seconds(2));
  for (auto _ : state) {
    benchmark::DoNotOptimize(r.guard.Offer(frame, r.t));
  }
}
BENCHMARK(BM_FrameBetweenChecks)->Unit(benchmark::kNanosecond);

// Seconds from the disturbance's start to the raise and from its end to
// the clear, on the video's own clock (checks at 1 s).
void printDelays() {
  constexpr double kFPS = 25;
  const conveyor::Scene s = sceneAt(1920, 1080, kFPS);
  std::printf("detection delay at 1080p, %g fps, checks every 1 s (disturbance 10 s .. 25 s):\n",
              kFPS);
  for (const char* kind : {"shift", "rotate", "blur", "darken", "cover"}) {
    viewguard::ViewGuard guard{viewguard::Settings{}};
    const conveyor::Disturbance d{kind, 0, 10, 25};
    double raised = -1;
    double cleared = -1;
    std::string line;
    for (int f = 0; f < static_cast<int>(35 * kFPS); ++f) {
      cv::Mat frame = conveyor::renderFrame(s, f % s.frames);
      conveyor::ApplyDisturbance(d, f, kFPS, frame);
      const auto at = Steady::time_point{} + std::chrono::milliseconds(f * 40);
      if (auto e = guard.Offer(frame, at)) {
        if (e->kind == viewguard::Event::Kind::kChanged) {
          raised = f / kFPS - 10;
          line = e->line;
        } else if (e->kind == viewguard::Event::Kind::kRestored) {
          cleared = f / kFPS - 25;
        }
      }
    }
    std::printf("  %-7s raised after %.2f s, cleared after %.2f s  (%s)\n", kind, raised, cleared,
                line.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  printDelays();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
