/*
 * Stores closed batches, their daily totals, pending announcements and the evidence behind the
 * counts in one SQLite file. Each operation prepares a short-lived statement from the SQL
 * constants, binds its values in the order of the placeholders, steps it once and finalizes it
 * when its scope ends. Operations share one connection, together with the camera name and object
 * label fixed at opening. Where several statements belong together, or a row id or change count is
 * read after a write, the connection's mutex is held across the whole sequence. The tables have to
 * be created before the other operations can succeed.
 */
#include "batchstore/database.h"

#include <sqlite3.h>

#include <initializer_list>
#include <utility>
#include <variant>

namespace batchstore {
namespace {

// The UNIQUE key makes storing the same batch twice fail. The same number may still occur on
// another date, camera or label.
constexpr const char* kCreateBatches =
    "CREATE TABLE IF NOT EXISTS batches (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  counting_date TEXT NOT NULL,\n"
    "  batch_number INTEGER NOT NULL,\n"
    "  camera_name TEXT NOT NULL,\n"
    "  object_label TEXT NOT NULL,\n"
    "  count INTEGER NOT NULL,\n"
    "  start_time TEXT NOT NULL,\n"
    "  end_time TEXT NOT NULL,\n"
    "  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\n"
    "  UNIQUE(counting_date, batch_number, camera_name, object_label)\n"
    ")";

// The upsert names these three UNIQUE columns as its conflict target, so the constraint and that
// statement must change together; SQLite rejects an ON CONFLICT target without a matching unique
// index.
constexpr const char* kCreateDailySummaries =
    "CREATE TABLE IF NOT EXISTS daily_summaries (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  counting_date TEXT NOT NULL,\n"
    "  camera_name TEXT NOT NULL,\n"
    "  object_label TEXT NOT NULL,\n"
    "  total_count INTEGER NOT NULL DEFAULT 0,\n"
    "  total_batches INTEGER NOT NULL DEFAULT 0,\n"
    "  updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\n"
    "  UNIQUE(counting_date, camera_name, object_label)\n"
    ")";

// Closed batches waiting to be announced, oldest first. Rows are deleted
// once the broker has acknowledged them; a stored batch's row is written in
// the transaction that stores the batch.
constexpr const char* kCreateOutbox =
    "CREATE TABLE IF NOT EXISTS outbox (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  counting_date TEXT NOT NULL,\n"
    "  batch_number INTEGER NOT NULL,\n"
    "  camera_name TEXT NOT NULL,\n"
    "  object_label TEXT NOT NULL,\n"
    "  count INTEGER NOT NULL,\n"
    "  start_time TEXT NOT NULL,\n"
    "  end_time TEXT NOT NULL,\n"
    "  duration_seconds REAL NOT NULL,\n"
    "  closed_by TEXT NOT NULL,\n"
    "  stored INTEGER NOT NULL,\n"
    "  day_total_count INTEGER,\n"
    "  day_total_batches INTEGER,\n"
    "  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP\n"
    ")";

// The stored batch's row, with its day's totals as this transaction left them.
constexpr const char* kInsertStoredEvent =
    "INSERT INTO outbox (counting_date, batch_number, camera_name, object_label, count, "
    "start_time, end_time, duration_seconds, closed_by, stored, day_total_count, "
    "day_total_batches) "
    "SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 1, total_count, total_batches "
    "FROM daily_summaries WHERE counting_date = ?1 AND camera_name = ?3 AND object_label = ?4";

// The day totals are not listed, so they stay NULL, and stored is 0. A discarded batch never
// touches the summary, so there is no total to report with it.
constexpr const char* kInsertDiscardedEvent =
    "INSERT INTO outbox (counting_date, batch_number, camera_name, object_label, count, "
    "start_time, end_time, duration_seconds, closed_by, stored) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 0)";

// An aggregate without GROUP BY returns one row even when nothing matches, and its value is then
// NULL. The caller must therefore test for NULL as well as for a missing row.
constexpr const char* kMaxBatchNumber =
    "SELECT MAX(batch_number) FROM batches "
    "WHERE counting_date = ? AND camera_name = ? AND object_label = ?";

constexpr const char* kInsertBatch =
    "INSERT INTO batches (counting_date, batch_number, camera_name, object_label, count, "
    "start_time, end_time) VALUES (?, ?, ?, ?, ?, ?, ?)";

// The first batch of a day inserts the row, later ones add to it. With counts 40 and then 35, the
// row goes from (40, 1) to (75, 2), because excluded holds the values the insert tried to write.
constexpr const char* kUpsertSummary =
    "INSERT INTO daily_summaries (counting_date, camera_name, object_label, total_count, "
    "total_batches) "
    "VALUES (?, ?, ?, ?, 1) "
    "ON CONFLICT(counting_date, camera_name, object_label) "
    "DO UPDATE SET total_count = total_count + excluded.total_count, "
    "total_batches = total_batches + excluded.total_batches, "
    "updated_at = CURRENT_TIMESTAMP";

constexpr const char* kSelectTotals =
    "SELECT total_count, total_batches FROM daily_summaries "
    "WHERE counting_date = ? AND camera_name = ? AND object_label = ?";

constexpr const char* kSelectDailyTotal =
    "SELECT COALESCE(total_count, 0) FROM daily_summaries "
    "WHERE counting_date = ? AND camera_name = ? AND object_label = ?";

constexpr const char* kSelectBatch =
    "SELECT count, start_time, end_time FROM batches "
    "WHERE counting_date = ? AND batch_number = ? AND camera_name = ? AND object_label = ?";

// ---- The evidence behind the counts ------------------------------------

// One row per counted chicken. batch_start_time tells the crossings of a
// stored batch from those of a discarded batch whose number was used again.
// The segment columns stay NULL until the recorder has written the frame (and
// for good when nothing is recorded).
constexpr const char* kCreateCrossings =
    "CREATE TABLE IF NOT EXISTS crossings (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  counting_date TEXT NOT NULL,\n"
    "  batch_number INTEGER NOT NULL,\n"
    "  camera_name TEXT NOT NULL,\n"
    "  object_label TEXT NOT NULL,\n"
    "  batch_start_time TEXT NOT NULL,\n"
    "  track_id INTEGER NOT NULL,\n"
    "  crossed_at TEXT NOT NULL,\n"
    "  frame_number INTEGER,\n"
    "  segment_file TEXT,\n"
    "  segment_frame INTEGER,\n"
    "  segment_offset REAL,\n"
    "  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP\n"
    ")";

// Serves the lookup in the renumbering update, whose WHERE names these four columns; the batch
// start time is then compared on the rows found.
constexpr const char* kCreateCrossingsIndex =
    "CREATE INDEX IF NOT EXISTS crossings_by_batch "
    "ON crossings (counting_date, batch_number, camera_name, object_label)";

// One row per segment file the recorder opened.
constexpr const char* kCreateSegments =
    "CREATE TABLE IF NOT EXISTS segments (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  camera_name TEXT NOT NULL,\n"
    "  file_name TEXT NOT NULL,\n"
    "  started_at TEXT NOT NULL,\n"
    "  fps REAL NOT NULL,\n"
    "  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP\n"
    ")";

constexpr const char* kCreateSegmentsIndex =
    "CREATE INDEX IF NOT EXISTS segments_by_name ON segments (file_name)";

// One row per interval without frames. end_time is NULL while it lasts;
// last_seen is the latest moment the service saw it going on.
constexpr const char* kCreateOutages =
    "CREATE TABLE IF NOT EXISTS outages (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  camera_name TEXT NOT NULL,\n"
    "  reason TEXT NOT NULL,\n"
    "  start_time TEXT NOT NULL,\n"
    "  end_time TEXT,\n"
    "  last_seen TEXT NOT NULL,\n"
    "  closed_by TEXT\n"
    ")";

// Each stored batch's outage: the seconds of every outage of its camera
// that overlap the batch (an outage still open counts up to its last_seen),
// and how many outages those are. The batch's times are whole seconds, so
// it is taken to last to the end of the second in which it closed. A view,
// so that `batches` and its readers stay as they are and the figure follows
// an outage that closes late.
constexpr const char* kCreateBatchOutages =
    "CREATE VIEW IF NOT EXISTS batch_outages AS\n"
    "SELECT b.id AS batch_id, b.counting_date, b.batch_number, b.camera_name, b.object_label,\n"
    "  COALESCE(SUM(MAX(0, MIN(julianday(b.end_time, '+1 second'),\n"
    "                          julianday(COALESCE(o.end_time, o.last_seen)))\n"
    "                    - MAX(julianday(b.start_time), julianday(o.start_time)))), 0)\n"
    "    * 86400.0 AS outage_seconds,\n"
    "  COUNT(o.id) AS outages\n"
    "FROM batches b LEFT JOIN outages o\n"
    "  ON o.camera_name = b.camera_name\n"
    "  AND julianday(o.start_time) < julianday(b.end_time, '+1 second')\n"
    "  AND julianday(COALESCE(o.end_time, o.last_seen)) > julianday(b.start_time)\n"
    "GROUP BY b.id";

// A frame number of -1 means unknown and is stored as NULL; other values are stored as given.
constexpr const char* kInsertCrossing =
    "INSERT INTO crossings (counting_date, batch_number, camera_name, object_label, "
    "batch_start_time, track_id, crossed_at, frame_number) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, NULLIF(?, -1))";

constexpr const char* kSetCrossingSegment =
    "UPDATE crossings SET segment_file = ?, segment_frame = ?, segment_offset = ? WHERE id = ?";

// The start time in the WHERE clause keeps the crossings of another batch that carried the same
// number from being renumbered too.
constexpr const char* kRenumberCrossings =
    "UPDATE crossings SET batch_number = ? WHERE counting_date = ? AND batch_number = ? "
    "AND camera_name = ? AND object_label = ? AND batch_start_time = ?";

constexpr const char* kInsertSegment =
    "INSERT INTO segments (camera_name, file_name, started_at, fps) VALUES (?, ?, ?, ?)";

constexpr const char* kBeginOutage =
    "INSERT INTO outages (camera_name, reason, start_time, last_seen) VALUES (?, ?, ?, ?)";

constexpr const char* kOutageSeen = "UPDATE outages SET last_seen = ? WHERE id = ?";

constexpr const char* kEndOutage =
    "UPDATE outages SET end_time = ?, last_seen = ?, closed_by = ? WHERE id = ?";

// The end becomes the last moment the outage was seen, not the time of this update, so time in
// which nobody was watching is not counted as outage.
constexpr const char* kCloseAbandonedOutages =
    "UPDATE outages SET end_time = last_seen, closed_by = 'restart' "
    "WHERE camera_name = ? AND end_time IS NULL";

// Sums the overlap of each outage with the interval, using the same rule as the batch_outages
// view. For 10:00:00 to 10:05:10 and an outage from 10:04:50 to 10:06:00, the overlap ends at
// 10:05:11 and gives about 21 seconds. Outages outside the interval come out negative and are
// raised to 0; with no outages SUM is NULL and COALESCE makes it 0. The factor 86400 turns days
// into seconds.
constexpr const char* kOutageSecondsBetween =
    "SELECT COALESCE(SUM(MAX(0, MIN(julianday(?2, '+1 second'), "
    "julianday(COALESCE(end_time, last_seen))) "
    "- MAX(julianday(?1), julianday(start_time)))), 0) * 86400.0 "
    "FROM outages WHERE camera_name = ?3";

// How long a statement waits for another connection's write (the outbox
// sender's deletions take well under a millisecond).
constexpr int kBusyTimeoutMs = 5000;

using Param = std::variant<int64_t, double, const std::string*>;

// SQLite's message for the connection's latest failure.
common::Error sqliteError(sqlite3* db) { return common::Error{sqlite3_errmsg(db)}; }

// One prepared statement, finalized on every way out.
class Statement {
 public:
  // A constructor cannot return a status, so a failed prepare is kept in error_ and handed out by
  // the first bind() or step(). The message is copied at once because the connection's next call
  // may replace it.
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
      error_ = sqliteError(db);
      sqlite3_finalize(stmt_);
      stmt_ = nullptr;
    }
  }
  // Finalizing also ends a read that was not stepped to its end, and does nothing for a null
  // statement.
  ~Statement() { sqlite3_finalize(stmt_); }
  // A copy would finalize the same statement a second time.
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binds params to ?1, ?2, ... in order.
  common::Status bind(std::initializer_list<Param> params) {
    if (stmt_ == nullptr) {
      return std::unexpected(error_);
    }
    // SQLite numbers parameters from 1, while the result columns read below count from 0.
    int index = 1;
    for (const Param& p : params) {
      int rc;
      if (const auto* number = std::get_if<int64_t>(&p)) {
        rc = sqlite3_bind_int64(stmt_, index, *number);
      } else if (const auto* real = std::get_if<double>(&p)) {
        rc = sqlite3_bind_double(stmt_, index, *real);
      } else {
        const std::string& text = *std::get<const std::string*>(p);
        // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the strings behind the
        // pointers need to live only until bind() returns.
        rc = sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                               SQLITE_TRANSIENT);
      }
      if (rc != SQLITE_OK) {
        return std::unexpected(sqliteError(db_));
      }
      ++index;
    }
    return {};
  }

  // Steps once: true with a row, false when done.
  common::Result<bool> step() {
    // exec() steps without binding, so a prepare error has to be reported here as well.
    if (stmt_ == nullptr) {
      return std::unexpected(error_);
    }
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) {
      return true;
    }
    if (rc == SQLITE_DONE) {
      return false;
    }
    // Everything but a row or completion is an error, including a lock that was still held when
    // the busy timeout ran out.
    return std::unexpected(sqliteError(db_));
  }

  // Runs a statement that returns no rows.
  common::Status run() {
    // One step is enough, as an INSERT, UPDATE, DDL or transaction statement does all its work in
    // it. A row, should one come, is ignored.
    const common::Result<bool> r = step();
    if (!r) {
      return std::unexpected(r.error());
    }
    return {};
  }

  // The column readers are valid only after step() returned true, and before the statement is
  // stepped again or finalized.
  bool isNull(int column) { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  int64_t integer(int column) { return sqlite3_column_int64(stmt_, column); }
  double real(int column) { return sqlite3_column_double(stmt_, column); }
  std::string text(int column) {
    // The text is fetched before its byte count, so that the count refers to the UTF-8 form. A
    // NULL column becomes an empty string; isNull() is the way to tell the two apart.
    const unsigned char* t = sqlite3_column_text(stmt_, column);
    return t ? std::string(reinterpret_cast<const char*>(t),
                           static_cast<size_t>(sqlite3_column_bytes(stmt_, column)))
             : std::string();
  }

 private:
  // Borrowed from the Database, which must outlive the statement.
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  common::Error error_;
};

