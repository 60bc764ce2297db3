// The one door to PostgreSQL (libpq): connections opened from a libpq
// connection string or URL, statements with bound text parameters, results
// as rows of optional texts, and transactions. Everything that talks to the
// plant's database goes through here; the plant store's module owns the
// tables and their SQL.
//
// A connection string is libpq's own ("host=... dbname=..." or
// "postgresql://user@host:port/db"); an empty one takes libpq's defaults, so
// the PG* environment variables and the password file work as they do for
// psql. Errors carry the server's message (or libpq's, when the server could
// not be reached) as common::Error; nothing throws.
//
// Threads: a Connection belongs to one thread at a time (libpq connections
// are not shared between threads). Different connections may be used on
// different threads at once.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/common/error.h"

struct pg_conn;
struct pg_result;

namespace postgres {

// One statement parameter, sent as text (PostgreSQL casts it to the column's
// type) or NULL. Numbers are written in their shortest exact decimal form.
class Param {
 public:
  Param(std::nullopt_t) {}  // NULL
  Param(std::nullptr_t) {}  // NULL
  Param(bool flag) : text_(flag ? "true" : "false") {}
  template <std::integral Int>
  requires(!std::same_as<Int, bool>) Param(Int number) : text_(std::to_string(number)) {}
  Param(double number);
  Param(std::string_view text) : text_(std::string(text)) {}
  Param(const std::string& text) : text_(text) {}
  Param(std::string&& text) : text_(std::move(text)) {}
  Param(const char* text) {  // a null pointer sends NULL
    if (text != nullptr) {
      text_ = text;
    }
  }
  template <typename T>
  Param(const std::optional<T>& value) : Param(value ? Param(*value) : Param(std::nullopt)) {}

  const std::optional<std::string>& text() const { return text_; }

 private:
  std::optional<std::string> text_;
};

// A result row: one optional text per column (nullopt for NULL).
using Row = std::vector<std::optional<std::string>>;

// What a statement returned: its rows (empty for a statement without rows)
// and, for INSERT/UPDATE/DELETE, how many rows it touched.
struct Rows {
  std::vector<std::string> columns;
  std::vector<Row> rows;
  int64_t affected = 0;
  std::string command;  // the server's command tag, e.g. "INSERT 0 1" or "ROLLBACK"
};

class Connection {
 public:
  // Connects with a libpq connection string or URL (empty: libpq's defaults
  // and the PG* environment). A server that does not answer fails the call
  // after 10 s unless the URL's connect_timeout or PGCONNECT_TIMEOUT sets
  // another time. The error holds libpq's reason, e.g.
  // "connection to server at "127.0.0.1", port 5432 failed: Connection refused".
  [[nodiscard]] static common::Result<std::unique_ptr<Connection>> Open(const std::string& url);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement with bound parameters ($1, $2, ...); the error holds
  // the first line of the server's message (or libpq's, for a connection
  // that broke). A statement that fails inside a transaction aborts the
  // transaction, as PostgreSQL does.
  [[nodiscard]] common::Result<Rows> Exec(std::string_view sql,
                                          std::initializer_list<Param> params);
  [[nodiscard]] common::Result<Rows> Exec(std::string_view sql,
                                          const std::vector<Param>& params = {});

  // Runs several statements separated by semicolons, without parameters
  // (schema scripts).
  [[nodiscard]] common::Status ExecScript(std::string_view sql);

  // Whether the connection to the server still stands (false once the
  // server went away or closed it; a new Connection is then needed).
  [[nodiscard]] bool Healthy() const;

  // The SQLSTATE of the last failed statement ("23505" for a unique
  // violation), empty when the last statement succeeded or when the server
  // gave none (a lost connection).
  const std::string& LastSqlState() const { return lastSqlState_; }

 private:
  explicit Connection(pg_conn* conn) : conn_(conn) {}
  // Ok when the statement of `result` ran (null: libpq made no result);
  // otherwise the first line of its error, with its SQLSTATE kept for
  // LastSqlState(), which it clears either way.
  common::Status statementStatus(const pg_result* result);

  pg_conn* conn_;  // owned; never null; fixed after construction
  std::string lastSqlState_;
};

// A transaction on a connection: Begin() sends BEGIN, Commit() sends COMMIT;
// an object destroyed without a successful Commit() rolls back (a failed
// ROLLBACK on a broken connection is ignored: the server rolls back itself).
// The connection must outlive the transaction.
class Transaction {
 public:
  [[nodiscard]] static common::Result<Transaction> Begin(Connection& conn);
  ~Transaction();
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  [[nodiscard]] common::Status Commit();

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;  // null once committed or moved from
};

}  // namespace postgres
