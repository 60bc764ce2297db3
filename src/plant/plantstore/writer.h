// The collector's writes to the plant database: one closed batch, a line's
// status, its retained day totals and its open batch, each in one
// transaction of its own.
//
// A closed batch is keyed by its event_id. Storing the same event again
// (a board resends after a crash, the broker redelivers, two collectors
// hear it) changes nothing and says kUnchanged; the same event_id with
// other content is refused. Every write also records the line (camera,
// label, topic, first and last seen), so a batch always has its line.
//
// A topic level belongs to one camera and a camera to one level: the first
// camera whose messages arrive under <root>/<level> owns the level, and a
// camera belongs to the first level that announced it. A message under
// that level naming another camera, or naming the camera under another
// level, is refused (the board must publish under its own level; a renamed
// or moved camera frees its level when its line row is removed).
//
// Line state by version: a day, open batch or status message carries the
// board's sequence number (`seq`, rising across restarts) and its
// database's id. Each is applied in one statement, only when its sequence
// number is above the one stored for that state, so that any number of
// collectors and stale retained messages converge on the newest. A message
// from another board database (a replaced board or card) starts the line's
// versions anew and is noted (`database_since`); one from the database it
// replaced is ignored. Messages without `seq` (boards of earlier versions)
// apply in arrival order while the line has never sent one. A state that is
// not newer is kStale: nothing changes.
//
// Errors: a refusal (the message contradicts what is stored, or the server
// rejects one of its values as invalid) has ErrorKind::kInvalid, and the
// message must be refused, not retried; any other error is the database's
// (unreachable, stopped, out of space) and the same write may be tried again
// later. A failed write leaves nothing behind.
//
// Threads: the Writer belongs to the thread that owns its connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "plant/postgres/postgres.h"
#include "shared/common/error.h"

namespace plantstore {

// Who sent a message: the payload's camera_name and object_label, and the
// topic level it came under.
struct LineKey {
  std::string camera;
  std::string label;
  std::string topic;
};

// A <root>/<level>/batch/closed message, checked by the collector.
struct ClosedBatch {
  LineKey line;
  std::string eventID;
  std::optional<std::string> databaseID;  // absent in the old form
  std::string countingDate;               // YYYY-MM-DD
  int64_t batchNumber = 0;
  int64_t count = 0;
  std::string startTime;  // RFC 3339
  std::string endTime;    // RFC 3339
  double durationSeconds = 0;
  double outageSeconds = 0;
  std::string closedBy;
  bool stored = false;
  std::string payload;  // the JSON as received
};

// What orders a state message: the board's sequence number and database.
struct Version {
  std::optional<int64_t> seq;
  std::optional<std::string> databaseID;
};

// A <root>/<level>/status message.
struct LineStatus {
  LineKey line;
  bool online = false;
  std::optional<std::string> source;         // "source" of an online status
  std::optional<std::string> webURL;         // "http_public_url" of an online status
  std::string payload;                       // the JSON as received
  Version version{};                         // none: a board of an earlier version
  std::optional<std::string> dailyCutoff{};  // "HH:MM", when announced
};

// A retained <root>/<level>/day message.
struct DayTotals {
  LineKey line;
  std::string countingDate;
  int64_t totalCount = 0;
  int64_t totalBatches = 0;
  Version version{};  // none: a board of an earlier version
};

// A retained <root>/<level>/batch/open message; `line` and `payload` are
// empty when no batch is open (the empty message, which names no camera:
// the line is found by its topic level).
struct OpenBatch {
  std::string topic;
  std::optional<LineKey> line;
  std::optional<std::string> payload;
  Version version{};  // none: a board of an earlier version
};

// A <root>/<level>/batch/verified message: a supervisor's verdict.
struct Verdict {
  LineKey line;
  std::string eventID;
  std::string countingDate;
  int64_t batchNumber = 0;
  int64_t count = 0;
  int64_t trueCount = 0;
  std::string verifiedBy;
  std::string note;
  std::string verifiedAt;  // RFC 3339
  std::string payload;
};

enum class Written {
  kStored,     // the row is new (or the line's state was updated)
  kUnchanged,  // the same event was stored before; nothing changed
  kStale,      // a state older than the one held; nothing changed
};

class Writer {
 public:
  // The connection must outlive the writer.
  explicit Writer(postgres::Connection& conn) : conn_(conn) {}
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // A group: the writes between BeginGroup() and CommitGroup() share one
  // transaction (one sync of the server's log for many messages), each
  // under a savepoint of its own, so that a refused write undoes only
  // itself. Nothing of the group is durable before CommitGroup() succeeds;
  // a database error inside the group (or AbandonGroup) undoes all of it,
  // and every write of the group must be made again.
  [[nodiscard]] common::Status BeginGroup();
  [[nodiscard]] common::Status CommitGroup();
  void AbandonGroup();

  // Whether the last failure was a conflict between transactions (a
  // deadlock with another collector, a serialization failure: SQLSTATE
  // class 40), after which the same writes may be made again at once.
  [[nodiscard]] bool FailedOnConflict() const { return failureState_.starts_with("40"); }

  [[nodiscard]] common::Result<Written> StoreClosed(const ClosedBatch& batch);
  [[nodiscard]] common::Result<Written> StoreVerdict(const Verdict& verdict);
  [[nodiscard]] common::Result<Written> StoreStatus(const LineStatus& status);
  [[nodiscard]] common::Result<Written> StoreDay(const DayTotals& day);
  // An empty open message for a level that no line owns yet changes nothing.
  [[nodiscard]] common::Result<Written> StoreOpen(const OpenBatch& open);

 private:
  // Runs one write in its own transaction, or under a savepoint of the
  // open group.
  template <typename Write>
  common::Status unit(Write&& write);
  // A versioned update of the line's state in one statement (writer.cc).
  common::Result<Written> versioned(const LineKey& line, const Version& version,
                                    const char* seqColumn, const std::string& assignments,
                                    std::vector<postgres::Param> params,
                                    const std::string& extraCondition = "");

  postgres::Connection& conn_;
  std::optional<postgres::Transaction> group_;
  std::string failureState_;  // SQLSTATE of the last failure that lost the group
};

}  // namespace plantstore
