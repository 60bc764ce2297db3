#include "plant/plantstore/schema.h"

#include <span>
#include <string>

namespace plantstore {

namespace {

struct Migration {
  int64_t version;
  const char* sql;
};

// Version 1: lines, batches, the refusal counters and the day views.
constexpr const char* kVersion1 = R"sql(
CREATE TABLE lines (
  camera        TEXT PRIMARY KEY,
  label         TEXT NOT NULL,
  topic         TEXT NOT NULL,
  first_seen    TIMESTAMPTZ NOT NULL,
  last_seen     TIMESTAMPTZ NOT NULL,
  online        BOOLEAN NOT NULL DEFAULT false,
  source_state  TEXT,
  last_status   JSONB,
  status_at     TIMESTAMPTZ,
  web_url       TEXT,
  open_batch    JSONB,
  open_at       TIMESTAMPTZ,
  day_date      DATE,
  day_total_count BIGINT,
  day_total_batches BIGINT
);
CREATE TABLE batches (
  event_id          TEXT PRIMARY KEY,
  camera            TEXT NOT NULL REFERENCES lines(camera),
  label             TEXT NOT NULL,
  database_id       TEXT,
  counting_date     DATE NOT NULL,
  batch_number      BIGINT NOT NULL,
  count             BIGINT NOT NULL,
  start_time        TIMESTAMPTZ NOT NULL,
  end_time          TIMESTAMPTZ NOT NULL,
  duration_seconds  DOUBLE PRECISION NOT NULL,
  outage_seconds    DOUBLE PRECISION NOT NULL,
  closed_by         TEXT NOT NULL,
  stored            BOOLEAN NOT NULL,
  payload           JSONB NOT NULL,
  received_at       TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE INDEX batches_day_camera ON batches (counting_date, camera) WHERE stored;
CREATE INDEX batches_camera_day ON batches (camera, counting_date, batch_number);
CREATE TABLE refused_messages_total (reason TEXT PRIMARY KEY, n BIGINT NOT NULL);
CREATE VIEW line_days AS
  SELECT camera, counting_date, count(*) AS batches, sum(count)::BIGINT AS chickens,
         sum(outage_seconds) AS outage_seconds
  FROM batches WHERE stored GROUP BY camera, counting_date;
CREATE VIEW plant_days AS
  SELECT counting_date, count(DISTINCT camera) AS lines, sum(batches)::BIGINT AS batches,
         sum(chickens)::BIGINT AS chickens
  FROM line_days GROUP BY counting_date;
)sql";

// Version 2: each line's latest batches in end-time order (the page's "last
// batch" of every line, and the batch list of a line newest first) without
// sorting the line's whole history.
constexpr const char* kVersion2 = R"sql(
CREATE INDEX batches_camera_end ON batches (camera, end_time DESC);
)sql";

// Version 3: indexes that hold what the day totals add up, so that a line's
// history and the plant's days are read from the index alone (a year of a
// line's history: 94 ms with version 2's indexes, 17 ms with these, at 200
// lines x 365 days x 48 batches). The one keyed (counting_date, camera)
// takes the place of version 1's index of the same key.
constexpr const char* kVersion3 = R"sql(
CREATE INDEX batches_line_days_cover ON batches (camera, counting_date)
  INCLUDE (count, outage_seconds) WHERE stored;
CREATE INDEX batches_day_camera_cover ON batches (counting_date, camera)
  INCLUDE (count, outage_seconds) WHERE stored;
DROP INDEX batches_day_camera;
)sql";

// Version 4: line state by version and the supervisors' verdicts. Each
// retained state (day, open batch, status) keeps the board's sequence
// number it came with (`*_seq`, NULL for boards that send none) and the
// board database it came from (`database_id`, `database_since`: when a
// replaced board database first spoke); `daily_cutoff` is the line's
// announced end of its counting day. `verdicts` holds every batch/verified
// event, keyed by its event_id like the batches.
constexpr const char* kVersion4 = R"sql(
ALTER TABLE lines ADD COLUMN day_seq BIGINT, ADD COLUMN open_seq BIGINT,
  ADD COLUMN status_seq BIGINT, ADD COLUMN database_id TEXT,
  ADD COLUMN database_since TIMESTAMPTZ, ADD COLUMN previous_database_id TEXT,
  ADD COLUMN daily_cutoff TEXT;