// Only for SQL without parameters, and only one statement per string: the prepare call compiles
// the first and ignores what follows it.
common::Status exec(sqlite3* db, const char* sql) {
  Statement statement(db, sql);
  return statement.run();
}

// Holds the connection's own (recursive) mutex, so that a sequence of
// statements runs without another thread's statements in between.
class ConnectionLock {
 public:
  // The mutex exists because the connection is opened with SQLITE_OPEN_FULLMUTEX. Without that
  // flag SQLite may return null here, and entering a null mutex does nothing, so the lock would
  // protect nothing.
  explicit ConnectionLock(sqlite3* db) : mutex_(sqlite3_db_mutex(db)) {
    sqlite3_mutex_enter(mutex_);
  }
  ~ConnectionLock() { sqlite3_mutex_leave(mutex_); }
  ConnectionLock(const ConnectionLock&) = delete;
  ConnectionLock& operator=(const ConnectionLock&) = delete;

 private:
  sqlite3_mutex* mutex_;
};

}  // namespace

common::Result<std::unique_ptr<Database>> Database::open(const std::string& path,
                                                         std::string cameraName,
                                                         std::string objectLabel) {
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the detailed message and has to be
    // closed. The message is copied before the close; without a handle only the text for the
    // result code is available.
    common::Error error{raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)};
    sqlite3_close(raw);
    return std::unexpected(std::move(error));
  }
  // From here on the Database owns the connection, so the early return below closes it.
  std::unique_ptr<Database> db(new Database(raw, std::move(cameraName), std::move(objectLabel)));
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  // Under WAL, synchronous NORMAL keeps the file consistent after a power loss, though the latest
  // commits may be lost; a crash of the process alone loses none.
  for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL"}) {
    Statement statement(raw, pragma);
    if (auto r = statement.step(); !r) {
      return std::unexpected(r.error());
    }
  }
  return db;
}

