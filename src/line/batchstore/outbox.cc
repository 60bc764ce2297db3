/*
 * Reads and deletes the rows of closed batches that wait to be published, over a connection of its
 * own to the batch database. A consumer fetches the lowest id above a given one, which lets it
 * move on without deleting, and removes rows by id afterwards. The same connection serves a day's
 * totals, the database's id and blocks of sequence numbers. SQL failures are passed on as error
 * values.
 */
#include "line/batchstore/outbox.h"

#include <string>
#include <utility>

#include "line/batchstore/schema.h"
#include "line/sqlite/sqlite.h"

namespace batchstore {
namespace {

// The oldest row, with the seconds of its camera's outages inside the batch
// (discarded batches too, which `batch_outages` does not list), by the same
// rule as that view, whether those seconds are settled, the database's
// id, and whether the stored batch's times are estimated.
const std::string& selectOldest() {
  // Built once, on first use. SUM over no outages is NULL, hence the COALESCE to 0, and a camera
  // without outages counts as settled because NOT EXISTS then holds. For a discarded row e.stored
  // is 0, which makes the last column 0 as well.
  static const std::string sql =
      "SELECT e.id, e.counting_date, e.batch_number, e.camera_name, e.object_label, e.count, "
      "e.start_time, e.end_time, e.duration_seconds, e.closed_by, e.stored, e.day_total_count, "
      "e.day_total_batches, "
      "(SELECT COALESCE(SUM(" +
      outageDaysInBatch("e.start_time", "e.end_time", "g") + "), 0) * " +
      std::string(kSecondsPerDay) +
      " FROM outages g WHERE g.camera_name = e.camera_name), "
      "NOT EXISTS (SELECT 1 FROM outages u WHERE u.camera_name = e.camera_name AND NOT " +
      outageSettledForBatch("e.end_time", "u") +
      "), "
      "(SELECT database_id FROM database_identity WHERE id = 1), "
      "e.stored AND COALESCE((SELECT b.times_estimated FROM batches b "
      "WHERE b.counting_date = e.counting_date AND b.batch_number = e.batch_number "
      "AND b.camera_name = e.camera_name AND b.object_label = e.object_label "
      "AND b.start_time = e.start_time), 0) "
      "FROM outbox e WHERE e.id > ?1 ORDER BY e.id LIMIT 1";
  return sql;
}

constexpr const char* kDelete = "DELETE FROM outbox WHERE id = ?";
constexpr const char* kCount = "SELECT count(*) FROM outbox";

// Scalar subqueries yield one row even for a day that has no summary, with each missing value
// turned into 0. The highest batch number comes from batches, not from the summary.
constexpr const char* kSelectDay =
    "SELECT COALESCE((SELECT total_count FROM daily_summaries "
    "                 WHERE counting_date = ?1 AND camera_name = ?2 AND object_label = ?3), 0), "
    "COALESCE((SELECT total_batches FROM daily_summaries "
    "          WHERE counting_date = ?1 AND camera_name = ?2 AND object_label = ?3), 0), "
    "COALESCE((SELECT MAX(batch_number) FROM batches "
    "          WHERE counting_date = ?1 AND camera_name = ?2 AND object_label = ?3), 0)";

// Reads columns by position, so the indexes must follow the order of the SELECT list in
// selectOldest; a column inserted there shifts the ones after it.
OutboxEvent outboxEvent(const sqlite::Statement& r) {
  OutboxEvent e;
  e.id = r.Int64(0);
  e.countingDate = r.Text(1);
  e.batchNumber = r.Int64(2);
  e.cameraName = r.Text(3);
  e.objectLabel = r.Text(4);
  e.count = r.Int64(5);
  e.startTime = r.Text(6);
  e.endTime = r.Text(7);
  e.durationSec = r.Double(8);
  e.closedBy = r.Text(9);
  e.stored = r.Int64(10) != 0;
  // Read as optional so that a NULL total stays distinct from a total of 0.
  e.dayTotalCount = r.OptionalInt64(11);
  e.dayTotalBatches = r.OptionalInt64(12);
  e.outageSec = r.Double(13);
  e.outageSettled = r.Int64(14) != 0;
  e.databaseID = r.Text(15);
  e.timesEstimated = r.Int64(16) != 0;
  return e;
}

}  // namespace

common::Result<std::unique_ptr<Outbox>> Outbox::Open(const std::string& path) {
  auto db = sqlite::Connection::Open(path, sqlite::Access::kReadWrite);
  if (!db) {
    return std::unexpected(db.error());
  }
  return std::unique_ptr<Outbox>(new Outbox(std::move(*db)));
}

Outbox::Outbox(std::unique_ptr<sqlite::Connection> db) : db_(std::move(db)) {}

Outbox::~Outbox() = default;

common::Result<std::optional<OutboxEvent>> Outbox::OldestAfter(int64_t id) {
  return db_->ReadFirst(selectOldest(), {id}, outboxEvent);
}

common::Result<std::optional<std::string>> Outbox::OldestCreatedAt() {
  // An aggregate without GROUP BY returns a row even for an empty table, with min as NULL. The
  // HAVING clause drops that row, so an empty outbox gives nullopt instead of an empty text.
  return db_->ReadFirst("SELECT min(created_at) FROM outbox HAVING count(*) > 0", {},
                        [](const sqlite::Statement& r) { return r.Text(0); });
}

common::Result<int64_t> Outbox::RemoveWrittenBefore(const std::string& utcTimestamp) {
  const auto before = Length();
  if (!before) return std::unexpected(before.error());
  // The timestamps are compared as text, which follows time order only because the form has fixed
  // width and runs from year to second. A row written exactly at utcTimestamp stays.
  if (auto removed = db_->Exec("DELETE FROM outbox WHERE created_at < ?", {utcTimestamp});
      !removed) {
    return std::unexpected(removed.error());
  }
  const auto after = Length();
  if (!after) return std::unexpected(after.error());
  return *before - *after;
}

common::Result<std::string> Outbox::DatabaseID() {
  auto id = db_->ReadFirst("SELECT database_id FROM database_identity WHERE id = 1", {},
                           [](const sqlite::Statement& r) { return r.Text(0); });
  if (!id) return std::unexpected(id.error());
  return id->value_or("");
}

common::Result<int64_t> Outbox::ReserveSequence(int64_t block) {
  // The CHECK allows a single row, the one that the upsert below inserts once and then raises.
  if (auto made = db_->Exec(
          "CREATE TABLE IF NOT EXISTS publish_sequence (id INTEGER PRIMARY KEY CHECK (id = 1), "
          "reserved INTEGER NOT NULL)");
      !made) {
    return std::unexpected(made.error());
  }
  // Synced at this commit: a number handed out is never handed out again.
  if (auto full = db_->Exec("PRAGMA synchronous = FULL"); !full) {
    return std::unexpected(full.error());
  }
  // Raising the number and reading it back is one statement, so two callers cannot be given the
  // same block.
  auto reserved = db_->ReadFirst(
      "INSERT INTO publish_sequence (id, reserved) VALUES (1, ?1) "
      "ON CONFLICT (id) DO UPDATE SET reserved = reserved + ?1 RETURNING reserved",
      {block}, [](const sqlite::Statement& r) { return r.Int64(0); });
  (void)db_->Exec("PRAGMA synchronous = NORMAL");
  // Checked only after the synchronous setting is back to NORMAL, so a failed reservation does not
  // leave the connection on FULL.
  if (!reserved) return std::unexpected(reserved.error());
  // The row holds the highest number reserved so far. With block 100, the first call stores 100
  // and returns 1; the second stores 200 and returns 101.
  return reserved->value_or(block) - block + 1;
}

common::Status Outbox::Remove(int64_t id) { return db_->Exec(kDelete, {id}); }

common::Result<int64_t> Outbox::Length() {
  const auto count =
      db_->ReadFirst(kCount, {}, [](const sqlite::Statement& row) { return row.Int64(0); });
  if (!count) {
    return std::unexpected(count.error());
  }
  return count->value_or(0);
}

common::Result<DayTotals> Outbox::Day(const std::string& countingDate,
                                      const std::string& cameraName,
                                      const std::string& objectLabel) {
  const auto row = db_->ReadFirst(
      kSelectDay, {countingDate, cameraName, objectLabel}, [&](const sqlite::Statement& r) {
        // The query does not return the date, so it is filled in from the argument.
        return DayTotals{countingDate, r.Int64(0), r.Int64(1), r.Int64(2)};
      });
  if (!row) {
    return std::unexpected(row.error());
  }
  return row->value_or(DayTotals{countingDate, 0, 0, 0});
}

}  // namespace batchstore
