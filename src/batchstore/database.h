// The batch database: one SQLite file with the tables `batches` (one row per
// stored batch), `daily_summaries` (one row per counting date, camera name
// and object label) and `outbox` (one row per closed batch that still has to
// be announced to the plant's message broker; the MQTT publisher reads and
// deletes these rows through its own connection). Internal to the batchstore
// module.
//
// Every value is bound as a statement parameter. Errors carry SQLite's own
// message. The connection is opened in SQLite's serialized mode, so every
// operation may be called from any thread; insertBatch holds the
// connection's mutex for its whole transaction, so a concurrent read never
// sees a half-stored batch.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"

struct sqlite3;

namespace batchstore {

class Database {
 public:
  // Totals of one counting date's summary row.
  struct Totals {
    int64_t totalCount = 0;
    int64_t totalBatches = 0;
  };
  // What a stored batch row holds beside its key.
  struct StoredBatch {
    int64_t count = 0;
    std::string startTime;
    std::string endTime;
  };

  // How a batch was closed, for its outbox row.
  struct CloseDetails {
    double durationSec = 0;  // as the close judged it (0 when unknown)
    std::string closedBy;    // "talenan", "timeout", "cutoff" or "shutdown"
  };

  // Opens (creating when missing) the file at `path` read-write, serialized,
  // with journal mode WAL, synchronous NORMAL and a busy timeout of a few
  // seconds (the MQTT publisher deletes outbox rows beside this writer). Rows are read and written
  // under `cameraName` and `objectLabel`. Fails with SQLite's message.
  [[nodiscard]] static common::Result<std::unique_ptr<Database>> open(const std::string& path,
                                                                      std::string cameraName,
                                                                      std::string objectLabel);

  ~Database();  // closes the connection
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Creates `batches`, `daily_summaries` and `outbox`, in this order, when
  // missing; the first failure is returned and the later tables are then
  // not tried. A database made before the outbox existed gains the table
  // and keeps its rows.
  [[nodiscard]] common::Status initDB();

  // One more than the highest stored batch number of countingDate, or 1 when
  // there is none or the query fails.
  [[nodiscard]] int64_t nextBatchNumber(const std::string& countingDate);

  // Stores a batch and adds it to its day's summary in one transaction;
  // with `event`, the same transaction also adds the batch's outbox row
  // (stored, with the day's totals after this batch). On any failure (the
  // uniqueness of date, number, camera and label included) the transaction
  // is rolled back, nothing is stored, and SQLite's message is returned.
  [[nodiscard]] common::Status insertBatch(const std::string& countingDate, int64_t batchNumber,
                                           int64_t count, const std::string& startTime,
                                           const std::string& endTime,
                                           const CloseDetails* event = nullptr);

  // Adds the outbox row of a discarded batch (not stored, no day totals) on
  // its own. Fails with SQLite's message; nothing is added then.
  [[nodiscard]] common::Status insertDiscardedEvent(const std::string& countingDate,
                                                    int64_t batchNumber, int64_t count,
                                                    const std::string& startTime,
                                                    const std::string& endTime,
                                                    const CloseDetails& event);

  // The summary row of countingDate; zeros when there is none or the read
  // fails.
  [[nodiscard]] Totals dailyTotals(const std::string& countingDate);

  // total_count of countingDate's summary row; 0 when there is none or the
  // query fails.
  [[nodiscard]] int64_t dailyTotal(const std::string& countingDate);

  // The stored batch with this date and number, nullopt when there is none;
  // an error when the query fails.
  [[nodiscard]] common::Result<std::optional<StoredBatch>> findBatch(
      const std::string& countingDate, int64_t batchNumber);

 private:
  Database(sqlite3* db, std::string cameraName, std::string objectLabel);

  sqlite3* const db_;
  const std::string cameraName_;
  const std::string objectLabel_;
};

}  // namespace batchstore
