// The batch database's writer: the store's one connection to the SQLite
// file, read-write. It creates the tables (schema.h), stores batches with
// their day's summary and their outbox row, and writes the evidence behind
// the counts (crossings, segments, outages). Beside it the file is read by
// Reader (reader.h: the web page's history and the evidence) and by Outbox
// (outbox.h: the MQTT publisher, which deletes the rows it has sent), each
// on a connection of its own. Internal to the batchstore module.
//
// Every value is bound as a statement parameter. Errors carry SQLite's own
// message; a failed read is returned as an error, and the store decides
// what it stands for. The connection is opened in SQLite's serialized mode,
// so every operation may be called from any thread; insertBatch holds the
// connection's mutex for its whole transaction, so a concurrent read never
// sees a half-stored batch.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/common/error.h"
#include "shared/common/timefmt.h"

namespace sqlite {
class Connection;
}

namespace batchstore {

// A new database id: kDatabaseIDLength lowercase hexadecimal characters
// from getrandom(2); the system's error when it has no random bytes to give.
[[nodiscard]] common::Result<std::string> DrawDatabaseID();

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

  // Opens (creating when missing) the file at `path` as the writer
  // (sqlite::Access::kWriter: serialized, journal mode WAL, synchronous
  // NORMAL, the layer's busy timeout, since the outbox's sender deletes rows
  // beside this writer). Rows are read and written under `cameraName` and
  // `objectLabel`. Fails with SQLite's message.
  [[nodiscard]] static common::Result<std::unique_ptr<Database>> Open(const std::string& path,
                                                                      std::string cameraName,
                                                                      std::string objectLabel);

  ~Database();  // closes the connection
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Creates `batches`, `daily_summaries`, `outbox` and `database_identity`,
  // in this order, when missing; the first failure is returned and the
  // later tables are then not tried. A database made before the outbox or
  // the identity existed gains the table and keeps its rows; one made before
  // `batches` had times_estimated gains that column (0 for its rows). Then gives the
  // database its id (DrawDatabaseID) when it has none yet; an id it has is
  // kept.
  [[nodiscard]] common::Status initDB();

  // The database's id; empty before initDB gave it one.
  [[nodiscard]] common::Result<std::string> databaseID();

  // One more than the highest stored batch number of countingDate, 1 when
  // it has none; the query's error when it fails.
  [[nodiscard]] common::Result<int64_t> nextBatchNumber(const std::string& countingDate);

  // Stores a batch and adds it to its day's summary in one transaction;
  // with `event`, the same transaction also adds the batch's outbox row
  // (stored, with the day's totals after this batch). `timesEstimated`
  // marks a batch stored while the wall clock was still not set (the
  // column times_estimated). On any failure (the
  // uniqueness of date, number, camera and label included) the transaction
  // is rolled back, nothing is stored, and SQLite's message is returned.
  [[nodiscard]] common::Status insertBatch(const std::string& countingDate, int64_t batchNumber,
                                           int64_t count, const std::string& startTime,
                                           const std::string& endTime,
                                           const CloseDetails* event = nullptr,
                                           bool timesEstimated = false);

  // Adds the outbox row of a discarded batch (not stored, no day totals) on
  // its own. Fails with SQLite's message; nothing is added then.
  [[nodiscard]] common::Status insertDiscardedEvent(const std::string& countingDate,
                                                    int64_t batchNumber, int64_t count,
                                                    const std::string& startTime,
                                                    const std::string& endTime,
                                                    const CloseDetails& event);

  // The summary row of countingDate, zeros when it has none; the read's
  // error when it fails.
  [[nodiscard]] common::Result<Totals> dailyTotals(const std::string& countingDate);

  // total_count of countingDate's summary row, 0 when it has none; the
  // query's error when it fails.
  [[nodiscard]] common::Result<int64_t> dailyTotal(const std::string& countingDate);

  // The stored batch with this date and number, nullopt when there is none;
  // an error when the query fails.
  // The end time of the batch stored last; nullopt when there is none.
  [[nodiscard]] common::Result<std::optional<std::string>> latestBatchEnd();

  [[nodiscard]] common::Result<std::optional<StoredBatch>> findBatch(
      const std::string& countingDate, int64_t batchNumber);

  // ---- The evidence behind the counts --------------------------------
  // Texts of moments are RFC 3339 local time with milliseconds.

  // Creates `crossings`, `segments`, `outages`, their indexes, the view
  // `batch_outages` and the camera view's tables (initViewChanges) when missing; an existing
  // database keeps its rows and its `batches` table unchanged. Returns the first failure.
  [[nodiscard]] common::Status initEvidence();
  // Creates the supervisors' verdicts and their outbox (schema.h); the
  // verdicts themselves are written by VerdictWriter (verdicts.h).
  [[nodiscard]] common::Status initVerdicts();

