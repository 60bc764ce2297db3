// Plain SQL on a database file for the tests (the batch store's unit tests
// and the end-to-end tests): every value of a query as text, and statements
// that set up or break a database. Each call opens a connection of its own
// through the project's SQLite layer, with its busy timeout, so it waits
// for the service's writes rather than failing. Linked by test binaries
// only (target test_support).
//
// Threads: any; each call has its own connection.
#pragma once

#include <string>
#include <vector>

#include "shared/common/error.h"

namespace support {

// Rows of a query, every value as text: numbers in SQLite's text form, NULL
// as "NULL".
using Rows = std::vector<std::vector<std::string>>;

// The rows of `sql` on the database file at dbPath, read-only; the error
// when the file cannot be opened or the query fails.
[[nodiscard]] common::Result<Rows> TryQuery(const std::string& dbPath, const std::string& sql);

// The rows of `sql` as TryQuery reads them. An error fails the current test
// (with SQLite's message and the SQL) and gives one row {"ERROR: <message>"}.
Rows Query(const std::string& dbPath, const std::string& sql);

// Runs the statements of `sql` in order on the existing database file at
// dbPath, read-write; an error fails the current test and the later
// statements are not run.
void Exec(const std::string& dbPath, const std::string& sql);

// Exec's statements, with the first failure returned, for a test that
// expects one (a constraint that refuses a row).
[[nodiscard]] common::Status TryExec(const std::string& dbPath, const std::string& sql);

}  // namespace support
