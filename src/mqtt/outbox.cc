/*
 * Reads and deletes rows of the outbox table through one SQLite connection that the object owns.
 * Oldest leaves its row in place and returns it again until Remove deletes it, so a row removed
 * only after delivery survives a restart in between. Each query or delete prepares its own
 * statement and finalizes it on return.
 */
#include "mqtt/outbox.h"

#include <sqlite3.h>

namespace mqtt {
namespace {

constexpr int kBusyTimeoutMs = 5000;

// The oldest row, with the seconds of its camera's outages inside the batch
// (discarded batches too, which `batch_outages` does not list), computed as
// that view does.
constexpr const char* kSelectOldest =
    "SELECT e.id, e.counting_date, e.batch_number, e.camera_name, e.object_label, e.count, "
    "e.start_time, e.end_time, e.duration_seconds, e.closed_by, e.stored, e.day_total_count, "
    "e.day_total_batches, "
    "(SELECT COALESCE(SUM(MAX(0, MIN(julianday(e.end_time, '+1 second'), "
    "julianday(COALESCE(g.end_time, g.last_seen))) "
    "- MAX(julianday(e.start_time), julianday(g.start_time)))), 0) * 86400.0 "
    "FROM outages g WHERE g.camera_name = e.camera_name) "
    "FROM outbox e ORDER BY e.id LIMIT 1";

common::Error sqliteError(sqlite3* db) { return common::Error{sqlite3_errmsg(db)}; }

// One prepared statement, finalized on every way out.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    // On failure get() returns null, which callers test for. Finalizing null does nothing, so the
    // connection still holds the error message they then read.
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt_);
      stmt_ = nullptr;
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

std::string text(sqlite3_stmt* stmt, int column) {
  const unsigned char* t = sqlite3_column_text(stmt, column);
  // The length is asked for after the text so that it matches the converted bytes. They are copied
  // because the pointer does not outlive the statement; NULL becomes an empty string.
  return t ? std::string(reinterpret_cast<const char*>(t),
                         static_cast<size_t>(sqlite3_column_bytes(stmt, column)))
           : std::string();
}

std::optional<int64_t> optionalInt(sqlite3_stmt* stmt, int column) {
  // SQLite reads NULL as the integer 0, so the type check keeps an unset total apart from a total
  // of 0.
  if (sqlite3_column_type(stmt, column) == SQLITE_NULL) {
    return std::nullopt;
  }
  return sqlite3_column_int64(stmt, column);
}

}  // namespace

common::Result<std::unique_ptr<Outbox>> Outbox::Open(const std::string& path) {
  sqlite3* raw = nullptr;
  // Without the CREATE flag, a missing database file is an error and not a new empty database.
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  if (rc != SQLITE_OK) {
    common::Error error{raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)};
    // A failed open can still leave a handle that must be closed, once its message is copied.
    sqlite3_close(raw);
    return std::unexpected(std::move(error));
  }
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  return std::unique_ptr<Outbox>(new Outbox(raw));
}

Outbox::~Outbox() { sqlite3_close(db_); }

common::Result<std::optional<OutboxEvent>> Outbox::Oldest() {
  Statement query(db_, kSelectOldest);
  sqlite3_stmt* s = query.get();
  if (s == nullptr) {
    return std::unexpected(sqliteError(db_));
  }
  const int rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) {
    return std::optional<OutboxEvent>();
  }
  if (rc != SQLITE_ROW) {
    return std::unexpected(sqliteError(db_));
  }
  OutboxEvent e;
  // Column numbers follow the order of kSelectOldest, from 0; a change there must be matched here.
  e.id = sqlite3_column_int64(s, 0);
  e.countingDate = text(s, 1);
  e.batchNumber = sqlite3_column_int64(s, 2);
  e.cameraName = text(s, 3);
  e.objectLabel = text(s, 4);
  e.count = sqlite3_column_int64(s, 5);
  e.startTime = text(s, 6);
  e.endTime = text(s, 7);
  e.durationSec = sqlite3_column_double(s, 8);
  e.closedBy = text(s, 9);
  e.stored = sqlite3_column_int64(s, 10) != 0;
  e.dayTotalCount = optionalInt(s, 11);
  e.dayTotalBatches = optionalInt(s, 12);
  // The batch's end counts one second later: a batch from 10:00:00 to 10:00:59 and an outage from
  // 10:00:50 to 10:02:00 give 10 seconds. An outage outside the batch adds 0.
  e.outageSec = sqlite3_column_double(s, 13);
  return std::optional<OutboxEvent>(std::move(e));
}

common::Status Outbox::Remove(int64_t id) {
  Statement remove(db_, "DELETE FROM outbox WHERE id = ?");
  sqlite3_stmt* s = remove.get();
  // An id without a row also ends in SQLITE_DONE, so removing a row twice succeeds.
  if (s == nullptr || sqlite3_bind_int64(s, 1, id) != SQLITE_OK || sqlite3_step(s) != SQLITE_DONE) {
    return std::unexpected(sqliteError(db_));
  }
  return {};
}

common::Result<int64_t> Outbox::Length() {
  Statement query(db_, "SELECT count(*) FROM outbox");
  sqlite3_stmt* s = query.get();
  // An empty table still gives one row, holding 0, so any other result is an error.
  if (s == nullptr || sqlite3_step(s) != SQLITE_ROW) {
    return std::unexpected(sqliteError(db_));
  }
  return sqlite3_column_int64(s, 0);
}

}  // namespace mqtt
