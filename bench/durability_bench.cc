// What a durable commit costs: a new chicken counted (state file replaced,
// crossing row committed) and a batch closed by a cutting board (batch, day
// total and outbox row committed, state file deleted), each on a real
// database under $BENCH_DIR (default /tmp). Every commit syncs the database's
// log to the device; use a folder on the device the service writes to for
// figures that mean something for it.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench_dir.h"
#include "line/batchstore/batchstore.h"

namespace {

using bench::BenchDir;

// A store that keeps every batch and closes one at every cutting board.
std::unique_ptr<batchstore::Store> newStore(const BenchDir& dir) {
  batchstore::Config cfg;
  cfg.DBPath = dir.file("counter.db");
  cfg.StateFile = dir.file("current_batch.json");
  cfg.CameraName = "CC1";
  cfg.ObjectLabel = "ayam-potong";
  cfg.IgnoreBatchLabelTimeout = 0;
  cfg.MinObjectPerBatch = 1;
  cfg.MinDurationPerBatch = 0;
  cfg.EventOutbox = true;
  auto store = batchstore::Store::New(cfg, [](const std::string&) {});
  return store ? std::move(*store) : nullptr;
}

// One new chicken in an open batch.
void BM_CountNewChicken(benchmark::State& state) {
  BenchDir dir("durability-bench");
  std::unique_ptr<batchstore::Store> store = dir.ok() ? newStore(dir) : nullptr;
  if (!store) {
    state.SkipWithError("no store");
    return;
  }
  int64_t track = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(store->RecordAyamCrossing(++track));
  }
  store->Shutdown();
}
BENCHMARK(BM_CountNewChicken)->Unit(benchmark::kMicrosecond);

// One batch of one chicken closed by a cutting board (the chicken that
// opens it is not timed).
void BM_CloseBatch(benchmark::State& state) {
  BenchDir dir("durability-bench");
  std::unique_ptr<batchstore::Store> store = dir.ok() ? newStore(dir) : nullptr;
  if (!store) {
    state.SkipWithError("no store");
    return;
  }
  int64_t track = 0;
  for (auto _ : state) {
    state.PauseTiming();
    store->RecordAyamCrossing(++track);
    state.ResumeTiming();
    benchmark::DoNotOptimize(store->RecordTalenanCrossing(++track));
  }
  // Each batch held one chicken: the day's stored total is the batches stored.
  state.counters["stored"] = static_cast<double>(store->ClosedTotalForDay());
  store->Shutdown();
}
BENCHMARK(BM_CloseBatch)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
