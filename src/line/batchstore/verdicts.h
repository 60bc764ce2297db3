// Supervisors' verdicts on stored batches: the true count a supervisor found
// after watching a batch's video, with an optional name and note. Written by
// the web server's threads beside the batch store's writer; read back by
// Reader (reader.h), and announced to the message broker as batch/verified
// through the table `verdict_outbox` (VerdictOutbox below, sent by the MQTT
// publisher like the closed batches' outbox).
//
// A batch may be verified again: every verdict is kept (its history), and
// the latest one is the batch's verdict.
//
// A VerdictWriter keeps its own read-write connection to the existing file
// (sqlite::Access::kReadWrite): the store's writer belongs to the counting
// thread, and a verdict must never wait on it for longer than one of its
// transactions (well under a millisecond); the connection's busy timeout
// (sqlite::kBusyTimeout) covers that. The verdict and its outbox row are
// written in one transaction, so no verdict is announced twice or never.
//
// Threads: any; SQLite serializes the calls on a connection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "shared/common/error.h"
#include "shared/common/timefmt.h"

namespace sqlite {
class Connection;
}

namespace batchstore {

// Limits of a verdict's values (the table's CHECK holds the count's too).
inline constexpr int64_t kMaxTrueCount = 100000;
inline constexpr size_t kMaxVerifiedByBytes = 80;
inline constexpr size_t kMaxNoteBytes = 2000;

// A verdict as a supervisor gives it.
struct VerdictInput {
  std::string counting_date;  // YYYY-MM-DD of the stored batch
  int64_t batch_number = 0;
  int64_t true_count = 0;   // 0 .. kMaxTrueCount
  std::string verified_by;  // at most kMaxVerifiedByBytes bytes; may be empty
  std::string note;         // at most kMaxNoteBytes bytes; may be empty
};

// Ok when every value is within its limits; otherwise kInvalid with a
// sentence naming the value ("the true count must be a whole number from 0
// to 100000"). Does not look at the database.
[[nodiscard]] common::Status CheckVerdict(const VerdictInput& v);

// "2026-12-20T13:05:09Z": the moment in UTC, whole seconds (verified_at).
[[nodiscard]] std::string FormatUTC(common::TimePoint t);

class VerdictWriter {
 public:
  // Opens the existing database at path (the store has created its
  // tables); verdicts are for the batches of this camera and label. Fails
  // with SQLite's message.
  [[nodiscard]] static common::Result<std::unique_ptr<VerdictWriter>> Open(const std::string& path,
                                                                           std::string cameraName,
                                                                           std::string objectLabel);
  ~VerdictWriter();
  VerdictWriter(const VerdictWriter&) = delete;
  VerdictWriter& operator=(const VerdictWriter&) = delete;

  // Checks v (CheckVerdict), then stores it with `at` as its verified_at and
  // its batch/verified outbox row in one transaction. Returns the verdict's
  // id; kNotFound when no stored batch has that date and number, kInvalid
  // for a value out of its limits, SQLite's message otherwise (nothing is
  // written then).
  [[nodiscard]] common::Result<int64_t> Record(const VerdictInput& v, common::TimePoint at);

 private:
  VerdictWriter(std::unique_ptr<sqlite::Connection> db, std::string cameraName,
                std::string objectLabel);

  const std::unique_ptr<sqlite::Connection> db_;
  const std::string cameraName_, objectLabel_;
};

// One verdict waiting to be announced; columns of verdict_outbox.
struct VerifiedEvent {
  int64_t id = 0;  // the row's id, ascending in the order the verdicts were given
  int64_t verdict_id = 0;
  std::string camera_name;
  std::string object_label;
  std::string counting_date;
  int64_t batch_number = 0;
  int64_t count = 0;  // the batch's stored count
  int64_t true_count = 0;
  std::string verified_by;
  std::string note;
  std::string verified_at;
  // The id of the database that holds the batch (database_identity); empty
  // when it has none.
  std::string database_id;
};

// verdict_outbox as the MQTT publisher sees it; like Outbox (outbox.h), on
// a read-write connection of its own. Threads: as Outbox.
class VerdictOutbox {
 public:
  [[nodiscard]] static common::Result<std::unique_ptr<VerdictOutbox>> Open(const std::string& path);
  ~VerdictOutbox();
  VerdictOutbox(const VerdictOutbox&) = delete;
  VerdictOutbox& operator=(const VerdictOutbox&) = delete;

  // The oldest row, nullopt when none waits; SQLite's message on failure.
  [[nodiscard]] common::Result<std::optional<VerifiedEvent>> Oldest() { return OldestAfter(0); }
  // The oldest row with an id above `id` (as Outbox::OldestAfter).
  [[nodiscard]] common::Result<std::optional<VerifiedEvent>> OldestAfter(int64_t id);
  // Deletes the row with this id (nothing when it is gone already).
  [[nodiscard]] common::Status Remove(int64_t id);
  // Rows waiting; SQLite's message on failure.
  [[nodiscard]] common::Result<int64_t> Length();

 private:
  explicit VerdictOutbox(std::unique_ptr<sqlite::Connection> db);
  const std::unique_ptr<sqlite::Connection> db_;
};

}  // namespace batchstore
