// The service's one door to SQLite: connections opened with the project's
// settings, prepared statements that bind every kind of value, steps that
// tell a row from the end from an error, and column reads. Everything that
// touches a database file goes through here; the batch store's module owns
// the tables and their SQL.
//
// Every connection is opened in SQLite's serialized mode and waits up to
// kBusyTimeout for another connection's lock before a statement fails with
// "database is locked". Errors carry SQLite's own message (common::Error).
// Connection and Statement own their handles and release them on every way
// out (RAII); neither throws.
//
// Threads: a Connection may be used from any thread (SQLite serializes the
// calls; the message of a failure is read under the same lock, so it is that
// call's own). A Statement belongs to the thread that prepared it.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "shared/common/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace sqlite {

// How long a statement waits for a lock that another connection holds (the
// store's transactions and the outbox sender's deletions take well under a
// millisecond; a WAL checkpoint a little longer).
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

// How a connection opens its file.
enum class Access {
  // Read-write, the file created when missing; journal mode WAL (readers
  // read beside the writer) and synchronous FULL (a commit is on the device
  // when it returns). The batch store's one writing connection.
  kWriter,
  // Read-write; the file must exist. For a connection beside the writer
  // that only deletes rows (the outbox sender) and for test tools.
  kReadWrite,
  // Read-only; the file must exist.
  kReadOnly,
};

// One value bound to a statement parameter: NULL, a 64-bit integer, a
// double or a text (bound with its length, so a NUL byte inside is kept).
// An empty optional binds NULL. A text is not copied here: it must outlive
// the Bind call that takes it (SQLite copies it there).
class Value {
 public:
  Value(std::nullptr_t) {}  // NULL
  Value(std::nullopt_t) {}  // NULL
  Value(bool) = delete;     // say 0 or 1
  template <std::signed_integral Int>
  Value(Int number) : v_(static_cast<int64_t>(number)) {}
  Value(double number) : v_(number) {}
  Value(std::string_view text) : v_(text) {}
  Value(const std::string& text) : v_(std::string_view(text)) {}
  Value(const char* text) {  // a null pointer binds NULL
    if (text != nullptr) {
      v_ = std::string_view(text);
    }
  }
  template <typename T>
  Value(const std::optional<T>& value) : Value(value ? Value(*value) : Value(nullptr)) {}

  using Variant = std::variant<std::monostate, int64_t, double, std::string_view>;
  const Variant& get() const { return v_; }

 private:
  Variant v_;
};

// What one step of a statement gave.
enum class StepResult {
  kRow,   // a row is ready for the column reads
  kDone,  // the statement has run to its end
};

// One prepared statement. Made by Connection::Prepare; finalized when it
// goes out of scope. Movable, not copyable.
class Statement {
 public:
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  ~Statement();

  // Binds values to the parameters ?1, ?2, ... in order (earlier bindings
  // of the others stay). Fails with SQLite's message, e.g. for more values
  // than parameters.
  [[nodiscard]] common::Status Bind(std::initializer_list<Value> values);

  // Steps once. An error (a constraint, a locked database past the busy
  // timeout) comes back with SQLite's message.
  [[nodiscard]] common::Result<StepResult> Step();

  // Steps until the end, skipping any rows.
  [[nodiscard]] common::Status Run();

  // Reads of the current row (after Step gave kRow); columns from 0. A NULL
  // reads as 0, 0.0 or "".
  [[nodiscard]] int ColumnCount() const;
  [[nodiscard]] bool IsNull(int column) const;
  [[nodiscard]] int64_t Int64(int column) const;
  [[nodiscard]] double Double(int column) const;
  // The column as text, by its length (a NUL byte inside is kept); numbers
  // in SQLite's text form.
  [[nodiscard]] std::string Text(int column) const;
  // nullopt for NULL.
  [[nodiscard]] std::optional<int64_t> OptionalInt64(int column) const;

