// The supervisors' verdicts table as the counter's database defines it, for
// tests that record verdicts by plain SQL (support::Exec) on a database the
// service wrote.
#pragma once

namespace support {

// Creates the `verdicts` table and its index when they are missing.
inline constexpr const char* kCreateVerdicts =
    "CREATE TABLE IF NOT EXISTS verdicts (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  counting_date TEXT NOT NULL,\n"
    "  batch_number INTEGER NOT NULL,\n"
    "  true_count INTEGER NOT NULL CHECK (true_count BETWEEN 0 AND 100000),\n"
    "  verified_by TEXT NOT NULL DEFAULT '',\n"
    "  note TEXT NOT NULL DEFAULT '',\n"
    "  verified_at TEXT NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS verdicts_batch ON verdicts (counting_date, batch_number, id);\n";

}  // namespace support
