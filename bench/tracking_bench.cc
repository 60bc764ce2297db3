// Cost of the tracking step per processed frame.
//
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DKORVEL_BUILD_BENCHMARKS=ON
//   cmake --build build-bench -j4 --target tracking_bench
//   build-bench/bin/tracking_bench
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "line/bytetrack/bytetrack.h"
#include "line/kalman/kalman.h"

namespace {

// n objects of 40 x 40 px on a grid 80 px apart, all moving 3 px right and
// 1 px down per update; every fifth detection has a low score, so both
// association stages do work.
class Scene {
 public:
  explicit Scene(int n) : boxes_(n), scores_(n) {
    for (int i = 0; i < n; ++i) scores_[i] = i % 5 == 4 ? 0.35 : 0.9;
  }

  const std::vector<common::Box>& At(int64_t step) {
    const int columns = 10;
    for (size_t i = 0; i < boxes_.size(); ++i) {
      const double x = 80.0 * static_cast<double>(i % columns) + 3.0 * static_cast<double>(step);
      const double y = 80.0 * static_cast<double>(i / columns) + 1.0 * static_cast<double>(step);
      boxes_[i] = {x, y, x + 40, y + 40};
    }
    return boxes_;
  }
  const std::vector<double>& Scores() const { return scores_; }

 private:
  std::vector<common::Box> boxes_;
  std::vector<double> scores_;
};

void BM_ByteTrackUpdate(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Scene scene(n);
  bytetrack::ByteTracker tracker = bytetrack::New(0.5, 0.1, 0.8, 30, 3);
  int64_t step = 0;
  // Warm up: the high detections create the tracks, the low ones (which never
  // start a track) are offered as high once so that every object has a track.
  {
    std::vector<double> allHigh(n, 0.9);
    (void)tracker.Update(scene.At(step++), allHigh);
  }
  for (int i = 0; i < 10; ++i) (void)tracker.Update(scene.At(step++), scene.Scores());

  const int64_t firstNewID = tracker.PeekNextID();
  int64_t matched = 0;
  for (auto _ : state) {
    bytetrack::UpdateResult r = tracker.Update(scene.At(step++), scene.Scores());
    matched += static_cast<int64_t>(r.DetToTrack.size());
    benchmark::DoNotOptimize(r);
  }
  const double updates = static_cast<double>(state.iterations());
  state.counters["tracks"] =
      static_cast<double>(tracker.TrackedTracks().size() + tracker.LostTracks().size());
  state.counters["matched/update"] = static_cast<double>(matched) / updates;
  state.counters["new/update"] = static_cast<double>(tracker.PeekNextID() - firstNewID) / updates;
}
BENCHMARK(BM_ByteTrackUpdate)->Arg(5)->Arg(20)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_TrackPredictCorrect(benchmark::State& state) {
  kalman::Tracker t = kalman::NewTracker({100, 100, 140, 140}, 1);
  double x = 100;
  for (auto _ : state) {
    t.Predict();
    x += 3;
    t.Update({x, 100, x + 40, 140});
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_TrackPredictCorrect)->Unit(benchmark::kNanosecond);

void BM_Inv4x4(benchmark::State& state) {
  kalman::Mat4 s{};
  s[0] = {28, 1, 0.5, 0};
  s[1] = {1, 52, 0, 0.25};
  s[2] = {0.5, 0, 28, 1};
  s[3] = {0, 0.25, 1, 52};
  for (auto _ : state) {
    benchmark::DoNotOptimize(s);
    kalman::Mat4 inv = kalman::inv4x4(s);
    benchmark::DoNotOptimize(inv);
  }
}
BENCHMARK(BM_Inv4x4)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
