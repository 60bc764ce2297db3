/*
 * Forwards line crossings to the batch store and keeps what comes back: a running count, the
 * crossing ids until TakeCrossings collects them and, while a log is open, CSV rows.
 */
#include "line/pipeline/crossing_reports.h"

#include <string>
#include <utility>

#include "line/console/console.h"
#include "line/pipeline/stage_timers.h"
#include "shared/common/strfmt.h"
#include "shared/common/timefmt.h"

namespace pipeline {

CrossingReports::CrossingReports(batchstore::Store& store) : store_(store) {}

void CrossingReports::OpenLog(const config::Config& cfg) {
  if (!cfg.ExportCSV) {
    return;
  }
  auto logger =
      outputs::newLocalCSVLogger(cfg.CrossCSV, {"batch", "frame", "timestamp", "chicken_id"});
  if (!logger) {
    outputs::PrintErr(
        common::Sprintf("Failed to init CSV logger: %s\n", logger.error().message.c_str()));
    return;
  }
  // Reached only with a working logger; otherwise csvLogger_ is left as it was, and while it is
  // null crossings are still counted, just not logged.
  csvLogger_ = std::move(*logger);
}

void CrossingReports::CloseLog() {
  if (csvLogger_) {
    csvLogger_->close();
    csvLogger_.reset();
  }
}

bool CrossingReports::TalenanCrossed(int64_t trackID) {
  PIPELINE_STAGE(kStoreCalls);
  return store_.RecordTalenanCrossing(trackID);
}

bool CrossingReports::AyamCrossed(int64_t trackID, int64_t frameIdx) {
  PIPELINE_STAGE(kStoreCalls);
  batchstore::Store::AyamResult result;
  if (csvLogger_ == nullptr) {
    result = store_.RecordAyamCrossing(trackID, {}, frameIdx);
  } else {
    // The row needs the batch number, which the store passes to this callback. It captures locals
    // by reference, so it must not be kept beyond the call.
    result = store_.RecordAyamCrossing(
        trackID,
        [&](int64_t batchNumber) {
          PIPELINE_STAGE(kCrossingLog);
          csvLogger_->write({std::to_string(batchNumber), std::to_string(frameIdx),
                             common::FormatRFC3339(common::Clock::now()), std::to_string(trackID)});
        },
        frameIdx);
  }
  chickensCounted_ += result.counted ? 1 : 0;
  if (result.crossingID > 0) {
    crossings_.push_back(result.crossingID);
  }
  return result.startedNew;
}

// The exchange leaves an empty list behind, so an id is handed out once.
std::vector<int64_t> CrossingReports::TakeCrossings() { return std::exchange(crossings_, {}); }

}  // namespace pipeline
