/*
 * Runs a test's SQL against a database file, with a connection opened anew for each call. TryQuery
 * and TryExec hand errors back to the caller, while Query and Exec turn them into GoogleTest
 * failures.
 */
#include "support/db_query.h"

#include <gtest/gtest.h>

#include "line/sqlite/sqlite.h"

namespace support {

common::Result<Rows> TryQuery(const std::string& dbPath, const std::string& sql) {
  auto db = sqlite::Connection::Open(dbPath, sqlite::Access::kReadOnly);
  if (!db) {
    return common::WrapFail("open " + dbPath, db.error());
  }
  common::Result<sqlite::Statement> query = (*db)->Prepare(sql);
  if (!query) {
    return std::unexpected(query.error());
  }
  return query->ReadAll([](const sqlite::Statement& row) {
    std::vector<std::string> values;
    for (int i = 0; i < row.ColumnCount(); ++i) {
      // SQL NULL becomes the text "NULL", so a result cannot tell it from a stored string of that
      // spelling.
      values.push_back(row.IsNull(i) ? "NULL" : row.Text(i));
    }
    return values;
  });
}

Rows Query(const std::string& dbPath, const std::string& sql) {
  common::Result<Rows> rows = TryQuery(dbPath, sql);
  if (!rows) {
    ADD_FAILURE() << sql << ": " << rows.error().message;
    // The error comes back as a single row with one value, so a comparison with expected rows
    // shows the message, and reading the first value stays in bounds.
    return Rows{{"ERROR: " + rows.error().message}};
  }
  return std::move(*rows);
}

void Exec(const std::string& dbPath, const std::string& sql) {
  auto db = sqlite::Connection::Open(dbPath, sqlite::Access::kReadWrite);
  if (!db) {
    ADD_FAILURE() << "open " << dbPath << ": " << db.error().message;
    return;
  }
  if (auto r = (*db)->ExecScript(sql); !r) {
    ADD_FAILURE() << sql << ": " << r.error().message;
  }
}

common::Status TryExec(const std::string& dbPath, const std::string& sql) {
  auto db = sqlite::Connection::Open(dbPath, sqlite::Access::kReadWrite);
  if (!db) {
    return std::unexpected(db.error());
  }
  return (*db)->ExecScript(sql);
}

}  // namespace support