  // Steps to the end and returns read(*this) for every row, in order; the
  // first failing step's error otherwise.
  template <typename Read>
  [[nodiscard]] auto ReadAll(Read read)
      -> common::Result<std::vector<std::invoke_result_t<Read&, const Statement&>>> {
    std::vector<std::invoke_result_t<Read&, const Statement&>> rows;
    for (;;) {
      const common::Result<StepResult> step = Step();
      if (!step) {
        return std::unexpected(step.error());
      }
      if (*step == StepResult::kDone) {
        return rows;
      }
      rows.push_back(read(static_cast<const Statement&>(*this)));
    }
  }

  // read(*this) for the first row; nullopt when there is none.
  template <typename Read>
  [[nodiscard]] auto ReadFirst(Read read)
      -> common::Result<std::optional<std::invoke_result_t<Read&, const Statement&>>> {
    using Row = std::invoke_result_t<Read&, const Statement&>;
    const common::Result<StepResult> step = Step();
    if (!step) {
      return std::unexpected(step.error());
    }
    if (*step == StepResult::kDone) {
      return std::optional<Row>();
    }
    return std::optional<Row>(read(static_cast<const Statement&>(*this)));
  }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// One open database connection; closed when it goes out of scope.
class Connection {
 public:
  // Opens the file at `path` as `access` says, in serialized mode with the
  // busy timeout. Fails with SQLite's message ("unable to open database
  // file" for a missing file that may not be created).
  [[nodiscard]] static common::Result<std::unique_ptr<Connection>> Open(const std::string& path,
                                                                        Access access);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The one statement of `sql`, prepared, with `values` bound to ?1, ?2, ...
  // Fails with SQLite's message (a syntax error, a missing table, a value
  // that cannot be bound).
  [[nodiscard]] common::Result<Statement> Prepare(std::string_view sql,
                                                  std::initializer_list<Value> values = {});

  // The rows of the query `sql` with `values` bound, each as read(row)
  // gives it (Statement::ReadAll); the first failure otherwise.
  template <typename Read>
  [[nodiscard]] auto ReadAll(std::string_view sql, std::initializer_list<Value> values, Read read)
      -> common::Result<std::vector<std::invoke_result_t<Read&, const Statement&>>> {
    common::Result<Statement> query = Prepare(sql, values);
    if (!query) {
      return std::unexpected(query.error());
    }
    return query->ReadAll(read);
  }

  // The first row of the query, as read(row) gives it; nullopt when it has
  // none (Statement::ReadFirst).
  template <typename Read>
  [[nodiscard]] auto ReadFirst(std::string_view sql, std::initializer_list<Value> values, Read read)
      -> common::Result<std::optional<std::invoke_result_t<Read&, const Statement&>>> {
    common::Result<Statement> query = Prepare(sql, values);
    if (!query) {
      return std::unexpected(query.error());
    }
    return query->ReadFirst(read);
  }

  // Prepares, binds and runs one statement to its end (rows skipped).
  [[nodiscard]] common::Status Exec(std::string_view sql, std::initializer_list<Value> values = {});

  // Runs every statement of `script` in order (no parameters, rows
  // skipped); stops at the first failure and returns it.
  [[nodiscard]] common::Status ExecScript(std::string_view script);

  // Runs one INSERT and returns the id of the row it added. No other
  // statement on this connection comes in between, so the id is this
  // insert's.
  [[nodiscard]] common::Result<int64_t> Insert(std::string_view sql,
                                               std::initializer_list<Value> values = {});

  // Runs one UPDATE or DELETE and returns how many rows it changed (counted
  // as Insert takes its id).
  [[nodiscard]] common::Result<int64_t> Update(std::string_view sql,
                                               std::initializer_list<Value> values = {});

  // Runs `work` in one transaction: BEGIN IMMEDIATE (taking the write lock
  // at once, waiting for another writer up to the busy timeout), work, and
  // COMMIT. While it runs no statement of another thread on this connection
  // comes in between, so a reader on it never sees half of it. When work
  // or the commit fails the transaction is rolled back and that error
  // returned; when BEGIN fails its error is returned and work does not run.
  [[nodiscard]] common::Status Transaction(const std::function<common::Status()>& work);

 private:
  explicit Connection(sqlite3* db) : db_(db) {}

  sqlite3* const db_;
};

}  // namespace sqlite
