// The store's evidence calls: crossing rows, segments and outages.
#include "line/batchstore/batchstore.h"
#include "line/batchstore/database.h"
#include "line/batchstore/state.h"

namespace batchstore {

// ---------------------------------------------------------------------------
// Evidence

int64_t Store::insertCrossing(const batchState& batch, int64_t trackID, common::TimePoint at,
                              int64_t frameNumber) {
  // The batch's start time goes into the row beside its date and number, because a discarded
  // batch's number is given out again and only the start then tells the two batches' crossings
  // apart. Any negative frame number is stored as -1.
  Database::Crossing row{batch.CountingDate,
                         batch.BatchNumber,
                         batch.StartTime,
                         trackID,
                         common::FormatRFC3339Millis(at),
                         frameNumber < 0 ? -1 : frameNumber};
  common::Result<int64_t> id = db_->insertCrossing(row);
  // A failed insert is logged and gives 0, an id that RecordCrossingSegment later ignores.
  if (!id) {
    logf("Failed to record crossing: %s", id.error().message.c_str());
    return 0;
  }
  return *id;
}

// Ends outages that a killed run left open at the last moment OutageSeen noted: one last seen at
// 10:00:17.500 ends there, however late the restart.
void Store::closeAbandonedOutages() {
  const common::Result<int64_t> closed = db_->closeAbandonedOutages();
  if (!closed) {
    logf("Failed to record outage: %s", closed.error().message.c_str());
  } else if (*closed > 0) {
    logf("Closed %lld outage(s) left open by the previous run at their last sighting",
         static_cast<long long>(*closed));
  }
}

void Store::RecordCrossingSegment(int64_t crossingID, const std::string& fileName,
                                  int64_t segmentFrame, double offsetSec) {
  common::MutexLock lock(mu_);
  // Id 0 stands for a crossing without a row, so there is nothing to update.
  if (stopped_ || crossingID <= 0) {
    return;
  }
  if (auto r = db_->setCrossingSegment(crossingID, fileName, segmentFrame, offsetSec); !r) {
    logf("Failed to record crossing segment: %s", r.error().message.c_str());
  }
}

void Store::RecordSegment(const std::string& fileName, common::TimePoint startedAt, double fps) {
  common::MutexLock lock(mu_);
  if (stopped_) {
    return;
  }
  if (auto r = db_->insertSegment(fileName, common::FormatRFC3339Millis(startedAt), fps); !r) {
    logf("Failed to record segment: %s", r.error().message.c_str());
  }
}

// Returns 0 when stopped or when the insert fails; OutageSeen and EndOutage skip that id, so a
// caller can pass it on unchecked.
int64_t Store::BeginOutage(const std::string& reason, common::TimePoint start) {
  common::MutexLock lock(mu_);
  if (stopped_) {
    return 0;
  }
  const std::string startText = common::FormatRFC3339Millis(start);
  // The start may lie before this call, as with a stall noticed 30 s late, so the present time is
  // handed over separately.
  common::Result<int64_t> id =
      db_->beginOutage(reason, startText, common::FormatRFC3339Millis(now()));
  if (!id) {
    logf("Failed to record outage: %s", id.error().message.c_str());
    return 0;
  }
  return *id;
}

void Store::OutageSeen(int64_t outageID, common::TimePoint at) {
  common::MutexLock lock(mu_);
  if (stopped_ || outageID <= 0) {
    return;
  }
  if (auto r = db_->outageSeen(outageID, common::FormatRFC3339Millis(at)); !r) {
    logf("Failed to record outage: %s", r.error().message.c_str());
  }
}

void Store::EndOutage(int64_t outageID, common::TimePoint end, const std::string& closedBy) {
  common::MutexLock lock(mu_);
  if (stopped_ || outageID <= 0) {
    return;
  }
  // A failed write is only logged; the caller gets no sign of it.
  if (auto r = db_->endOutage(outageID, common::FormatRFC3339Millis(end), closedBy); !r) {
    logf("Failed to record outage: %s", r.error().message.c_str());
  }
}

}  // namespace batchstore
