// The intervals of a changed camera view (`view_changes`): the database's
// statements and the store's calls, kept apart from the counts.
#include "line/batchstore/batchstore.h"
#include "line/batchstore/database.h"
#include "line/batchstore/schema.h"
#include "line/sqlite/sqlite.h"
#include "shared/common/timefmt.h"

namespace batchstore {
namespace {

// end_time is not set here: a row counts as open while it is NULL, which is how
// kCloseAbandonedViewChanges finds it.
constexpr const char* kBeginViewChange =
    "INSERT INTO view_changes (camera_name, changes, start_time, last_seen) VALUES (?, ?, ?, ?)";

constexpr const char* kViewChangeSeen = "UPDATE view_changes SET last_seen = ? WHERE id = ?";

constexpr const char* kEndViewChange =
    "UPDATE view_changes SET end_time = ?, last_seen = ?, closed_by = ? WHERE id = ?";

// The real end is unknown after a restart, so the interval ends at the last sighting: one last
// seen at 10:05 gets 10:05 as its end. This matches every open row of the camera, so it must run
// before the new run begins an interval of its own.
constexpr const char* kCloseAbandonedViewChanges =
    "UPDATE view_changes SET end_time = last_seen, closed_by = 'restart' "
    "WHERE camera_name = ? AND end_time IS NULL";

}  // namespace

common::Status Database::initViewChanges() {
  for (std::string_view sql :
       {std::string_view(kCreateViewChanges), std::string_view(createBatchViewChanges())}) {
    if (auto r = db_->Exec(sql); !r) {
      return r;
    }
  }
  return {};
}

common::Result<int64_t> Database::beginViewChange(const std::string& changes,
                                                  const std::string& startTime) {
  // The start is also the first sighting, so an interval that is never reported again still has a
  // last_seen to be closed at.
  return db_->Insert(kBeginViewChange, {cameraName_, changes, startTime, startTime});
}

common::Status Database::viewChangeSeen(int64_t id, const std::string& seenAt) {
  return db_->Exec(kViewChangeSeen, {seenAt, id});
}

common::Status Database::endViewChange(int64_t id, const std::string& endTime,
                                       const std::string& closedBy) {
  return db_->Exec(kEndViewChange, {endTime, endTime, closedBy, id});
}

common::Result<int64_t> Database::closeAbandonedViewChanges() {
  return db_->Update(kCloseAbandonedViewChanges, {cameraName_});
}

// A failure is only logged, so leftover intervals do not stop the caller.
void Store::closeAbandonedViewChanges() {
  const common::Result<int64_t> closed = db_->closeAbandonedViewChanges();
  if (!closed) {
    logf("Failed to record view change: %s", closed.error().message.c_str());
  } else if (*closed > 0) {
    logf("Closed %lld view change(s) left open by the previous run at their last sighting",
         static_cast<long long>(*closed));
  }
}

// Returns 0 when the store has stopped or the insert fails. ViewChangeSeen and EndViewChange
// ignore ids of 0 or less, so the caller can pass the result on without checking it.
int64_t Store::BeginViewChange(const std::string& changes, common::TimePoint start) {
  common::MutexLock lock(mu_);
  if (stopped_) {
    return 0;
  }
  common::Result<int64_t> id = db_->beginViewChange(changes, common::FormatRFC3339Millis(start));
  if (!id) {
    logf("Failed to record view change: %s", id.error().message.c_str());
    return 0;
  }
  return *id;
}

void Store::ViewChangeSeen(int64_t id, common::TimePoint at) {
  common::MutexLock lock(mu_);
  if (stopped_ || id <= 0) {
    return;
  }
  if (auto r = db_->viewChangeSeen(id, common::FormatRFC3339Millis(at)); !r) {
    logf("Failed to record view change: %s", r.error().message.c_str());
  }
}

void Store::EndViewChange(int64_t id, common::TimePoint end, const std::string& closedBy) {
  common::MutexLock lock(mu_);
  // After a stop the row keeps its NULL end_time, and closeAbandonedViewChanges in a later run
  // closes it at its last sighting with 'restart' as closed_by.
  if (stopped_ || id <= 0) {
    return;
  }
  if (auto r = db_->endViewChange(id, common::FormatRFC3339Millis(end), closedBy); !r) {
    logf("Failed to record view change: %s", r.error().message.c_str());
  }
}

}  // namespace batchstore
