/*
 * Answers date-range questions about one camera and object label from a SQLite database opened
 * read-only. Open makes the connection and hands it to a History, whose destructor closes it.
 * Batches and Days bind the same four texts (first date, last date, camera, label) to their own
 * statement and give query a callback that turns each result row into a struct. When preparing or
 * stepping fails, the caller gets the error in place of rows, so a half-read list is not returned.
 */
#include "web/history.h"

#include <sqlite3.h>

#include <functional>

namespace web {
namespace {

// The LEFT JOIN keeps batches that have no row in batch_outages, and COALESCE turns their missing
// seconds into 0. Batches reads the columns by position, so their order here and there must change
// together.
constexpr const char* kSelectBatches =
    "SELECT b.counting_date, b.batch_number, b.camera_name, b.object_label, b.count, "
    "b.start_time, b.end_time, COALESCE(o.outage_seconds, 0) "
    "FROM batches b LEFT JOIN batch_outages o ON o.batch_id = b.id "
    "WHERE b.counting_date >= ? AND b.counting_date <= ? AND b.camera_name = ? "
    "AND b.object_label = ? ORDER BY b.counting_date, b.batch_number";

// The outage seconds are summed in a subquery, so a day with several batches still yields one row.
// SUM over no rows is NULL, which COALESCE makes 0.
constexpr const char* kSelectDays =
    "SELECT d.counting_date, d.camera_name, d.object_label, d.total_count, d.total_batches, "
    "COALESCE((SELECT SUM(o.outage_seconds) FROM batch_outages o "
    "WHERE o.counting_date = d.counting_date AND o.camera_name = d.camera_name "
    "AND o.object_label = d.object_label), 0) "
    "FROM daily_summaries d WHERE d.counting_date >= ? AND d.counting_date <= ? "
    "AND d.camera_name = ? AND d.object_label = ? ORDER BY d.counting_date";

// SQLite gives a null pointer for a NULL column, and building a std::string from null is
// undefined, so NULL becomes an empty string.
std::string columnText(sqlite3_stmt* stmt, int column) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text));
}

// Runs sql with the four bound texts and calls onRow for every row.
common::Status query(sqlite3* db, const char* sql, const std::string (&params)[4],
                     const std::function<void(sqlite3_stmt*)>& onRow) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
    return common::Fail(sqlite3_errmsg(db));
  }
  // Finalizes on every way out, an exception from onRow included; sqlite3_close refuses a
  // connection that still has statements.
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
  for (int i = 0; i < 4; ++i) {
    // SQLite counts parameters from 1, the array from 0.
    sqlite3_bind_text(raw, i + 1, params[i].c_str(), static_cast<int>(params[i].size()),
                      SQLITE_TRANSIENT);
  }
  for (;;) {
    const int rc = sqlite3_step(raw);
    if (rc == SQLITE_DONE) {
      return {};
    }
    if (rc != SQLITE_ROW) {
      return common::Fail(sqlite3_errmsg(db));
    }
    onRow(raw);
  }
}

}  // namespace

common::Result<std::unique_ptr<History>> History::Open(const std::string& path,
                                                       std::string cameraName,
                                                       std::string objectLabel) {
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // The message is copied before the close, because its text belongs to the connection. A failed
    // open usually still leaves a handle to close; db is null only when none could be allocated,
    // and closing null does nothing.
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return common::Fail(message);
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return std::unique_ptr<History>(new History(db, std::move(cameraName), std::move(objectLabel)));
}

History::History(sqlite3* db, std::string cameraName, std::string objectLabel)
    : db_(db), cameraName_(std::move(cameraName)), objectLabel_(std::move(objectLabel)) {}

History::~History() { sqlite3_close(db_); }

common::Result<std::vector<BatchRow>> History::Batches(const std::string& from,
                                                       const std::string& to) {
  std::vector<BatchRow> rows;
  const std::string params[4] = {from, to, cameraName_, objectLabel_};
  auto status = query(db_, kSelectBatches, params, [&rows](sqlite3_stmt* s) {
    rows.push_back(BatchRow{columnText(s, 0), sqlite3_column_int64(s, 1), columnText(s, 2),
                            columnText(s, 3), sqlite3_column_int64(s, 4), columnText(s, 5),
                            columnText(s, 6), sqlite3_column_double(s, 7)});
  });
  if (!status) {
    return std::unexpected(status.error());
  }
  return rows;
}

common::Result<std::vector<DayRow>> History::Days(const std::string& from, const std::string& to) {
  std::vector<DayRow> rows;
  const std::string params[4] = {from, to, cameraName_, objectLabel_};
  auto status = query(db_, kSelectDays, params, [&rows](sqlite3_stmt* s) {
    rows.push_back(DayRow{columnText(s, 0), columnText(s, 1), columnText(s, 2),
                          sqlite3_column_int64(s, 3), sqlite3_column_int64(s, 4),
                          sqlite3_column_double(s, 5)});
  });
  if (!status) {
    return std::unexpected(status.error());
  }
  return rows;
}

}  // namespace web
