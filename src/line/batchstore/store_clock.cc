// The store and the wall clock's steps: the open batch's moments named
// again by the corrected clock (moment_clock.h), its counting day with them.
#include <chrono>
#include <string>

#include "line/batchstore/batchstore.h"
#include "line/batchstore/counting_day.h"
#include "line/batchstore/database.h"
#include "line/batchstore/moment_clock.h"
#include "line/batchstore/state.h"

namespace batchstore {

// Runs at the top of every operation that dates or closes a batch.
void Store::followClock() {
  (void)clock_->read();
  const std::chrono::nanoseconds step = clock_->takeSteps();
  if (step == std::chrono::nanoseconds{0}) {
    return;
  }
  ++clockStepCount_;
  logf("Wall clock stepped by %+.0fs", std::chrono::duration<double>(step).count());
  if (currentState_) {
    redateOpenBatch();
  }
}

// The open batch's start and last detection, and its crossing rows with
// them, named again by the corrected clock; a batch whose start now falls
// on another counting day continues on that day under its next number. A
// cutoff that the new names put inside the batch closes it there.
void Store::redateOpenBatch() {
  batchState& batch = *currentState_;
  const Database::BatchKey from{batch.CountingDate, batch.BatchNumber, batch.StartTime};
  const common::TimePoint start = clock_->nameOf(batch.startSteady);
  const common::Result<common::TimePoint> named = parseStateTime(batch.StartTime);
  const std::chrono::nanoseconds shift =
      named ? std::chrono::duration_cast<std::chrono::nanoseconds>(start - *named)
            : std::chrono::nanoseconds{0};
  batch.StartTime = common::FormatRFC3339(start);
  batch.LastDetection = common::FormatRFC3339(clock_->nameOf(batch.lastSteady));
  const std::string date = countingDateAt(start);
  if (date != batch.CountingDate) {
    batch.CountingDate = date;
    batch.BatchNumber = nextBatchNumber(date);
  }
  if (auto r = db_->redateCrossings(from, {batch.CountingDate, batch.BatchNumber, batch.StartTime},
                                    shift);
      !r) {
    logf("Failed to record crossing: %s", r.error().message.c_str());
  }
  saveState();
  if (from.countingDate != batch.CountingDate) {
    logf("Batch #%lld of %s re-dated after the clock step: continues as batch #%lld of %s, "
         "started %s",
         static_cast<long long>(from.batchNumber), from.countingDate.c_str(),
         static_cast<long long>(batch.BatchNumber), batch.CountingDate.c_str(),
         batch.StartTime.c_str());
  } else {
    logf("Batch #%lld re-dated after the clock step: started %s",
         static_cast<long long>(batch.BatchNumber), batch.StartTime.c_str());
  }
  closeAtCutoffInside();
}

// After a re-dating: a cutoff between the batch's start and now closes the
// batch at that cutoff, as a right clock would have.
void Store::closeAtCutoffInside() {
  const common::Result<common::TimePoint> end =
      countingDayEnd(cutoffTime_, currentState_->CountingDate);
  if (!end || now() < *end) {
    return;
  }
  logf("Daily cutoff fell inside batch #%lld at %s \u2013 finalizing batch there",
       static_cast<long long>(currentState_->BatchNumber), common::FormatRFC3339(*end).c_str());
  endBatchAt("cutoff", *end, clock_->momentOf(*end));
}

}  // namespace batchstore