Database::Database(sqlite3* db, std::string cameraName, std::string objectLabel)
    : db_(db), cameraName_(std::move(cameraName)), objectLabel_(std::move(objectLabel)) {}

// sqlite3_close refuses while a statement is still open. Each method keeps its statements in local
// scope, so none remains once the calls have returned.
Database::~Database() { sqlite3_close(db_); }

// Can be repeated at every start. IF NOT EXISTS leaves an existing table exactly as it is, so a
// column added to the SQL above does not reach older files.
common::Status Database::initDB() {
  for (const char* sql : {kCreateBatches, kCreateDailySummaries}) {
    if (auto r = exec(db_, sql); !r) {
      return r;
    }
  }
  return exec(db_, kCreateOutbox);
}

// The number is computed, not reserved: two calls without a stored batch in between return the
// same one. Stored numbers 1, 2 and 5 give 6, so gaps are not filled.
int64_t Database::nextBatchNumber(const std::string& countingDate) {
  Statement query(db_, kMaxBatchNumber);
  if (!query.bind({&countingDate, &cameraName_, &objectLabel_})) {
    return 1;
  }
  const common::Result<bool> row = query.step();
  // The order matters, because the column may be read only once a row is known to be there.
  if (!row || !*row || query.isNull(0)) {
    return 1;
  }
  return query.integer(0) + 1;
}