  // One counted chicken. frameNumber < 0 stores NULL (not known). Returns
  // the new row's id; SQLite's message on failure.
  struct Crossing {
    std::string countingDate;
    int64_t batchNumber = 0;
    std::string batchStartTime;  // tells the batch from a discarded one of the same number
    int64_t trackID = 0;
    std::string crossedAt;
    int64_t frameNumber = -1;
  };
  [[nodiscard]] common::Result<int64_t> insertCrossing(const Crossing& crossing);

  // Where the recorder wrote the frame of crossing `crossingID`: the segment
  // file's name (no directory), the frame's index in it and its time offset.
  [[nodiscard]] common::Status setCrossingSegment(int64_t crossingID, const std::string& fileName,
                                                  int64_t segmentFrame, double offsetSec);

  // Moves the crossings of a batch to a new batch number (a resumed batch
  // that had to be renumbered); only rows with the batch's start time move.
  [[nodiscard]] common::Status renumberCrossings(const std::string& countingDate, int64_t from,
                                                 int64_t to, const std::string& batchStartTime);

  // Moves the crossings of batch `from` (only rows with its start time) to
  // batch `to` and shifts their moments by `shift`: the open batch named
  // again after a step of the wall clock. One transaction.
  struct BatchKey {
    std::string countingDate;
    int64_t batchNumber = 0;
    std::string startTime;
  };
  [[nodiscard]] common::Status redateCrossings(const BatchKey& from, const BatchKey& to,
                                               std::chrono::nanoseconds shift);

  // A crossing row of a batch: its id, the chicken's track id and when it
  // crossed.
  struct CrossingAt {
    int64_t id = 0;
    int64_t trackID = 0;
    common::TimePoint crossedAt{};
  };
  // The crossings of batch `from` at or after `since`, in the order they
  // crossed (rows whose time cannot be read are left out).
  [[nodiscard]] common::Result<std::vector<CrossingAt>> crossingsSince(const BatchKey& from,
                                                                       common::TimePoint since);
  // Moves the crossing rows `ids` to batch `to`, their times as they are.
  // One transaction.
  [[nodiscard]] common::Status moveCrossings(const std::vector<int64_t>& ids, const BatchKey& to);

  // A segment file the recorder opened: its name (no directory), the wall
  // time of its first frame and its frame rate.
  [[nodiscard]] common::Status insertSegment(const std::string& fileName,
                                             const std::string& startedAt, double fps);

  // Opens an outage of the video source ("startup", "dropped", "stalled")
  // from startTime; it stays open (end_time NULL) until endOutage. Returns
  // the row's id.
  [[nodiscard]] common::Result<int64_t> beginOutage(const std::string& reason,
                                                    const std::string& startTime,
                                                    const std::string& seenAt);
  // The outage was still going on at seenAt (closes a killed service's
  // outage at the last moment it was known to last).
  [[nodiscard]] common::Status outageSeen(int64_t outageID, const std::string& seenAt);
  // Closes the outage at endTime; closedBy: "frames" (frames came back),
  // "shutdown" (the service stopped while it lasted).
  [[nodiscard]] common::Status endOutage(int64_t outageID, const std::string& endTime,
                                         const std::string& closedBy);
  // Closes every outage of this camera that a previous run left open (it
  // was killed or lost power) at the last moment it was seen, with closed_by
  // "restart". Returns how many it closed.
  [[nodiscard]] common::Result<int64_t> closeAbandonedOutages();

  // ---- The camera's view (view_changes.cc) --------------------------

  // Creates `view_changes` and the view `batch_view_changes` when missing
  // (a database of an earlier version gains them; its rows stay).
  [[nodiscard]] common::Status initViewChanges();
  // Opens an interval of a changed view from startTime; `changes` says what
  // and how much. Returns the row's id.
  [[nodiscard]] common::Result<int64_t> beginViewChange(const std::string& changes,
                                                        const std::string& startTime);
  // The view was still changed at seenAt.
  [[nodiscard]] common::Status viewChangeSeen(int64_t id, const std::string& seenAt);
  // Closes the interval at endTime; closedBy "view", "reference" or "shutdown".
  [[nodiscard]] common::Status endViewChange(int64_t id, const std::string& endTime,
                                             const std::string& closedBy);
  // Closes this camera's intervals that a previous run left open at their
  // last sighting ("restart"); returns how many.
  [[nodiscard]] common::Result<int64_t> closeAbandonedViewChanges();

 private:
  Database(std::unique_ptr<sqlite::Connection> db, std::string cameraName, std::string objectLabel);

  common::Status ensureDatabaseID();
  common::Status ensureTimesEstimated();

  const std::unique_ptr<sqlite::Connection> db_;
  const std::string cameraName_;
  const std::string objectLabel_;
};

}  // namespace batchstore
