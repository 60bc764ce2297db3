// The fixture of the store tests: a temporary directory with a real database
// file and state file, a fixed time zone, a settable clock and a log
// collector.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "line/batchstore/batchstore.h"
#include "line/batchstore/state.h"
#include "line/batchstore/test_support.h"
#include "support/testing.h"

namespace batchstore::testing {

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() { useDir("data"); }

  // Database and state file under dir_/name (nested folders that New creates).
  void useDir(const std::string& name) {
    cfg_.DBPath = dir_.File(name + "/db/counter.db");
    cfg_.StateFile = dir_.File(name + "/state/current_batch.json");
  }
  // Every closed batch is stored.
  void storeEverything() {
    cfg_.MinObjectPerBatch = 0;
    cfg_.MinDurationPerBatch = 0;
  }

  std::unique_ptr<Store> open(Options opts = {}) {
    if (!opts.clock) {
      opts.clock = clock_.func();
    }
    auto store = Store::New(cfg_, log_.func(), std::move(opts));
    EXPECT_TRUE(store.has_value()) << store.error().message;
    return store ? std::move(*store) : nullptr;
  }

  // Log lines since the previous call.
  std::vector<std::string> newLines() {
    std::vector<std::string> lines = log_.linesFrom(mark_);
    mark_ += lines.size();
    return lines;
  }

  Rows batchRows() {
    return Query(cfg_.DBPath,
                 "SELECT counting_date, batch_number, count, start_time, end_time FROM batches "
                 "ORDER BY id");
  }
  Rows summaryRows() {
    return Query(cfg_.DBPath,
                 "SELECT counting_date, total_count, total_batches FROM daily_summaries "
                 "ORDER BY id");
  }

  batchState readState() {
    const auto state = parseState(ReadText(cfg_.StateFile));
    EXPECT_TRUE(state.has_value()) << state.error().message;
    return state ? *state : batchState{};
  }
  void writeState(const batchState& s) { WriteText(cfg_.StateFile, marshalState(s)); }
  // Creates the state file's folder (New would) and writes s into it.
  void prepareState(const batchState& s) {
    std::filesystem::create_directories(std::filesystem::path(cfg_.StateFile).parent_path());
    writeState(s);
  }

  // Sends chickens with the ids from..to.
  void chickens(Store& store, int64_t from, int64_t to) {
    for (int64_t id = from; id <= to; ++id) {
      store.RecordAyamCrossing(id);
    }
  }

  support::ScopedTimeZone zone_{"Asia/Jakarta"};
  support::TempDir dir_;
  FakeClock clock_{At("2024-03-10T10:00:00+07:00")};
  LogSink log_;
  Config cfg_{.DBPath = "", .StateFile = "", .CameraName = "CC1", .ObjectLabel = "ayam-potong"};
  size_t mark_ = 0;
};

using Lines = std::vector<std::string>;

}  // namespace batchstore::testing