common::Status Database::insertBatch(const std::string& countingDate, int64_t batchNumber,
                                     int64_t count, const std::string& startTime,
                                     const std::string& endTime, const CloseDetails* event) {
  // A transaction belongs to the connection, not to the thread. Without the lock another thread's
  // write could slip in between and be committed or rolled back with this batch.
  const ConnectionLock lock(db_);
  // 1. Begin, taking the write lock at once (waiting for another writer).
  if (auto r = exec(db_, "BEGIN IMMEDIATE"); !r) {
    return r;
  }
  // 2. The batch row, 3. the day's summary, 4. the outbox row, 5. commit;
  // any failure rolls back.
  const auto work = [&]() -> common::Status {
    Statement insert(db_, kInsertBatch);
    if (auto r = insert.bind(
            {&countingDate, batchNumber, &cameraName_, &objectLabel_, count, &startTime, &endTime});
        !r) {
      return r;
    }
    // A duplicate batch fails here, before the summary is touched, so its count is not added
    // twice.
    if (auto r = insert.run(); !r) {
      return r;
    }
    Statement upsert(db_, kUpsertSummary);
    if (auto r = upsert.bind({&countingDate, &cameraName_, &objectLabel_, count}); !r) {
      return r;
    }
    if (auto r = upsert.run(); !r) {
      return r;
    }
    // Must come after the upsert: the outbox row selects its totals from the summary row, which
    // for the first batch of a day exists only from that point on.
    if (event != nullptr) {
      Statement outbox(db_, kInsertStoredEvent);
      // Nine values are enough although the SQL uses some of them twice, because its numbered
      // parameters repeat ?1, ?3 and ?4.
      if (auto r = outbox.bind({&countingDate, batchNumber, &cameraName_, &objectLabel_, count,
                                &startTime, &endTime, event->durationSec, &event->closedBy});
          !r) {
        return r;
      }
      if (auto r = outbox.run(); !r) {
        return r;
      }
    }
    // The commit is part of the work, so a commit that fails reaches the rollback below like any
    // other failure.
    return exec(db_, "COMMIT");
  };
  common::Status status = work();
  // Some errors, such as a full disk, can make SQLite roll back by itself. Autocommit is then on
  // again and a second ROLLBACK would only fail. The status keeps the original error, whatever the
  // rollback returns.
  if (!status && !sqlite3_get_autocommit(db_)) {
    (void)exec(db_, "ROLLBACK");
  }
  return status;
}

