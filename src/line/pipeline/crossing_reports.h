// Where the crossing rule's reports go: chicken and cutting-board crossings
// to the batch store, and every chicken crossing also to the crossing log
// (EXPORT_CSV) when it is open.
//
// A chicken's crossing-log row is written once the store has the crossing
// in its state file and before the store announces the count, so that every
// count on the console has its row, also after a hard kill. The crossing
// rows the store wrote are collected for the recorder, which tells the
// store where their frame went (TakeCrossings).
//
// Threads: the frame loop's only.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "line/batchstore/batchstore.h"
#include "line/config/config.h"
#include "line/counter/line_counter.h"
#include "line/crossing_log/csv_logger.h"

namespace pipeline {

class CrossingReports final : public counter::CrossingEvents {
 public:
  // The store must outlive the reports.
  explicit CrossingReports(batchstore::Store& store);

  // With EXPORT_CSV, opens the crossing log at CROSS_CSV with its header
  // row; a log that cannot be opened prints "Failed to init CSV logger: %v"
  // to standard error and the run goes on without it.
  void OpenLog(const config::Config& cfg);

  // Closes the crossing log, if open. Safe to repeat.
  void CloseLog();

  bool TalenanCrossed(int64_t trackID) override;
  bool AyamCrossed(int64_t trackID, int64_t frameIdx) override;

  // Chickens the store counted (a crossing that raised a batch's count)
  // since start-up.
  [[nodiscard]] int64_t chickensCounted() const { return chickensCounted_; }

  // The crossing rows written since the last call, in order.
  [[nodiscard]] std::vector<int64_t> TakeCrossings();

 private:
  batchstore::Store& store_;
  std::unique_ptr<outputs::localCSVLogger> csvLogger_;  // null when off or not opened
  int64_t chickensCounted_ = 0;
  std::vector<int64_t> crossings_;
};

}  // namespace pipeline
