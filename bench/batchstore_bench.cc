// Benchmarks of the batch store on a real database file and state file.
// The files go to a fresh folder under $BENCH_DIR (default /tmp); use a
// folder on the device the service writes to for figures that mean
// something for it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_dir.h"
#include "line/batchstore/batchstore.h"
#include "line/batchstore/counting_day.h"
#include "line/batchstore/database.h"
#include "line/batchstore/fsutil.h"
#include "line/batchstore/state.h"

namespace {

using bench::BenchDir;

batchstore::Config benchConfig(const BenchDir& dir) {
  batchstore::Config cfg;
  cfg.DBPath = dir.file("counter.db");
  cfg.StateFile = dir.file("current_batch.json");
  cfg.CameraName = "CC1";
  cfg.ObjectLabel = "ayam-potong";
  return cfg;
}

// An open batch of today with ids 1..n, as a previous run would leave it.
batchstore::batchState openBatch(const batchstore::Config& cfg, int64_t n) {
  const auto now = common::Clock::now();
  batchstore::batchState s;
  s.CountingDate = batchstore::countingDate(cfg.CutoffTime, now);
  s.BatchNumber = 1;
  s.Count = n;
  s.StartTime = common::FormatRFC3339(now);
  s.LastDetection = s.StartTime;
  for (int64_t id = 1; id <= n; ++id) {
    s.CountedEventIDs.push_back(std::to_string(id));
  }
  return s;
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// One chicken crossing with n ids in the open batch: the id is the last one
// in the list (the longest search), so the batch keeps its size; the state
// file is rewritten and the inactivity timer restarted every time.
void BM_RecordAyamCrossing(benchmark::State& state) {
  BenchDir dir("batchstore-bench");
  if (!dir.ok()) {
    state.SkipWithError("no bench folder");
    return;
  }
  const batchstore::Config cfg = benchConfig(dir);
  const int64_t n = state.range(0);
  writeText(cfg.StateFile, batchstore::marshalState(openBatch(cfg, n)));
  auto store = batchstore::Store::New(cfg, [](const std::string&) {});
  if (!store || (*store)->CurrentBatchCount() != n) {
    state.SkipWithError("store did not resume the batch");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize((*store)->RecordAyamCrossing(n));
  }
  state.counters["state_file_bytes"] =
      static_cast<double>(std::filesystem::file_size(cfg.StateFile));
}
BENCHMARK(BM_RecordAyamCrossing)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The state-file replacement alone (write, flush to the device, rename), for
// the share of the crossing it takes.
void BM_StateFileReplace(benchmark::State& state) {
  BenchDir dir("batchstore-bench");
  if (!dir.ok()) {
    state.SkipWithError("no bench folder");
    return;
  }
  const batchstore::Config cfg = benchConfig(dir);
  const std::string text = batchstore::marshalState(openBatch(cfg, state.range(0)));
  for (auto _ : state) {
    if (!batchstore::replaceFile(cfg.StateFile, text)) {
      state.SkipWithError("write failed");
      return;
    }
  }
}
BENCHMARK(BM_StateFileReplace)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// Reading a state file at start-up: one whose id list is a batch of
// range(0) chickens with 16-digit ids (the longest), and one that holds
// range(0) distinct unknown members besides the six of the file form. Both
// must grow linearly with the file.
void BM_ParseStateIDs(benchmark::State& state) {
  batchstore::batchState s{
      "2024-03-10", 1, 0, "2024-03-10T08:00:00+07:00", "2024-03-10T09:00:00+07:00", {}};
  for (int64_t i = 0; i < state.range(0); ++i) {
    s.CountedEventIDs.push_back(std::to_string(1'000'000'000'000'000 + i));
  }
  s.Count = state.range(0);
  const std::string text = batchstore::marshalState(s);
  for (auto _ : state) {
    benchmark::DoNotOptimize(batchstore::parseState(text));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseStateIDs)->Arg(10'000)->Arg(252'000)->Arg(690'000)->Unit(benchmark::kMillisecond);

void BM_ParseStateUnknownMembers(benchmark::State& state) {
  std::string text = R"({"counting_date": "2024-03-10", "batch_number": 1)";
  for (int64_t i = 0; i < state.range(0); ++i) {
    text += ", \"m" + std::to_string(i) + "\": 1";
  }
  text += "}";
  for (auto _ : state) {
    benchmark::DoNotOptimize(batchstore::parseState(text));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseStateUnknownMembers)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond);

// The per-frame display total: one query of the day's summary plus the open
// batch's count, with a database of a year of batches.
void BM_DisplayTotal(benchmark::State& state) {
  BenchDir dir("batchstore-bench");
  if (!dir.ok()) {
    state.SkipWithError("no bench folder");
    return;
  }
  batchstore::Config cfg = benchConfig(dir);
  cfg.MinObjectPerBatch = 0;
  cfg.MinDurationPerBatch = 0;
  auto store = batchstore::Store::New(cfg, [](const std::string&) {});
  if (!store) {
    state.SkipWithError("store failed");
    return;
  }
  // Earlier days fill the database; the store keeps today's batch open.
  {
    auto db = batchstore::Database::Open(cfg.DBPath, cfg.CameraName, cfg.ObjectLabel);
    if (!db) {
      state.SkipWithError("database failed");
      return;
    }
    for (int day = 1; day <= 365; ++day) {
      const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::year{2023} / 1 / 1} +
                                            std::chrono::days{day}};
      char date[16];
      std::snprintf(date, sizeof date, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
      for (int64_t number = 1; number <= 10; ++number) {
        (void)(*db)->insertBatch(date, number, 100, "s", "e");
      }
    }
  }
  for (int64_t id = 1; id <= 5; ++id) {
    (*store)->RecordAyamCrossing(id);
  }
  (*store)->RecordTalenanCrossing(100);
  (*store)->RecordAyamCrossing(6);
  for (auto _ : state) {
    benchmark::DoNotOptimize((*store)->DisplayTotal());
  }
  if ((*store)->DisplayTotal() != 6) {
    state.SkipWithError("unexpected total");
  }
}
BENCHMARK(BM_DisplayTotal)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
