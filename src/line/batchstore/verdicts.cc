/*
 * Records what a person found to be the true count of a stored batch and queues an event about it.
 * VerdictWriter::Record() checks the input, then looks up the batch and inserts the verdict and
 * its event in one transaction. VerdictOutbox works through the queue on a connection of its own:
 * OldestAfter() reads one event in id order, and Remove() deletes it when the caller is done with
 * it. Failures travel back as error results.
 */
#include "line/batchstore/verdicts.h"

#include <ctime>
#include <utility>

#include "line/batchstore/schema.h"
#include "line/sqlite/sqlite.h"
#include "shared/common/strfmt.h"

namespace batchstore {
namespace {

// Camera and label are part of the lookup, so a batch of the same date and number under another
// camera or label counts as not found.
constexpr const char* kSelectBatchCount =
    "SELECT count FROM batches WHERE counting_date = ? AND batch_number = ? "
    "AND camera_name = ? AND object_label = ?";

constexpr const char* kInsertVerdict =
    "INSERT INTO verdicts (counting_date, batch_number, true_count, verified_by, note, "
    "verified_at) VALUES (?, ?, ?, ?, ?, ?)";

// The event row carries its own copy of the batch's fields and count, so the outbox can be read
// without joining batches or verdicts.
constexpr const char* kInsertVerifiedEvent =
    "INSERT INTO verdict_outbox (verdict_id, camera_name, object_label, counting_date, "
    "batch_number, count, true_count, verified_by, note, verified_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// The column order must match the indexes in verifiedEvent(), 0 for id up to 11 for the
// database_id subquery. The bound id is exclusive, so a caller can step past an event without
// deleting it.
constexpr const char* kSelectOldestEvent =
    "SELECT id, verdict_id, camera_name, object_label, counting_date, batch_number, count, "
    "true_count, verified_by, note, verified_at, "
    "(SELECT database_id FROM database_identity WHERE id = 1) "
    "FROM verdict_outbox WHERE id > ?1 ORDER BY id LIMIT 1";
constexpr const char* kDeleteEvent = "DELETE FROM verdict_outbox WHERE id = ?";
constexpr const char* kCountEvents = "SELECT count(*) FROM verdict_outbox";

VerifiedEvent verifiedEvent(const sqlite::Statement& r) {
  VerifiedEvent e;
  e.id = r.Int64(0);
  e.verdict_id = r.Int64(1);
  e.camera_name = r.Text(2);
  e.object_label = r.Text(3);
  e.counting_date = r.Text(4);
  e.batch_number = r.Int64(5);
  e.count = r.Int64(6);
  e.true_count = r.Int64(7);
  e.verified_by = r.Text(8);
  e.note = r.Text(9);
  e.verified_at = r.Text(10);
  e.database_id = r.Text(11);
  return e;
}

}  // namespace

common::Status CheckVerdict(const VerdictInput& v) {
  // Both ends are allowed: 0 and kMaxTrueCount itself pass.
  if (v.true_count < 0 || v.true_count > kMaxTrueCount) {
    return common::Fail(common::Sprintf("the true count must be a whole number from 0 to %lld",
                                        static_cast<long long>(kMaxTrueCount)),
                        common::ErrorKind::kInvalid);
  }
  // The limit is in bytes, not characters, so a letter that takes two bytes in UTF-8 counts twice.
  if (v.verified_by.size() > kMaxVerifiedByBytes) {
    return common::Fail(common::Sprintf("the name may have at most %zu bytes", kMaxVerifiedByBytes),
                        common::ErrorKind::kInvalid);
  }
  if (v.note.size() > kMaxNoteBytes) {
    return common::Fail(common::Sprintf("the note may have at most %zu bytes", kMaxNoteBytes),
                        common::ErrorKind::kInvalid);
  }
  return {};
}

std::string FormatUTC(common::TimePoint t) {
  const std::time_t seconds = common::Clock::to_time_t(t);
  std::tm utc{};
  // gmtime_r fills the caller's struct, not a shared static one, so threads may format times at
  // once.
  gmtime_r(&seconds, &utc);
  // tm_year counts from 1900 and tm_mon from 0, so March 2024 arrives as 124 and 2 and is written
  // 2024-03. An instant given as 10:00:00+07:00 comes out as 03:00:00Z.
  return common::Sprintf("%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                         utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

common::Result<std::unique_ptr<VerdictWriter>> VerdictWriter::Open(const std::string& path,
                                                                   std::string cameraName,
                                                                   std::string objectLabel) {
  auto db = sqlite::Connection::Open(path, sqlite::Access::kReadWrite);
  if (!db) {
    return std::unexpected(db.error());
  }
  return std::unique_ptr<VerdictWriter>(
      new VerdictWriter(std::move(*db), std::move(cameraName), std::move(objectLabel)));
}

VerdictWriter::VerdictWriter(std::unique_ptr<sqlite::Connection> db, std::string cameraName,
                             std::string objectLabel)
    : db_(std::move(db)),
      cameraName_(std::move(cameraName)),
      objectLabel_(std::move(objectLabel)) {}

VerdictWriter::~VerdictWriter() = default;

// Returns the id of the new verdict row. A second verdict on the same batch goes through the same
// inserts, with no lookup of an earlier one here.
common::Result<int64_t> VerdictWriter::Record(const VerdictInput& v, common::TimePoint at) {
  // Checked before the transaction starts, so input outside the limits never reaches the database.
  if (auto checked = CheckVerdict(v); !checked) {
    return std::unexpected(checked.error());
  }
  // Formatted once, so the verdict and its event carry the same time.
  const std::string verifiedAt = FormatUTC(at);
  int64_t verdictID = 0;
  // One transaction ties the three steps together, so that a verdict is not stored without its
  // event. The lambda signals failure by returning the error.
  const common::Status stored = db_->Transaction([&]() -> common::Status {
    const auto count = db_->ReadFirst(kSelectBatchCount,
                                      {v.counting_date, v.batch_number, cameraName_, objectLabel_},
                                      [](const sqlite::Statement& r) { return r.Int64(0); });
    // Two layers: the outer result fails when the query fails, while an empty optional inside it
    // means that no such batch is stored. Only the second becomes kNotFound.
    if (!count) {
      return std::unexpected(count.error());
    }
    if (!count->has_value()) {
      return common::Fail(
          "no stored batch #" + std::to_string(v.batch_number) + " on " + v.counting_date,
          common::ErrorKind::kNotFound);
    }
    auto id = db_->Insert(kInsertVerdict, {v.counting_date, v.batch_number, v.true_count,
                                           v.verified_by, v.note, verifiedAt});
    if (!id) {
      return std::unexpected(id.error());
    }
    verdictID = *id;
    // Needs the verdict's id, so it has to follow the first insert. The doubled star unwraps the
    // result and then the optional, both checked above.
    auto event = db_->Insert(kInsertVerifiedEvent,
                             {verdictID, cameraName_, objectLabel_, v.counting_date, v.batch_number,
                              **count, v.true_count, v.verified_by, v.note, verifiedAt});
    if (!event) {
      return std::unexpected(event.error());
    }
    return {};
  });
  // verdictID is already set when the event insert or the commit fails, so the status decides
  // whether it may be returned.
  if (!stored) {
    return std::unexpected(stored.error());
  }
  return verdictID;
}

common::Result<std::unique_ptr<VerdictOutbox>> VerdictOutbox::Open(const std::string& path) {
  auto db = sqlite::Connection::Open(path, sqlite::Access::kReadWrite);
  if (!db) {
    return std::unexpected(db.error());
  }
  return std::unique_ptr<VerdictOutbox>(new VerdictOutbox(std::move(*db)));
}

VerdictOutbox::VerdictOutbox(std::unique_ptr<sqlite::Connection> db) : db_(std::move(db)) {}

VerdictOutbox::~VerdictOutbox() = default;

// Gives an empty optional when no event has a larger id. With events 3, 5 and 8 queued, passing 3
// yields event 5.
common::Result<std::optional<VerifiedEvent>> VerdictOutbox::OldestAfter(int64_t id) {
  return db_->ReadFirst(kSelectOldestEvent, {id}, verifiedEvent);
}

// An id that is no longer queued matches no row, which SQLite does not treat as an error.
common::Status VerdictOutbox::Remove(int64_t id) { return db_->Exec(kDeleteEvent, {id}); }

common::Result<int64_t> VerdictOutbox::Length() {
  const auto count =
      db_->ReadFirst(kCountEvents, {}, [](const sqlite::Statement& row) { return row.Int64(0); });
  if (!count) {
    return std::unexpected(count.error());
  }
  // count(*) yields one row even for an empty table, so an empty outbox already reads as 0 and the
  // fallback only covers the optional.
  return count->value_or(0);
}

}  // namespace batchstore
