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
// A topic level belongs to one camera: the first camera whose messages
// arrive under <root>/<level> owns the level; a message under that level
// naming another camera is refused (the board must publish under its own
// level; a renamed camera frees the old one when its line row is removed).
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

// A <root>/<level>/status message.
struct LineStatus {
  LineKey line;
  bool online = false;
  std::optional<std::string> source;  // "source" of an online status
  std::optional<std::string> webURL;  // "http_public_url" of an online status
  std::string payload;                // the JSON as received
};

// A retained <root>/<level>/day message.
struct DayTotals {
  LineKey line;
  std::string countingDate;
  int64_t totalCount = 0;
  int64_t totalBatches = 0;
};

// A retained <root>/<level>/batch/open message; `line` and `payload` are
// empty when no batch is open (the empty message, which names no camera:
// the line is found by its topic level).
struct OpenBatch {
  std::string topic;
  std::optional<LineKey> line;
  std::optional<std::string> payload;
};

enum class Written {
  kStored,     // the row is new (or the line's state was updated)
  kUnchanged,  // the same event was stored before; nothing changed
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

  [[nodiscard]] common::Result<Written> StoreClosed(const ClosedBatch& batch);
  [[nodiscard]] common::Status StoreStatus(const LineStatus& status);
  [[nodiscard]] common::Status StoreDay(const DayTotals& day);
  // An empty open message for a level that no line owns yet changes nothing.
  [[nodiscard]] common::Status StoreOpen(const OpenBatch& open);

 private:
  // Runs one write in its own transaction, or under a savepoint of the
  // open group.
  template <typename Write>
  common::Status unit(Write&& write);

  postgres::Connection& conn_;
  std::optional<postgres::Transaction> group_;
};

}  // namespace plantstore