common::Status Database::insertDiscardedEvent(const std::string& countingDate,
                                              int64_t batchNumber, int64_t count,
                                              const std::string& startTime,
                                              const std::string& endTime,
                                              const CloseDetails& event) {
  // A single statement is its own transaction, so neither BEGIN nor the connection lock is needed.
  Statement insert(db_, kInsertDiscardedEvent);
  if (auto r = insert.bind({&countingDate, batchNumber, &cameraName_, &objectLabel_, count,
                            &startTime, &endTime, event.durationSec, &event.closedBy});
      !r) {
    return r;
  }
  return insert.run();
}

// Both totals come from one row in one read, so they always belong together. Zeros may mean an
// empty day or a failed read; the caller cannot tell which.
Database::Totals Database::dailyTotals(const std::string& countingDate) {
  Statement query(db_, kSelectTotals);
  if (!query.bind({&countingDate, &cameraName_, &objectLabel_})) {
    return {};
  }
  const common::Result<bool> row = query.step();
  if (!row || !*row) {
    return {};
  }
  return Totals{query.integer(0), query.integer(1)};
}

int64_t Database::dailyTotal(const std::string& countingDate) {
  Statement query(db_, kSelectDailyTotal);
  if (!query.bind({&countingDate, &cameraName_, &objectLabel_})) {
    return 0;
  }
  const common::Result<bool> row = query.step();
  if (!row || !*row) {
    return 0;
  }
  return query.integer(0);
}

