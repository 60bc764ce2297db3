// The plant database's schema and its migrations.
//
// The plant's PostgreSQL database holds every line (`lines`: its camera,
// label, topic, first and last seen, online state, last status, the board's
// web address, open batch and retained day totals), every closed batch
// (`batches`, keyed by the board's event_id), and the day totals per line
// and for the plant as views over the stored batches (`line_days`,
// `plant_days`; discarded batches are kept with stored = false and never
// counted). Every column is named here and in the store's reader and writer
// beside this file.
//
// The schema is versioned: `schema_migrations` holds one row per applied
// migration. Migrate() brings a database of any older version (or an empty
// one) to kSchemaVersion in one transaction, under an advisory lock, so two
// collectors starting at once on the same database migrate it once. A
// migration only adds: no row is ever lost by one.
//
// Threads: whatever thread owns the connection.
#pragma once

#include <cstdint>

#include "plant/postgres/postgres.h"
#include "shared/common/error.h"

namespace plantstore {

// The newest schema version this program knows.
inline constexpr int64_t kSchemaVersion = 4;

// A stored batch whose values a board can produce (the collector refuses
// others since version 4; rows stored before may hold any): the day
// figures add up these only and count the others as damaged.
inline constexpr const char* kSoundBatch =
    "count BETWEEN 0 AND 1000000 AND outage_seconds BETWEEN 0 AND 172800";

// Brings the database to kSchemaVersion (creating everything on an empty
// database). A database newer than this program is left alone and refused:
// "plant database schema version N is newer than this program's M". The
// error otherwise holds the server's message.
[[nodiscard]] common::Status Migrate(postgres::Connection& conn);

// Brings the database to the given version only (at most kSchemaVersion):
// for tests that make an older database, and for nothing else.
[[nodiscard]] common::Status MigrateTo(postgres::Connection& conn, int64_t version);

// The version the database has now (0 for an empty one).
[[nodiscard]] common::Result<int64_t> SchemaVersion(postgres::Connection& conn);

}  // namespace plantstore
