// The outbox as the MQTT publisher sees it: the rows that the store writes
// to table `outbox` for closed batches (schema.h), read oldest first and
// deleted once the broker has acknowledged them.
//
// An Outbox keeps its own read-write connection to the store's database
// (which runs in WAL mode, so reads never block the store), opened on the
// existing file; a deletion that meets the store's write lock waits for it
// within the SQLite layer's busy timeout.
//
// Threads: any (SQLite serializes the calls on the connection); the
// publisher makes every call from its one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "shared/common/error.h"

namespace sqlite {
class Connection;
}

namespace batchstore {

// One closed batch waiting to be announced; columns of the outbox table.
struct OutboxEvent {
  int64_t id = 0;  // the row's id: ascending in the order the batches closed
  std::string countingDate;
  int64_t batchNumber = 0;
  std::string cameraName;
  std::string objectLabel;
  int64_t count = 0;
  std::string startTime;  // as stored
  std::string endTime;
  double durationSec = 0;
  std::string closedBy;
  bool stored = false;  // false: the batch was discarded
  // The day's totals after this batch; only for stored batches.
  std::optional<int64_t> dayTotalCount;
  std::optional<int64_t> dayTotalBatches;
  // Seconds in the batch in which the camera delivered no frames (from the
  // store's outages table, by the rule of the view batch_outages).
  double outageSec = 0;
  // Whether outageSec can no longer change (outageSettledForBatch, schema.h):
  // every outage of the camera that overlaps the batch has ended or has
  // been seen going on past the batch's end. A batch that a timeout or the
  // cutoff closes while the camera is out is first unsettled, for about a
  // second.
  bool outageSettled = true;
  // The id of the database that holds the batch (database_identity).
  std::string databaseID;
  // The stored batch's times are estimated (batches.times_estimated): the
  // wall clock was still not set when the wait for it ended.
  bool timesEstimated = false;
};

// A counting day's totals of one camera and label, as daily_summaries and
// batches hold them; zeros for a day without a stored batch.
struct DayTotals {
  std::string countingDate;
  int64_t totalCount = 0;
  int64_t totalBatches = 0;
  int64_t lastBatchNumber = 0;  // the highest stored batch number of the day
};

class Outbox {
 public:
  // Opens the existing database at path (the store has created it and its
  // tables). Fails with SQLite's message.
  [[nodiscard]] static common::Result<std::unique_ptr<Outbox>> Open(const std::string& path);
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // The oldest row, nullopt when the outbox is empty; SQLite's message on failure.
  [[nodiscard]] common::Result<std::optional<OutboxEvent>> Oldest() { return OldestAfter(0); }
  // The oldest row with an id above `id` (the publisher's place in the
  // outbox while rows wait for the plant's confirmation).
  [[nodiscard]] common::Result<std::optional<OutboxEvent>> OldestAfter(int64_t id);
  // When the oldest row was written (SQLite's CURRENT_TIMESTAMP, UTC
  // "YYYY-MM-DD HH:MM:SS"), nullopt when the outbox is empty.
  [[nodiscard]] common::Result<std::optional<std::string>> OldestCreatedAt();
  // Deletes the rows written before `utcTimestamp` (same form) and returns
  // how many went.
  [[nodiscard]] common::Result<int64_t> RemoveWrittenBefore(const std::string& utcTimestamp);
  // The database's id (database_identity), empty when it has none.
  [[nodiscard]] common::Result<std::string> DatabaseID();
  // Reserves `block` numbers of the board's sequence (the versions of its
  // retained messages) and returns the first: numbers above every one
  // reserved before in this database, also across restarts and power cuts
  // (the reservation is synced before it returns).
  [[nodiscard]] common::Result<int64_t> ReserveSequence(int64_t block);
  // Deletes the row with this id (nothing when it is gone already).
  [[nodiscard]] common::Status Remove(int64_t id);
  // Rows waiting; SQLite's message on failure.
  [[nodiscard]] common::Result<int64_t> Length();
  // The stored totals of countingDate for this camera and label; SQLite's
  // message on failure.
  [[nodiscard]] common::Result<DayTotals> Day(const std::string& countingDate,
                                              const std::string& cameraName,
                                              const std::string& objectLabel);

 private:
  explicit Outbox(std::unique_ptr<sqlite::Connection> db);

  const std::unique_ptr<sqlite::Connection> db_;
};

}  // namespace batchstore
