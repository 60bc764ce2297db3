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

// Records the line (first seen now when new; last seen now, its label and
// level as the message gives them).
common::Status upsertLine(postgres::Connection& conn, const LineKey& line) {
  if (auto owned = checkTopicOwner(conn, line); !owned) {
    return owned;
  }
  auto upserted = conn.Exec(
      "INSERT INTO lines (camera, label, topic, first_seen, last_seen) "
      "VALUES ($1, $2, $3, now(), now()) "
      "ON CONFLICT (camera) DO UPDATE SET label = EXCLUDED.label, topic = EXCLUDED.topic, "
      "last_seen = now()",
      {line.camera, line.label, line.topic});
  if (!upserted) {
    return std::unexpected(statementError(conn, "store line", upserted.error()));
  }
  return {};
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

common::Status Writer::StoreStatus(const LineStatus& status) {
  return unit([&]() -> common::Status {
    if (auto line = upsertLine(conn_, status.line); !line) {
      return line;
    }
    // An offline status (the last will) keeps the last known source state
    // and address; an online one says them anew.
    auto updated = conn_.Exec(
        "UPDATE lines SET online = $2, last_status = $3::jsonb, status_at = now(), "
        "source_state = CASE WHEN $2 THEN $4 ELSE source_state END, "
        "web_url = CASE WHEN $2 THEN $5 ELSE web_url END WHERE camera = $1",
        {status.line.camera, status.online, status.payload, status.source, status.webURL});
    if (!updated) {
      return std::unexpected(statementError(conn_, "store status", updated.error()));
    }
    return {};
  });
}

common::Status Writer::StoreDay(const DayTotals& day) {
  return unit([&]() -> common::Status {
    if (auto line = upsertLine(conn_, day.line); !line) {
      return line;
    }
    // A day message older than the one stored (a late redelivery) does not
    // overwrite a newer day.
    auto updated = conn_.Exec(
        "UPDATE lines SET day_date = $2::date, day_total_count = $3, day_total_batches = $4 "
        "WHERE camera = $1 AND (day_date IS NULL OR day_date <= $2::date)",
        {day.line.camera, day.countingDate, day.totalCount, day.totalBatches});
    if (!updated) {
      return std::unexpected(statementError(conn_, "store day", updated.error()));
    }
    return {};
  });
}

common::Status Writer::StoreOpen(const OpenBatch& open) {
  return unit([&]() -> common::Status {
    if (!open.line || !open.payload) {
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
    auto updated =
        conn_.Exec("UPDATE lines SET open_batch = $2::jsonb, open_at = now() WHERE camera = $1",
                   {open.line->camera, *open.payload});
    if (!updated) {
      return std::unexpected(statementError(conn_, "store open batch", updated.error()));
    }
    return {};
  });
}

}  // namespace plantstore
