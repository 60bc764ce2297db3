#include "plant/plantstore/writer.h"

#include <utility>

#include "shared/common/strfmt.h"

namespace plantstore {

namespace {

using common::ErrorKind;

// SQLSTATE classes of a value the server will never take however often it
// is sent: 22 data exception (a date that is no date, a bad escape), 23
// integrity violation (a NOT NULL or key the message breaks).
bool isRefusal(const std::string& sqlState) {
  return sqlState.starts_with("22") || sqlState.starts_with("23");
}

// A failed statement as the writer reports it: a refusal when the values
// were at fault, the database's error otherwise.
common::Error statementError(postgres::Connection& conn, std::string_view what,
                             const common::Error& cause) {
  common::Error error = common::Wrap(what, cause);
  error.kind = isRefusal(conn.LastSqlState()) ? ErrorKind::kInvalid : ErrorKind::kOther;
  return error;
}

// Refuses a message under a level that another camera owns.
common::Status checkTopicOwner(postgres::Connection& conn, const LineKey& line) {
  auto owner = conn.Exec("SELECT camera FROM lines WHERE topic = $1 AND camera <> $2 LIMIT 1",
                         {line.topic, line.camera});
  if (!owner) {
    return std::unexpected(statementError(conn, "read line", owner.error()));
  }
  if (!owner->rows.empty()) {
    return common::Fail("topic level \"" + common::EscapeBytes(line.topic) +
                            "\" belongs to camera \"" +
                            common::EscapeBytes(owner->rows[0][0].value_or("")) + "\"",
                        ErrorKind::kInvalid);
  }
  return {};
}

// Records the line (first seen now when new; last seen now and its label
// as the message gives them). A camera known under another topic level is
// refused: the level it first came under keeps it.
common::Status upsertLine(postgres::Connection& conn, const LineKey& line) {
  if (auto owned = checkTopicOwner(conn, line); !owned) {
    return owned;
  }
  auto upserted = conn.Exec(
      "INSERT INTO lines (camera, label, topic, first_seen, last_seen) "
      "VALUES ($1, $2, $3, now(), now()) "
      "ON CONFLICT (camera) DO UPDATE SET label = EXCLUDED.label, last_seen = now() "
      "WHERE lines.topic = EXCLUDED.topic RETURNING 1",
      {line.camera, line.label, line.topic});
  if (!upserted) {
    return std::unexpected(statementError(conn, "store line", upserted.error()));
  }
  if (!upserted->rows.empty()) {
    return {};
  }
  auto owner = conn.Exec("SELECT topic FROM lines WHERE camera = $1", {line.camera});
  if (!owner) {
    return std::unexpected(statementError(conn, "read line", owner.error()));
  }
  const std::string level = owner->rows.empty() ? std::string() : owner->rows[0][0].value_or("");
  return common::Fail("camera \"" + common::EscapeBytes(line.camera) +
                          "\" belongs to topic level \"" + common::EscapeBytes(level) + "\"",
                      ErrorKind::kInvalid);
}

// What an event_id that is already stored holds: the same content (jsonb
// equality: member order and spacing do not matter) or other content.
common::Result<Written> compareStored(postgres::Connection& conn, const ClosedBatch& batch) {
  auto same = conn.Exec("SELECT payload = $2::jsonb FROM batches WHERE event_id = $1",
                        {batch.eventID, batch.payload});
  if (!same) {
    return std::unexpected(statementError(conn, "read batch", same.error()));
  }
  if (same->rows.empty()) {
    return common::Fail("read batch: event vanished", ErrorKind::kOther);
  }
  if (same->rows[0][0] != "t") {
    return common::Fail(
        "event_id \"" + common::EscapeBytes(batch.eventID) + "\" was stored with other content",
        ErrorKind::kInvalid);
  }
  return Written::kUnchanged;
}

}  // namespace

Writer::~Writer() = default;

common::Status Writer::BeginGroup() {
  group_.reset();
  failureState_.clear();
  auto transaction = postgres::Transaction::Begin(conn_);
  if (!transaction) {
    return std::unexpected(transaction.error());
  }
  group_.emplace(std::move(*transaction));
  return {};
}

common::Status Writer::CommitGroup() {
  if (!group_) {
    return common::Fail("commit: no group open");
  }
  auto committed = group_->Commit();
  failureState_ = committed ? "" : conn_.LastSqlState();
  group_.reset();
  if (!committed) {
    return std::unexpected(statementError(conn_, "store", committed.error()));
  }
  return {};
}

void Writer::AbandonGroup() { group_.reset(); }

template <typename Write>
common::Status Writer::unit(Write&& write) {
  if (!group_) {
    auto transaction = postgres::Transaction::Begin(conn_);
    if (!transaction) {
      return std::unexpected(transaction.error());
    }
    if (auto written = std::forward<Write>(write)(); !written) {
      return written;
    }
    if (auto committed = transaction->Commit(); !committed) {
      return std::unexpected(statementError(conn_, "store", committed.error()));
    }
    return {};
  }
  if (auto saved = conn_.Exec("SAVEPOINT message"); !saved) {
    return std::unexpected(statementError(conn_, "store", saved.error()));
  }
  auto written = std::forward<Write>(write)();
  if (!written && written.error().kind == ErrorKind::kOther) {
    failureState_ = conn_.LastSqlState();
    return written;  // the group's transaction is lost with it
  }
  auto end = conn_.Exec(written ? "RELEASE SAVEPOINT message" : "ROLLBACK TO SAVEPOINT message");
  if (!end) {
    return std::unexpected(statementError(conn_, "store", end.error()));
  }
  return written;
}

common::Result<Written> Writer::StoreClosed(const ClosedBatch& batch) {
  bool inserted = false;
  auto stored = unit([&]() -> common::Status {
    if (auto line = upsertLine(conn_, batch.line); !line) {
      return line;
    }
    auto insert = conn_.Exec(
        "INSERT INTO batches (event_id, camera, label, database_id, counting_date, batch_number, "
        "count, start_time, end_time, duration_seconds, outage_seconds, closed_by, stored, "
        "payload) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14::jsonb) "
        "ON CONFLICT (event_id) DO NOTHING",
        {batch.eventID, batch.line.camera, batch.line.label, batch.databaseID, batch.countingDate,
         batch.batchNumber, batch.count, batch.startTime, batch.endTime, batch.durationSeconds,
         batch.outageSeconds, batch.closedBy, batch.stored, batch.payload});
    if (!insert) {
      return std::unexpected(statementError(conn_, "store batch", insert.error()));
    }
    inserted = insert->affected == 1;
    if (!inserted) {
      // Known already: roll back, so that not even the line's last_seen moves.
      return common::Fail("known", ErrorKind::kNotFound);
    }
    return {};
  });
  if (stored) {
    return Written::kStored;
  }
  if (stored.error().kind == ErrorKind::kNotFound && !inserted) {
    return compareStored(conn_, batch);
  }
  return std::unexpected(stored.error());
}

// The statement's frame: $1 the camera, $2 the message's seq, $3 its
// database id; the caller's assignments and parameters follow from $4. A
// message of another database than the line's ("switch") clears the other
// states' versions and notes the change; one of the database the line
// left is ignored.
common::Result<Written> Writer::versioned(const LineKey& line, const Version& version,
                                          const char* seqColumn, const std::string& assignments,
                                          std::vector<postgres::Param> params,
                                          const std::string& extraCondition) {
  const std::string seq = seqColumn;
  const std::string sw =
      "($3::text IS NOT NULL AND database_id IS NOT NULL AND database_id <> $3::text)";
  auto other = [&](const char* column) {
    return std::string(", ") + column + " = CASE WHEN " + sw + " THEN NULL ELSE " + column + " END";
  };
  std::string sql = "UPDATE lines SET " + assignments + ", " + seq + " = $2::bigint";
  for (const char* column : {"day_seq", "open_seq", "status_seq"}) {
    if (seq != column) sql += other(column);
  }
  sql += ", previous_database_id = CASE WHEN " + sw +
         " THEN database_id ELSE previous_database_id END"
         ", database_since = CASE WHEN $3::text IS NOT NULL AND database_id IS DISTINCT FROM "
         "$3::text THEN now() ELSE database_since END"
         ", database_id = coalesce($3::text, database_id)"
         " WHERE camera = $1 AND ($3::text IS NULL OR previous_database_id IS DISTINCT FROM "
         "$3::text) AND (" +
         sw + " OR (" + seq + " IS NULL AND ($2::bigint IS NOT NULL OR true" + extraCondition +
         ")) OR $2::bigint > " + seq + ")";
  std::vector<postgres::Param> all{line.camera, version.seq, version.databaseID};
  for (auto& p : params) all.push_back(std::move(p));
  auto updated = conn_.Exec(sql, all);
  if (!updated) {
    return std::unexpected(statementError(conn_, "store line state", updated.error()));
  }
  return updated->affected == 1 ? Written::kStored : Written::kStale;
}

common::Result<Written> Writer::StoreStatus(const LineStatus& status) {
  Written result = Written::kStored;
  auto stored = unit([&]() -> common::Status {
    if (auto line = upsertLine(conn_, status.line); !line) {
      return line;
    }
    if (!status.online && !status.version.seq) {
      // The last will, set once at the connection, carries no version: it
      // always marks the line offline (the board's next online status,
      // every 5 s, is newer than any stale copy of it).
      auto marked = conn_.Exec(
          "UPDATE lines SET online = false, last_status = $2::jsonb, status_at = now() "
          "WHERE camera = $1",
          {status.line.camera, status.payload});
      if (!marked) {
        return std::unexpected(statementError(conn_, "store status", marked.error()));
      }
      return {};
    }
    // An offline status keeps the last known source state and address; an
    // online one says them anew.
    auto applied = versioned(
        status.line, status.version, "status_seq",
        "online = $4, last_status = $5::jsonb, status_at = now(), "
        "source_state = CASE WHEN $4 THEN $6 ELSE source_state END, "
        "web_url = CASE WHEN $4 THEN $7 ELSE web_url END, "
        "daily_cutoff = coalesce($8, daily_cutoff)",
        {status.online, status.payload, status.source, status.webURL, status.dailyCutoff});
    if (!applied) return std::unexpected(applied.error());
    result = *applied;
    return {};
  });
  if (!stored) return std::unexpected(stored.error());
  return result;
}

common::Result<Written> Writer::StoreDay(const DayTotals& day) {
  Written result = Written::kStored;
  auto stored = unit([&]() -> common::Status {
    if (auto line = upsertLine(conn_, day.line); !line) {
      return line;
    }
    // Without sequence numbers (a board of an earlier version), a day
    // message older than the one stored does not overwrite a newer day.
    auto applied = versioned(day.line, day.version, "day_seq",
                             "day_date = $4::date, day_total_count = $5, day_total_batches = $6",
                             {day.countingDate, day.totalCount, day.totalBatches},
                             " AND (day_date IS NULL OR day_date <= $4::date)");
    if (!applied) return std::unexpected(applied.error());
    result = *applied;
    return {};
  });
  if (!stored) return std::unexpected(stored.error());
  return result;
}

common::Result<Written> Writer::StoreOpen(const OpenBatch& open) {
  Written result = Written::kStored;
  auto stored = unit([&]() -> common::Status {
    if (!open.line || !open.payload) {
      // The empty message names no camera and carries no version: it
      // clears the open batch of the level's line.
      auto cleared = conn_.Exec(
          "UPDATE lines SET open_batch = NULL, open_at = now(), last_seen = now() "
          "WHERE topic = $1",
          {open.topic});
      if (!cleared) {
        return std::unexpected(statementError(conn_, "store open batch", cleared.error()));
      }
      return {};
    }
    if (auto line = upsertLine(conn_, *open.line); !line) {
      return line;
    }
    auto applied = versioned(*open.line, open.version, "open_seq",
                             "open_batch = $4::jsonb, open_at = now()", {*open.payload});
    if (!applied) return std::unexpected(applied.error());
    result = *applied;
    return {};
  });
  if (!stored) return std::unexpected(stored.error());
  return result;
}

common::Result<Written> Writer::StoreVerdict(const Verdict& v) {
  bool inserted = false;
  auto stored = unit([&]() -> common::Status {
    if (auto line = upsertLine(conn_, v.line); !line) {
      return line;
    }
    auto insert = conn_.Exec(
        "INSERT INTO verdicts (event_id, camera, label, counting_date, batch_number, count, "
        "true_count, verified_by, note, verified_at, payload) VALUES ($1, $2, $3, $4, $5, $6, "
        "$7, $8, $9, $10, $11::jsonb) ON CONFLICT (event_id) DO NOTHING",
        {v.eventID, v.line.camera, v.line.label, v.countingDate, v.batchNumber, v.count,
         v.trueCount, v.verifiedBy, v.note, v.verifiedAt, v.payload});
    if (!insert) {
      return std::unexpected(statementError(conn_, "store verdict", insert.error()));
    }
    inserted = insert->affected == 1;
    return {};
  });
  if (!stored) return std::unexpected(stored.error());
  return inserted ? Written::kStored : Written::kUnchanged;
}

}  // namespace plantstore
