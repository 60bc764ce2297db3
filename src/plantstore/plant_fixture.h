// Rows of the plant database for the tests of its readers: lines and
// batches written as the collector writes them (the same tables and
// columns, with bound parameters), and a line's board going offline (its
// last will). Test code only: the product never includes this header.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/error.h"
#include "postgres/postgres.h"

namespace plantstore::fixture {

struct LineSeed {
  std::string camera;
  std::string label = "ayam";
  bool online = true;
  std::string source = "connected";
  std::optional<std::string> webURL{};
  std::optional<std::string> openBatch{};  // the batch/open payload (JSON)
  std::optional<std::string> dayDate{};    // the last day message's date ...
  int64_t dayCount = 0;                    // ... and its totals
  int64_t dayBatches = 0;
};

struct BatchSeed {
  std::string camera;
  std::string date;  // counting_date
  int64_t number = 1;
  int64_t count = 0;
  bool stored = true;
  double outage = 0;
  std::string label = "ayam";
};

inline common::Status SeedLine(postgres::Connection& conn, const LineSeed& l) {
  const std::string status = std::string("{\"state\":\"") + (l.online ? "online" : "offline") +
                             "\",\"source\":\"" + l.source + "\"}";
  auto done = conn.Exec(
      "INSERT INTO lines (camera, label, topic, first_seen, last_seen, online, source_state,"
      " last_status, status_at, web_url, open_batch, open_at, day_date, day_total_count,"
      " day_total_batches) VALUES ($1, $2, $3, now(), now(), $4, $5, $6::jsonb, now(), $7,"
      " $8::jsonb, CASE WHEN $8::jsonb IS NULL THEN NULL ELSE now() END, $9::date, $10, $11)",
      {l.camera, l.label, "topic-" + std::to_string(std::hash<std::string>{}(l.camera)), l.online,
       l.source, status, l.webURL, l.openBatch, l.dayDate, l.dayCount, l.dayBatches});
  if (!done) {
    return std::unexpected(done.error());
  }
  return {};
}

// Batch n of a day starts at 06:00 UTC plus 30 minutes per number and
// lasts 20 minutes. A discarded batch keeps its number in its event id.
inline common::Status SeedBatch(postgres::Connection& conn, const BatchSeed& b) {
  const std::string id = b.camera + "/" + b.label + "/" + b.date + "/" + std::to_string(b.number) +
                         (b.stored ? "" : "/discarded-" + std::to_string(b.number));
  auto done = conn.Exec(
      "INSERT INTO batches (event_id, camera, label, database_id, counting_date, batch_number,"
      " count, start_time, end_time, duration_seconds, outage_seconds, closed_by, stored, payload)"
      " SELECT $1, $2, $3, NULL, $4::date, $5, $6, s, s + interval '20 minutes', 1200, $7,"
      " 'timeout', $8, jsonb_build_object('event_id', $1::text)"
      " FROM (SELECT ($4::date + time '06:00' + ($5::int - 1) * interval '30 minutes')"
      " AT TIME ZONE 'UTC' AS s) t",
      {id, b.camera, b.label, b.date, b.number, b.count, b.outage, b.stored});
  if (!done) {
    return std::unexpected(done.error());
  }
  return {};
}

// The board's last will arrived: the line is offline.
inline common::Status SetOffline(postgres::Connection& conn, const std::string& camera) {
  auto done = conn.Exec(
      "UPDATE lines SET online = false, last_status = jsonb_build_object('state', 'offline',"
      " 'camera_name', camera, 'object_label', label), status_at = now(), last_seen = now()"
      " WHERE camera = $1",
      {camera});
  if (!done) {
    return std::unexpected(done.error());
  }
  return {};
}

}  // namespace plantstore::fixture
