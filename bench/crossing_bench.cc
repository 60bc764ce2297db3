// Cost of the tracking check per processed frame: one Matched per chicken
// detection and one Ended per tracker update, as the frame loop calls them.
//
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DKORVEL_BUILD_BENCHMARKS=ON
//   cmake --build build-bench -j4 --target crossing_bench
//   build-bench/bin/crossing_bench
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "line/counter/tracking_check.h"

namespace {

// n chickens 100 px wide riding right to left 6 px per frame over a 1920 px
// frame with the line in the middle; each frame the oldest track leaves and a
// new one enters, so the map and the ended-track path both work.
void BM_TrackingCheckFrame(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  counter::TrackingCheck check("rtl", 0.8, [](const std::string&) {});
  std::vector<int64_t> ids(n);
  std::vector<double> xs(n);
  int64_t nextID = 1;
  for (int i = 0; i < n; ++i) {
    ids[i] = nextID++;
    xs[i] = 1920.0 * i / n;
  }
  std::vector<int64_t> ended;
  double now = 1'700'000'000.0;
  int oldest = 0;
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) {
      xs[i] -= 6;
      check.Matched(ids[i], common::Box{xs[i] - 50, 300, xs[i] + 50, 370});
    }
    ended.assign(1, ids[oldest]);
    ids[oldest] = nextID++;
    xs[oldest] = 1970;
    oldest = (oldest + 1) % n;
    check.Ended(ended, 960, now);
    now += 0.04;
    benchmark::DoNotOptimize(check.followedTracks());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_TrackingCheckFrame)->Arg(5)->Arg(20)->Arg(50);

}  // namespace

BENCHMARK_MAIN();
