// Cost per processed frame of the counting rules for a real camera's
// picture, against the default rule:
//   BM_CrossingRule/<chickens>/<rules>/<slanted>: LineCounter::ProcessDetections
//     for n chickens riding over the line; rules 0: the default test, 1:
//     TRACK_CONFIRM_FRAMES=3 with LINE_MARGIN_PX=8; slanted 0: the vertical
//     line, 1: a line through (900, 0) and (1020, 1080).
//   BM_TrackerUpdate/<chickens>/<steps>: ByteTracker::Update with the frame
//     steps that TRACK_PREDICT_GAPS passes after a gap (1: no gap).
//
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DKORVEL_BUILD_BENCHMARKS=ON
//   cmake --build build-bench -j4 --target counting_rules_bench
//   build-bench/bin/counting_rules_bench
#include <benchmark/benchmark.h>

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "line/bytetrack/bytetrack.h"
#include "line/counter/line_counter.h"

namespace {

class NoStore : public counter::CrossingEvents {
 public:
  bool TalenanCrossed(int64_t) override { return true; }
  bool AyamCrossed(int64_t, int64_t) override { return false; }
};

// n chickens 100 px wide riding right to left 6 px per frame over a 1920 px
// frame; each frame the oldest leaves and a new one enters.
void BM_CrossingRule(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool rules = state.range(1) != 0;
  counting_line::CountingLine line;
  line.x = 960;
  line.start = {960, 0};
  line.end = {960, 1080};
  if (state.range(2) != 0) {
    line.slanted = true;
    line.start = {900, 0};
    line.end = {1020, 1080};
  }
  counter::LineCounter rule("rtl", 300, 0.8, {},
                            rules ? counter::CrossingRules{3, 8} : counter::CrossingRules{});
  NoStore store;
  counter::ClassDetections boards, chickens;
  std::vector<double> xs(n);
  std::vector<int64_t> ids(n);
  int64_t nextID = 1;
  for (int i = 0; i < n; ++i) {
    xs[i] = 1920.0 * i / n;
    ids[i] = nextID++;
  }
  const std::unordered_map<int64_t, double> lost;
  int64_t frame = 0;
  int oldest = 0;
  double now = 1'700'000'000.0;
  for (auto _ : state) {
    chickens.boxes.clear();
    chickens.detToTrack.clear();
    for (int i = 0; i < n; ++i) {
      xs[i] -= 6;
      chickens.detToTrack[i] = ids[i];
      chickens.boxes.push_back(common::Box{xs[i] - 50, 500, xs[i] + 50, 580});
    }
    benchmark::DoNotOptimize(
        rule.ProcessDetections(boards, chickens, lost, line, now, frame++, store));
    ids[oldest] = nextID++;
    xs[oldest] = 1970;
    oldest = (oldest + 1) % n;
    now += 0.04;
    if (frame % 250 == 0) {
      rule.PruneStaleTracks(now + 1000);  // keeps the maps at the line's size
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_CrossingRule)
    ->ArgsProduct({{5, 20}, {0, 1}, {0, 1}})
    ->ArgNames({"chickens", "rules", "slanted"});

// n chickens 100 px wide moving 6 px per update; steps frame steps predicted
// per update.
void BM_TrackerUpdate(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int64_t steps = state.range(1);
  bytetrack::ByteTracker tracker = bytetrack::New(0.5, 0.1, 0.55, 30, 3);
  std::vector<common::Box> boxes(n);
  const std::vector<double> scores(n, 0.9);
  double shift = 0;
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) {
      const double x = 1800 - 80.0 * i - shift;
      boxes[i] = common::Box{x, 500, x + 100, 580};
    }
    benchmark::DoNotOptimize(tracker.Update(boxes, scores, steps));
    shift = shift >= 600 ? 0 : shift + 6.0 * static_cast<double>(steps);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_TrackerUpdate)->ArgsProduct({{5, 20}, {1, 4}})->ArgNames({"chickens", "steps"});

}  // namespace

BENCHMARK_MAIN();
