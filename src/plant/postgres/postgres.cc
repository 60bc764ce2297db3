/*
 * Wraps libpq so that callers get rows and errors as plain values. Open makes the PGconn that a
 * Connection owns; Exec turns parameters into C strings, runs the statement and copies the reply
 * into Rows before libpq's result is freed. Exec and ExecScript both pass through statementStatus,
 * which sets the connection's last SQLSTATE, so a later statement overwrites it. Transaction sends
 * BEGIN, COMMIT and ROLLBACK through the same Exec, and its connection pointer marks whether it
 * still has a transaction to end.
 */
#include "plant/postgres/postgres.h"

#include <libpq-fe.h>

#include <charconv>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace postgres {

namespace {

// libpq's messages end with a line end and may run over several lines
// (DETAIL, HINT); the first line is the reason.
std::string FirstLine(const char* message) {
  std::string text = message != nullptr ? message : "";
  size_t end = text.find('\n');
  if (end != std::string::npos) {
    text.resize(end);
  }
  // Keeps an error from reaching the caller without any text.
  if (text.empty()) {
    text = "unknown PostgreSQL error";
  }
  return text;
}

// The server's NOTICE lines ("relation already exists, skipping") are not
// the program's console lines.
void IgnoreNotice(void*, const char*) {}

// Text, because libpq takes its connection options as strings.
constexpr const char* kConnectTimeoutSeconds = "10";

struct ResultCloser {
  void operator()(PGresult* result) const { PQclear(result); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultCloser>;

}  // namespace

Param::Param(double number) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number);
  if (ec == std::errc()) {
    text_ = std::string(buffer, end);
  } else {
    text_ = std::to_string(number);
  }
}

common::Result<std::unique_ptr<Connection>> Connection::Open(const std::string& url) {
  // A server that does not answer must not hold the caller for ever:
  // connect_timeout unless the URL (which wins, being expanded after it) or
  // PGCONNECT_TIMEOUT says otherwise.
  std::vector<const char*> keywords, values;
  // An option passed here would override the environment variable, so it is added only when that
  // is unset.
  if (std::getenv("PGCONNECT_TIMEOUT") == nullptr) {
    keywords.push_back("connect_timeout");
    values.push_back(kConnectTimeoutSeconds);
  }
  keywords.push_back("dbname");
  values.push_back(url.c_str());
  // libpq reads both arrays up to a null keyword.
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* conn = PQconnectdbParams(keywords.data(), values.data(), /*expand_dbname=*/1);
  if (conn == nullptr) {
    return common::Fail("out of memory for a PostgreSQL connection");
  }
  if (PQstatus(conn) != CONNECTION_OK) {
    // The message belongs to conn, so it is copied before PQfinish frees it. A failed attempt
    // still returns an object that must be finished.
    std::string reason = FirstLine(PQerrorMessage(conn));
    PQfinish(conn);
    return common::Fail(reason);
  }
  PQsetNoticeProcessor(conn, IgnoreNotice, nullptr);
  return std::unique_ptr<Connection>(new Connection(conn));
}

Connection::~Connection() { PQfinish(conn_); }

common::Result<Rows> Connection::Exec(std::string_view sql, std::initializer_list<Param> params) {
  return Exec(sql, std::vector<Param>(params));
}

common::Result<Rows> Connection::Exec(std::string_view sql, const std::vector<Param>& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const Param& param : params) {
    // These pointers refer to the strings inside params, which must stay unchanged until
    // PQexecParams returns; a null pointer sends NULL.
    values.push_back(param.text() ? param.text()->c_str() : nullptr);
  }
  // libpq needs a terminating zero, which a string_view does not promise.
  std::string statement(sql);
  ResultPtr result(PQexecParams(conn_, statement.c_str(), static_cast<int>(values.size()), nullptr,
                                values.data(), nullptr, nullptr, 0));
  if (auto ran = statementStatus(result.get()); !ran) {
    return std::unexpected(ran.error());
  }
  Rows rows;
  int columns = PQnfields(result.get());
  for (int c = 0; c < columns; ++c) {
    rows.columns.emplace_back(PQfname(result.get(), c));
  }
  int count = PQntuples(result.get());
  rows.rows.reserve(count);
  for (int r = 0; r < count; ++r) {
    Row row;
    row.reserve(columns);
    for (int c = 0; c < columns; ++c) {
      // PQgetvalue gives an empty string for NULL too, so only this test tells the two apart.
      if (PQgetisnull(result.get(), r, c)) {
        row.emplace_back(std::nullopt);
      } else {
        row.emplace_back(std::string(PQgetvalue(result.get(), r, c),
                                     static_cast<size_t>(PQgetlength(result.get(), r, c))));
      }
    }
    rows.rows.push_back(std::move(row));
  }
  rows.command = PQcmdStatus(result.get());
  const char* affected = PQcmdTuples(result.get());
  // PQcmdTuples gives an empty string for commands without a row count, such as BEGIN; affected
  // then stays 0.
  if (affected != nullptr && *affected != '\0') {
    std::from_chars(affected, affected + std::char_traits<char>::length(affected), rows.affected);
  }
  return rows;
}

common::Status Connection::ExecScript(std::string_view sql) {
  std::string script(sql);
  // PQexec accepts several statements where PQexecParams takes one. It stops at the first error
  // and returns only the last result, so that one result tells whether the script ran.
  ResultPtr result(PQexec(conn_, script.c_str()));
  return statementStatus(result.get());
}

common::Status Connection::statementStatus(const pg_result* result) {
  lastSqlState_.clear();
  ExecStatusType status = result != nullptr ? PQresultStatus(result) : PGRES_FATAL_ERROR;
  // Every other status is a failure, including the one libpq gives for an empty statement.
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
    return {};
  }
  if (result != nullptr) {
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    lastSqlState_ = state != nullptr ? state : "";
    return common::Fail(FirstLine(PQresultErrorMessage(result)));
  }
  // Without a result the reason can only come from the connection.
  return common::Fail(FirstLine(PQerrorMessage(conn_)));
}

// Reads the state libpq last recorded and sends nothing, so a lost server shows only after a
// statement has failed on it.
bool Connection::Healthy() const { return PQstatus(conn_) == CONNECTION_OK; }

common::Result<Transaction> Transaction::Begin(Connection& conn) {
  if (auto begun = conn.Exec("BEGIN"); !begun) {
    return common::WrapFail("begin", begun.error());
  }
  return Transaction(&conn);
}

// Begin's object is moved into the returned Result; emptying the source keeps its destructor from
// rolling back the transaction just begun.
Transaction::Transaction(Transaction&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)) {}

Transaction::~Transaction() {
  // The ROLLBACK goes through Exec and resets LastSqlState(), so read the state of a failed
  // statement before the transaction is destroyed.
  if (conn_ != nullptr && conn_->Healthy()) {
    (void)conn_->Exec("ROLLBACK");
  }
}

common::Status Transaction::Commit() {
  if (conn_ == nullptr) {
    return common::Fail("commit: no open transaction");
  }
  // Cleared before COMMIT is sent: whatever the outcome, the destructor sends no ROLLBACK and a
  // second Commit() fails.
  Connection* conn = std::exchange(conn_, nullptr);
  auto committed = conn->Exec("COMMIT");
  if (!committed) {
    return common::WrapFail("commit", committed.error());
  }
  // COMMIT of a transaction that a failed statement aborted succeeds as
  // ROLLBACK: nothing was written.
  if (committed->command == "ROLLBACK") {
    return common::Fail("commit: the transaction was rolled back");
  }
  return {};
}

}  // namespace postgres