// Keeps three outcomes apart: an error when the query fails, an empty optional when no such batch
// exists, and the batch itself.
common::Result<std::optional<Database::StoredBatch>> Database::findBatch(
    const std::string& countingDate, int64_t batchNumber) {
  Statement query(db_, kSelectBatch);
  if (auto r = query.bind({&countingDate, batchNumber, &cameraName_, &objectLabel_}); !r) {
    return std::unexpected(r.error());
  }
  const common::Result<bool> row = query.step();
  if (!row) {
    return std::unexpected(row.error());
  }
  if (!*row) {
    return std::optional<StoredBatch>();
  }
  return std::optional<StoredBatch>(StoredBatch{query.integer(0), query.text(1), query.text(2)});
}

// ---------------------------------------------------------------------------
// The evidence behind the counts

common::Status Database::initEvidence() {
  // Each index has to follow its table in this list. The statements run one by one without a
  // transaction, so a failure leaves the earlier ones in place, and a repeated call continues from
  // there.
  for (const char* sql : {kCreateCrossings, kCreateCrossingsIndex, kCreateSegments,
                          kCreateSegmentsIndex, kCreateOutages, kCreateBatchOutages}) {
    if (auto r = exec(db_, sql); !r) {
      return r;
    }
  }
  return {};
}

common::Result<int64_t> Database::insertCrossing(const Crossing& c) {
  const ConnectionLock lock(db_);  // the row id read below is this insert's
  Statement insert(db_, kInsertCrossing);
  if (auto r = insert.bind({&c.countingDate, c.batchNumber, &cameraName_, &objectLabel_,
                            &c.batchStartTime, c.trackID, &c.crossedAt, c.frameNumber});
      !r) {
    return std::unexpected(r.error());
  }
  if (auto r = insert.run(); !r) {
    return std::unexpected(r.error());
  }
  // This id is the key that setCrossingSegment() needs later to fill in the segment columns, which
  // this insert leaves NULL.
  return sqlite3_last_insert_rowid(db_);
}