CREATE TABLE verdicts (
  event_id      TEXT PRIMARY KEY,
  camera        TEXT NOT NULL REFERENCES lines(camera),
  label         TEXT NOT NULL,
  counting_date DATE NOT NULL,
  batch_number  BIGINT NOT NULL,
  count         BIGINT NOT NULL,
  true_count    BIGINT NOT NULL,
  verified_by   TEXT NOT NULL,
  note          TEXT NOT NULL,
  verified_at   TIMESTAMPTZ NOT NULL,
  payload       JSONB NOT NULL,
  received_at   TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE INDEX verdicts_line_day ON verdicts (camera, counting_date, batch_number, verified_at);
CREATE OR REPLACE VIEW line_days AS
  SELECT camera, counting_date,
         count(*) FILTER (WHERE sound) AS batches,
         coalesce(sum(count) FILTER (WHERE sound), 0)::BIGINT AS chickens,
         coalesce(sum(outage_seconds) FILTER (WHERE sound), 0) AS outage_seconds,
         count(*) FILTER (WHERE NOT sound) AS damaged
  FROM (SELECT camera, counting_date, count, outage_seconds,
               (count BETWEEN 0 AND 1000000 AND outage_seconds BETWEEN 0 AND 172800) AS sound
        FROM batches WHERE stored) b
  GROUP BY camera, counting_date;
)sql";

constexpr Migration kMigrations[] = {
    {1, kVersion1},
    {2, kVersion2},
    {3, kVersion3},
    {4, kVersion4},
};

// The advisory lock that serializes migrations of collectors that start at
// once (an arbitrary constant of this program: "korvel" in ASCII).
constexpr const char* kMigrationLock = "107111114118101108";

common::Result<int64_t> currentVersion(postgres::Connection& conn) {
  auto exists = conn.Exec("SELECT to_regclass('schema_migrations') IS NOT NULL");
  if (!exists) {
    return common::WrapFail("read schema version", exists.error());
  }
  if (exists->rows.empty() || exists->rows[0][0] != "t") {
    return 0;
  }
  auto version = conn.Exec("SELECT coalesce(max(version), 0) FROM schema_migrations");
  if (!version) {
    return common::WrapFail("read schema version", version.error());
  }
  return std::stoll(version->rows.at(0).at(0).value_or("0"));
}

common::Status migrateLocked(postgres::Connection& conn, int64_t target) {
  auto lock = conn.Exec("SELECT pg_advisory_xact_lock($1::bigint)", {kMigrationLock});
  if (!lock) {
    return common::WrapFail("lock for migration", lock.error());
  }
  if (auto made = conn.ExecScript(
          "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, "
          "applied_at TIMESTAMPTZ NOT NULL DEFAULT now())");
      !made) {
    return common::WrapFail("create schema_migrations", made.error());
  }
  auto current = currentVersion(conn);
  if (!current) {
    return std::unexpected(current.error());
  }
  if (*current > kSchemaVersion) {
    return common::Fail("plant database schema version " + std::to_string(*current) +
                        " is newer than this program's " + std::to_string(kSchemaVersion));
  }
  for (const Migration& migration : kMigrations) {
    if (migration.version <= *current || migration.version > target) {
      continue;
    }
    std::string name = "migrate to version " + std::to_string(migration.version);
    if (auto applied = conn.ExecScript(migration.sql); !applied) {
      return common::WrapFail(name, applied.error());
    }
    if (auto noted =
            conn.Exec("INSERT INTO schema_migrations (version) VALUES ($1)", {migration.version});
        !noted) {
      return common::WrapFail(name, noted.error());
    }
  }
  return {};
}

}  // namespace

common::Status MigrateTo(postgres::Connection& conn, int64_t version) {
  if (version < 1 || version > kSchemaVersion) {
    return common::Fail("no schema version " + std::to_string(version),
                        common::ErrorKind::kInvalid);
  }
  auto transaction = postgres::Transaction::Begin(conn);
  if (!transaction) {
    return common::WrapFail("migrate", transaction.error());
  }
  if (auto migrated = migrateLocked(conn, version); !migrated) {
    return migrated;
  }
  if (auto committed = transaction->Commit(); !committed) {
    return common::WrapFail("migrate", committed.error());
  }
  return {};
}

common::Status Migrate(postgres::Connection& conn) { return MigrateTo(conn, kSchemaVersion); }

common::Result<int64_t> SchemaVersion(postgres::Connection& conn) { return currentVersion(conn); }

}  // namespace plantstore
