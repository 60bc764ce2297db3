/*
 * Writes counting results to one SQLite file through a single connection, under a camera name and
 * object label fixed when the object is made. Open only connects; initDB, initEvidence and
 * initVerdicts then create the tables, and need to run before the calls that use those tables. A
 * finished batch passes through insertBatch, which ties its row, its day's running totals and its
 * outgoing event into one transaction. Crossings are inserted one by one, tied to a batch by date,
 * number and start time, and can later be renumbered, redated or moved to another batch. Failures
 * travel back as error values, while a missing row becomes an empty value or zero.
 */
#include "line/batchstore/database.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "line/batchstore/schema.h"
#include "line/sqlite/sqlite.h"
#include "shared/common/timefmt.h"

namespace batchstore {
namespace {

// The stored batch's row, with its day's totals as this transaction left them.
constexpr const char* kInsertStoredEvent =
    "INSERT INTO outbox (counting_date, batch_number, camera_name, object_label, count, "
    "start_time, end_time, duration_seconds, closed_by, stored, day_total_count, "
    "day_total_batches) "
    "SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 1, total_count, total_batches "
    "FROM daily_summaries WHERE counting_date = ?1 AND camera_name = ?3 AND object_label = ?4";

// The day-total columns are not named here, so they take their column defaults: a discarded batch
// never entered any total.
constexpr const char* kInsertDiscardedEvent =
    "INSERT INTO outbox (counting_date, batch_number, camera_name, object_label, count, "
    "start_time, end_time, duration_seconds, closed_by, stored) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 0)";

// The table is used as a single-row store, with the fixed key 1 holding the one identity.
constexpr const char* kSelectDatabaseID = "SELECT database_id FROM database_identity WHERE id = 1";

// OR IGNORE: an identity that is there already stays as it is.
constexpr const char* kInsertDatabaseID =
    "INSERT OR IGNORE INTO database_identity (id, database_id) VALUES (1, ?)";

// An aggregate without GROUP BY yields one row even when nothing matches, so an empty day shows up
// as a NULL value and not as a missing row.
constexpr const char* kMaxBatchNumber =
    "SELECT MAX(batch_number) FROM batches "
    "WHERE counting_date = ? AND camera_name = ? AND object_label = ?";

constexpr const char* kInsertBatch =
    "INSERT INTO batches (counting_date, batch_number, camera_name, object_label, count, "
    "start_time, end_time, times_estimated) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";

constexpr const char* kHasTimesEstimated =
    "SELECT COUNT(*) FROM pragma_table_info('batches') WHERE name = 'times_estimated'";

// The first batch of a day inserts the row with total_batches 1; later ones land in the conflict
// branch, where `excluded` is the row that could not be inserted. With 40 counted in 2 batches, a
// batch of 15 leaves 55 in 3.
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

// COALESCE covers only a NULL in a row that exists. A day without a row returns no row at all,
// which dailyTotal turns into 0.
constexpr const char* kSelectDailyTotal =
    "SELECT COALESCE(total_count, 0) FROM daily_summaries "
    "WHERE counting_date = ? AND camera_name = ? AND object_label = ?";

// The newest row is picked by id, not by comparing end times, so a step of the wall clock does not
// change which batch counts as last. No date is given: after midnight the answer may come from an
// earlier day.
constexpr const char* kLatestBatchEnd =
    "SELECT end_time FROM batches WHERE camera_name = ? AND object_label = ? "
    "ORDER BY id DESC LIMIT 1";

constexpr const char* kSelectBatch =
    "SELECT count, start_time, end_time FROM batches "
    "WHERE counting_date = ? AND batch_number = ? AND camera_name = ? AND object_label = ?";

// ---- The evidence behind the counts ------------------------------------

constexpr const char* kInsertCrossing =
    "INSERT INTO crossings (counting_date, batch_number, camera_name, object_label, "
    "batch_start_time, track_id, crossed_at, frame_number) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, NULLIF(?, -1))";

constexpr const char* kSetCrossingSegment =
    "UPDATE crossings SET segment_file = ?, segment_frame = ?, segment_offset = ? WHERE id = ?";

constexpr const char* kRenumberCrossings =
    "UPDATE crossings SET batch_number = ? WHERE counting_date = ? AND batch_number = ? "
    "AND camera_name = ? AND object_label = ? AND batch_start_time = ?";

// No ORDER BY is needed, because redateCrossings treats each row independently and updates it by
// id.
constexpr const char* kSelectBatchCrossings =
    "SELECT id, crossed_at FROM crossings WHERE counting_date = ? AND batch_number = ? "
    "AND camera_name = ? AND object_label = ? AND batch_start_time = ?";

// The order by id matters to crossingsSince, whose stable sort keeps it for crossings at the same
// moment.
constexpr const char* kSelectBatchCrossingTracks =
    "SELECT id, track_id, crossed_at FROM crossings WHERE counting_date = ? AND batch_number = ? "
    "AND camera_name = ? AND object_label = ? AND batch_start_time = ? ORDER BY id";

constexpr const char* kMoveCrossing =
    "UPDATE crossings SET counting_date = ?, batch_number = ?, batch_start_time = ? WHERE id = ?";

constexpr const char* kRedateCrossing =
    "UPDATE crossings SET counting_date = ?, batch_number = ?, batch_start_time = ?, "
    "crossed_at = ? WHERE id = ?";

constexpr const char* kInsertSegment =
    "INSERT INTO segments (camera_name, file_name, started_at, fps) VALUES (?, ?, ?, ?)";

// last_seen is filled from the start, so an outage whose run ends before any outageSeen call still
// has a moment to be closed at.
constexpr const char* kBeginOutage =
    "INSERT INTO outages (camera_name, reason, start_time, last_seen) VALUES (?, ?, ?, ?)";

constexpr const char* kOutageSeen = "UPDATE outages SET last_seen = ? WHERE id = ?";

constexpr const char* kEndOutage =
    "UPDATE outages SET end_time = ?, last_seen = ?, closed_by = ? WHERE id = ?";

// A NULL end_time is what marks an outage as open. The rows are matched by camera alone, since
// outages carry no object label.
constexpr const char* kCloseAbandonedOutages =
    "UPDATE outages SET end_time = last_seen, closed_by = 'restart' "
    "WHERE camera_name = ? AND end_time IS NULL";

}  // namespace

common::Result<std::unique_ptr<Database>> Database::Open(const std::string& path,
                                                         std::string cameraName,
                                                         std::string objectLabel) {
  auto db = sqlite::Connection::Open(path, sqlite::Access::kWriter);
  if (!db) {
    return std::unexpected(db.error());
  }
  // The constructor is private, so std::make_unique could not call it. No table is touched here;
  // the caller still has to run the init methods.
  return std::unique_ptr<Database>(
      new Database(std::move(*db), std::move(cameraName), std::move(objectLabel)));
}

Database::Database(std::unique_ptr<sqlite::Connection> db, std::string cameraName,
                   std::string objectLabel)
    : db_(std::move(db)),
      cameraName_(std::move(cameraName)),
      objectLabel_(std::move(objectLabel)) {}

// Defined here and not in the header, where sqlite::Connection is only forward-declared:
// destroying the unique_ptr needs the complete type.
Database::~Database() = default;

common::Status Database::initDB() {
  for (const char* sql :
       {kCreateBatches, kCreateDailySummaries, kCreateOutbox, kCreateDatabaseIdentity}) {
    if (auto r = db_->Exec(sql); !r) {
      return r;
    }
  }
  // Must follow the table creation above, because it inspects and may alter `batches`.
  if (auto r = ensureTimesEstimated(); !r) {
    return r;
  }
  return ensureDatabaseID();
}

// The mark of estimated times, added to a table that has it not yet (a new
// file, or one of an earlier version, whose rows get the default 0).
common::Status Database::ensureTimesEstimated() {
  // The outer result tells whether the query failed, the inner optional whether it gave a row.
  const auto has =
      db_->ReadFirst(kHasTimesEstimated, {}, [](const sqlite::Statement& r) { return r.Int64(0); });
  if (!has) {
    return std::unexpected(has.error());
  }
  // SQLite rejects adding a column that already exists, so without this check a second start on
  // the same file would fail.
  if (has->value_or(0) > 0) {
    return {};
  }
  return db_->Exec(kAddTimesEstimated);
}

common::Result<std::string> DrawDatabaseID() {
  // Each byte becomes two hexadecimal characters, so kDatabaseIDLength has to be even for the id
  // to come out at its full length.
  unsigned char raw[kDatabaseIDLength / 2];
  size_t filled = 0;
  while (filled < sizeof raw) {
    // getrandom may deliver fewer bytes than asked for, so the loop goes on from `filled` until
    // the buffer is full.
    const ssize_t n = getrandom(raw + filled, sizeof raw - filled, 0);
    if (n < 0) {
      // A signal interrupted the call before any byte arrived; that is no failure, so it is tried
      // again.
      if (errno == EINTR) {
        continue;
      }
      return common::Fail(std::string("draw the database id: ") + std::strerror(errno));
    }
    filled += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(kDatabaseIDLength);
  for (const unsigned char byte : raw) {
    // High half first, then low half: byte 0xa7 gives 10 and 7, written as "a7".
    id += kHex[byte >> 4];
    id += kHex[byte & 0xf];
  }
  return id;
}

// A database without an identity (new, or written by an earlier version)
// gets one; an existing one is kept.
common::Status Database::ensureDatabaseID() {
  const auto existing = databaseID();
  if (!existing) {
    return std::unexpected(existing.error());
  }
  if (!existing->empty()) {
    return {};
  }
  const common::Result<std::string> drawn = DrawDatabaseID();
  if (!drawn) {
    return std::unexpected(drawn.error());
  }
  // The insert may be ignored if another connection stored an id after the read above, so the
  // drawn value is not handed back; databaseID reads the one that counts.
  return db_->Exec(kInsertDatabaseID, {*drawn});
}

common::Result<std::string> Database::databaseID() {
  const auto row =
      db_->ReadFirst(kSelectDatabaseID, {}, [](const sqlite::Statement& r) { return r.Text(0); });
  if (!row) {
    return std::unexpected(row.error());
  }
  // No row reads as an empty string, which ensureDatabaseID takes as "no identity yet".
  return row->value_or("");
}

// Reserves nothing: two calls without an insertBatch between them give the same number. Gaps are
// not filled, so stored numbers 1, 2 and 5 give 6. Discarded batches have no row in `batches`, so
// their numbers can come up again.
common::Result<int64_t> Database::nextBatchNumber(const std::string& countingDate) {
  // OptionalInt64 keeps NULL apart from a number, which makes the row an optional within an
  // optional: the outer one for the row, the inner one for its value.
  const auto row = db_->ReadFirst(kMaxBatchNumber, {countingDate, cameraName_, objectLabel_},
                                  [](const sqlite::Statement& r) { return r.OptionalInt64(0); });
  if (!row) {
    return std::unexpected(row.error());
  }
  // MAX over no batches is NULL: the day's first batch.
  const std::optional<int64_t> highest = row->value_or(std::nullopt);
  return highest ? *highest + 1 : 1;
}

common::Status Database::insertBatch(const std::string& countingDate, int64_t batchNumber,
                                     int64_t count, const std::string& startTime,
                                     const std::string& endTime, const CloseDetails* event,
                                     bool timesEstimated) {
  // The batch row, the day's summary and the outbox row, committed together
  // or not at all.
  return db_->Transaction([&]() -> common::Status {
    // The batch row goes first: when its key is already taken, the error ends the transaction
    // before the summary could count the batch twice.
    if (auto r =
            db_->Exec(kInsertBatch, {countingDate, batchNumber, cameraName_, objectLabel_, count,
                                     startTime, endTime, int64_t{timesEstimated ? 1 : 0}});
        !r) {
      return r;
    }
    // Has to run before the outbox insert, which copies the totals out of this summary row.
    if (auto r = db_->Exec(kUpsertSummary, {countingDate, cameraName_, objectLabel_, count}); !r) {
      return r;
    }
    // Without close details the batch and its summary are still committed; there is just no event
    // to publish.
    if (event == nullptr) {
      return {};
    }
    // This is an INSERT from a SELECT on the summary row, so it would add nothing, without an
    // error, if that row were missing. The upsert above guarantees it, and the totals copied
    // include this batch.
    return db_->Exec(kInsertStoredEvent,
                     {countingDate, batchNumber, cameraName_, objectLabel_, count, startTime,
                      endTime, event->durationSec, event->closedBy});
  });
}

// Leaves `batches` and `daily_summaries` alone, so the day's totals and the next batch number stay
// as they were. Being a single statement, it needs no explicit transaction.
common::Status Database::insertDiscardedEvent(const std::string& countingDate, int64_t batchNumber,
                                              int64_t count, const std::string& startTime,
                                              const std::string& endTime,
                                              const CloseDetails& event) {
  return db_->Exec(kInsertDiscardedEvent,
                   {countingDate, batchNumber, cameraName_, objectLabel_, count, startTime, endTime,
                    event.durationSec, event.closedBy});
}

common::Result<Database::Totals> Database::dailyTotals(const std::string& countingDate) {
  const auto totals = db_->ReadFirst(kSelectTotals, {countingDate, cameraName_, objectLabel_},
                                     [](const sqlite::Statement& row) {
                                       return Totals{row.Int64(0), row.Int64(1)};
                                     });
  if (!totals) {
    return std::unexpected(totals.error());
  }
  // A day without a summary row gives the zero defaults of Totals, so the caller cannot tell it
  // from a row holding zeros.
  return totals->value_or(Totals{});
}

common::Result<int64_t> Database::dailyTotal(const std::string& countingDate) {
  const auto total = db_->ReadFirst(kSelectDailyTotal, {countingDate, cameraName_, objectLabel_},
                                    [](const sqlite::Statement& row) { return row.Int64(0); });
  if (!total) {
    return std::unexpected(total.error());
  }
  return total->value_or(0);
}

// The optional from ReadFirst is passed on as it is, so "no batch stored" stays distinct from a
// failed query.
common::Result<std::optional<std::string>> Database::latestBatchEnd() {
  return db_->ReadFirst(kLatestBatchEnd, {cameraName_, objectLabel_},
                        [](const sqlite::Statement& row) { return row.Text(0); });
}

common::Result<std::optional<Database::StoredBatch>> Database::findBatch(
    const std::string& countingDate, int64_t batchNumber) {
  return db_->ReadFirst(kSelectBatch, {countingDate, batchNumber, cameraName_, objectLabel_},
                        [](const sqlite::Statement& row) {
                          return StoredBatch{row.Int64(0), row.Text(1), row.Text(2)};
                        });
}

// ---------------------------------------------------------------------------
// The evidence behind the counts

common::Status Database::initEvidence() {
  // The order counts: SQLite cannot create an index before its table exists.
  const std::string_view statements[] = {kCreateCrossings, kCreateCrossingsIndex,
                                         kCreateSegments,  kCreateSegmentsIndex,
                                         kCreateOutages,   createBatchOutages()};
  for (std::string_view sql : statements) {
    if (auto r = db_->Exec(sql); !r) {
      return r;
    }
  }
  return initViewChanges();
}

// Neither initDB nor initEvidence calls this, so a caller that needs the verdict tables has to run
// it itself.
common::Status Database::initVerdicts() {
  for (const char* sql : {kCreateVerdicts, kCreateVerdictsIndex, kCreateVerdictOutbox}) {
    if (auto r = db_->Exec(sql); !r) {
      return r;
    }
  }
  return {};
}

// The segment columns are left unset; setCrossingSegment fills them later, using the row id
// returned here.
common::Result<int64_t> Database::insertCrossing(const Crossing& c) {
  return db_->Insert(kInsertCrossing, {c.countingDate, c.batchNumber, cameraName_, objectLabel_,
                                       c.batchStartTime, c.trackID, c.crossedAt, c.frameNumber});
}

// In SQLite an UPDATE that matches no row is not an error, so an unknown crossingID does not show
// up as a failure of the statement.
common::Status Database::setCrossingSegment(int64_t crossingID, const std::string& fileName,
                                            int64_t segmentFrame, double offsetSec) {
  return db_->Exec(kSetCrossingSegment, {fileName, segmentFrame, offsetSec, crossingID});
}

// The new number is bound first, ahead of the old one in the WHERE clause. A single statement
// moves the whole batch, so no explicit transaction is needed.
common::Status Database::renumberCrossings(const std::string& countingDate, int64_t from,
                                           int64_t to, const std::string& batchStartTime) {
  return db_->Exec(kRenumberCrossings,
                   {to, countingDate, from, cameraName_, objectLabel_, batchStartTime});
}

// Reads the batch's rows, computes each new moment in C++ and writes the rows back by id. An error
// on any row ends the transaction, so the batch is not left split between two keys.
common::Status Database::redateCrossings(const BatchKey& from, const BatchKey& to,
                                         std::chrono::nanoseconds shift) {
  return db_->Transaction([&]() -> common::Status {
    struct Row {
      int64_t id;
      std::string crossedAt;
    };
    // All rows are collected before the first update, since the updates change the very columns
    // this query filters on.
    auto rows = db_->ReadAll(
        kSelectBatchCrossings,
        {from.countingDate, from.batchNumber, cameraName_, objectLabel_, from.startTime},
        [](const sqlite::Statement& r) {
          return Row{r.Int64(0), r.Text(1)};
        });
    if (!rows) {
      return std::unexpected(rows.error());
    }
    for (const Row& row : *rows) {
      // With a shift of two hours, a crossing at 10:00:00.000 is rewritten as 12:00:00.000. A
      // moment that cannot be parsed keeps its text, but its row still moves to the new batch.
      const common::Result<common::TimePoint> at = common::ParseRFC3339(row.crossedAt);
      const std::string crossedAt =
          at ? common::FormatRFC3339Millis(
                   *at + std::chrono::duration_cast<common::Clock::duration>(shift))
             : row.crossedAt;
      if (auto r = db_->Exec(kRedateCrossing,
                             {to.countingDate, to.batchNumber, to.startTime, crossedAt, row.id});
          !r) {
        return r;
      }
    }
    return {};
  });
}

common::Status Database::insertSegment(const std::string& fileName, const std::string& startedAt,
                                       double fps) {
  return db_->Exec(kInsertSegment, {cameraName_, fileName, startedAt, fps});
}

common::Result<int64_t> Database::beginOutage(const std::string& reason,
                                              const std::string& startTime,
                                              const std::string& seenAt) {
  return db_->Insert(kBeginOutage, {cameraName_, reason, startTime, seenAt});
}

common::Status Database::outageSeen(int64_t outageID, const std::string& seenAt) {
  return db_->Exec(kOutageSeen, {seenAt, outageID});
}

// endTime is bound twice, so a closed outage has last_seen equal to end_time.
common::Status Database::endOutage(int64_t outageID, const std::string& endTime,
                                   const std::string& closedBy) {
  return db_->Exec(kEndOutage, {endTime, endTime, closedBy, outageID});
}

// Run this before the new run's first beginOutage: it matches any open outage of the camera and
// would close a current one too.
common::Result<int64_t> Database::closeAbandonedOutages() {
  return db_->Update(kCloseAbandonedOutages, {cameraName_});
}

// The time filter and the sort work on parsed moments, not in SQL, because local times with
// different offsets do not sort as text: 02:30+02:00 is earlier than 02:10+01:00, though its text
// is greater.
common::Result<std::vector<Database::CrossingAt>> Database::crossingsSince(
    const BatchKey& from, common::TimePoint since) {
  struct Row {
    int64_t id;
    int64_t trackID;
    std::string crossedAt;
  };
  auto rows =
      db_->ReadAll(kSelectBatchCrossingTracks,
                   {from.countingDate, from.batchNumber, cameraName_, objectLabel_, from.startTime},
                   [](const sqlite::Statement& r) {
                     return Row{r.Int64(0), r.Int64(1), r.Text(2)};
                   });
  if (!rows) {
    return std::unexpected(rows.error());
  }
  std::vector<CrossingAt> after;
  for (const Row& row : *rows) {
    // The bound is inclusive: a crossing exactly at `since` is returned.
    if (const auto at = common::ParseRFC3339(row.crossedAt); at && *at >= since) {
      after.push_back({row.id, row.trackID, *at});
    }
  }
  // Crossings at the same moment keep the id order of the query, so the result does not vary
  // between calls.
  std::stable_sort(after.begin(), after.end(), [](const CrossingAt& a, const CrossingAt& b) {
    return a.crossedAt < b.crossedAt;
  });
  return after;
}

// Rows are found by id alone, as returned by crossingsSince or insertCrossing, with no check of
// their current batch. An empty list updates nothing; an error part way leaves every row in its
// old batch.
common::Status Database::moveCrossings(const std::vector<int64_t>& ids, const BatchKey& to) {
  return db_->Transaction([&]() -> common::Status {
    for (const int64_t id : ids) {
      if (auto r = db_->Exec(kMoveCrossing, {to.countingDate, to.batchNumber, to.startTime, id});
          !r) {
        return r;
      }
    }
    return {};
  });
}

}  // namespace batchstore