common::Status Database::setCrossingSegment(int64_t crossingID, const std::string& fileName,
                                            int64_t segmentFrame, double offsetSec) {
  Statement update(db_, kSetCrossingSegment);
  // The values follow the placeholders, so the id comes last. An id that matches no row changes
  // nothing and still counts as success.
  if (auto r = update.bind({&fileName, segmentFrame, offsetSec, crossingID}); !r) {
    return r;
  }
  return update.run();
}

common::Status Database::renumberCrossings(const std::string& countingDate, int64_t from,
                                           int64_t to, const std::string& batchStartTime) {
  Statement update(db_, kRenumberCrossings);
  // The new number is bound first because SET precedes WHERE. Swapping the two would still run,
  // but would look for the batch under its new number.
  if (auto r = update.bind(
          {to, &countingDate, from, &cameraName_, &objectLabel_, &batchStartTime});
      !r) {
    return r;
  }
  return update.run();
}

common::Status Database::insertSegment(const std::string& fileName, const std::string& startedAt,
                                       double fps) {
  Statement insert(db_, kInsertSegment);
  if (auto r = insert.bind({&cameraName_, &fileName, &startedAt, fps}); !r) {
    return r;
  }
  return insert.run();
}

common::Result<int64_t> Database::beginOutage(const std::string& reason,
                                              const std::string& startTime,
                                              const std::string& seenAt) {
  // The last row id belongs to the connection, so another thread's insert between run() and the
  // read would return the wrong outage.
  const ConnectionLock lock(db_);
  Statement insert(db_, kBeginOutage);
  // The end time is not set and stays NULL, which marks the outage as still going on.
  if (auto r = insert.bind({&cameraName_, &reason, &startTime, &seenAt}); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = insert.run(); !r) {
    return std::unexpected(r.error());
  }
  return sqlite3_last_insert_rowid(db_);
}

// Moves the point up to which an open outage is counted, and at which closeAbandonedOutages()
// would end it. The time is overwritten without a comparison, so an earlier one moves it back.
common::Status Database::outageSeen(int64_t outageID, const std::string& seenAt) {
  Statement update(db_, kOutageSeen);
  if (auto r = update.bind({&seenAt, outageID}); !r) {
    return r;
  }
  return update.run();
}

common::Status Database::endOutage(int64_t outageID, const std::string& endTime,
                                   const std::string& closedBy) {
  Statement update(db_, kEndOutage);
  // The end time is bound twice, for end_time and last_seen, so the two agree once an outage is
  // closed.
  if (auto r = update.bind({&endTime, &endTime, &closedBy, outageID}); !r) {
    return r;
  }
  return update.run();
}

// Closes every open outage of this camera, so it has to run before beginOutage() starts a new one;
// otherwise that one would be ended as well.
common::Result<int64_t> Database::closeAbandonedOutages() {
  const ConnectionLock lock(db_);
  Statement update(db_, kCloseAbandonedOutages);
  if (auto r = update.bind({&cameraName_}); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = update.run(); !r) {
    return std::unexpected(r.error());
  }
  // The change count is also per connection, hence the lock above. It is 0 when no outage was left
  // open.
  return static_cast<int64_t>(sqlite3_changes(db_));
}

double Database::outageSecondsBetween(const std::string& startTime, const std::string& endTime) {
  Statement query(db_, kOutageSecondsBetween);
  // The order matches ?1, ?2 and ?3 in the SQL: start, end, camera. A failure returns 0, the same
  // as an interval without outages.
  if (!query.bind({&startTime, &endTime, &cameraName_})) {
    return 0;
  }
  const common::Result<bool> row = query.step();
  if (!row || !*row) {
    return 0;
  }
  return query.real(0);
}

}  // namespace batchstore
