/*
 * Opens SQLite databases, runs SQL on them and turns SQLite's result codes into common::Result and
 * common::Status values. SQL goes through Prepare, which compiles it and binds its values, then
 * through Step, which Run repeats to the end; ExecScript compiles for itself, since it binds
 * nothing. Once a connection is open, a Hold spans each failing call and the read of its message,
 * because the handle keeps one message for all its users. Insert, Update and Transaction take a
 * wider Hold around several such calls, which works because the mutex is recursive.
 */
#include "line/sqlite/sqlite.h"

#include <sqlite3.h>

#include <climits>
#include <utility>

namespace sqlite {
namespace {

// Holds a connection's own (recursive) mutex for its scope: the calls in
// between run without another thread's calls on the connection, and the
// message of a failure read inside is that failure's.
class Hold {
 public:
  // openFlags asks for SQLITE_OPEN_FULLMUTEX in every mode, which is what gives the connection a
  // mutex to enter here.
  explicit Hold(sqlite3* db) : mutex_(sqlite3_db_mutex(db)) { sqlite3_mutex_enter(mutex_); }
  ~Hold() { sqlite3_mutex_leave(mutex_); }
  // A copy would leave the mutex a second time after a single enter.
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  sqlite3_mutex* mutex_;
};

// SQLite's message for the connection's latest failure; call with its Hold.
std::unexpected<common::Error> lastError(sqlite3* db) { return common::Fail(sqlite3_errmsg(db)); }

// A value without a case of its own falls through to the read-only flags, the narrowest access.
int openFlags(Access access) {
  switch (access) {
    case Access::kWriter:
      return SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    case Access::kReadWrite:
      return SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX;
    case Access::kReadOnly:
      break;
  }
  return SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX;
}

// The writer's journal: readers read beside it, and a commit waits for the
// log, not for the database file. Each commit syncs the log (FULL, not
// NORMAL, which syncs it only at checkpoints): the service announces a batch
// as ended and deletes its state file right after the commit, so a power cut
// after that must still find the batch, its crossings and its outbox row.
constexpr const char* kWriterPragmas[] = {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL"};

// Picks the sqlite3_bind call by the type the variant holds and returns SQLite's code; index
// counts from 1.
int bindOne(sqlite3_stmt* stmt, int index, const Value& value) {
  struct Binder {
    sqlite3_stmt* stmt;
    int index;
    int operator()(std::monostate) const { return sqlite3_bind_null(stmt, index); }
    int operator()(int64_t number) const { return sqlite3_bind_int64(stmt, index, number); }
    int operator()(double number) const { return sqlite3_bind_double(stmt, index, number); }
    int operator()(std::string_view text) const {
      // The length is passed on as an int, so a longer text is turned away before the cast. SQLite
      // is not called then and sets no message on the connection, which is why Bind words this
      // code itself.
      if (text.size() > static_cast<size_t>(INT_MAX)) {
        return SQLITE_TOOBIG;
      }
      // A null pointer would bind NULL; an empty text stays a text.
      const char* data = text.data() != nullptr ? text.data() : "";
      // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's text need
      // only live until Bind returns.
      return sqlite3_bind_text(stmt, index, data, static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
  };
  return std::visit(Binder{stmt, index}, value.get());
}

}  // namespace

// ---------------------------------------------------------------------------
// Statement

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

// Finalizes the statement held so far before taking the other's. The self-check keeps that from
// destroying the very handle being moved, and the null left in other makes its destructor a no-op.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// Must come before the first Step: SQLite refuses to bind to a statement that has been stepped and
// not reset, and this class has no reset. On a failure the values before the bad one stay bound.
common::Status Statement::Bind(std::initializer_list<Value> values) {
  const Hold hold(db_);
  int index = 1;
  for (const Value& value : values) {
    const int rc = bindOne(stmt_, index, value);
    if (rc == SQLITE_TOOBIG) {
      return common::Fail(std::string("parameter ") + std::to_string(index) + ": " +
                          sqlite3_errstr(rc));
    }
    if (rc != SQLITE_OK) {
      return lastError(db_);
    }
    ++index;
  }
  return {};
}

// The Hold covers both the step and the message read, so another thread's call cannot replace the
// message in between.
common::Result<StepResult> Statement::Step() {
  const Hold hold(db_);
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) {
    return StepResult::kRow;
  }
  if (rc == SQLITE_DONE) {
    return StepResult::kDone;
  }
  return lastError(db_);
}

common::Status Statement::Run() {
  for (;;) {
    const common::Result<StepResult> step = Step();
    if (!step) {
      return std::unexpected(step.error());
    }
    if (*step == StepResult::kDone) {
      return {};
    }
  }
}

int Statement::ColumnCount() const { return sqlite3_column_count(stmt_); }

bool Statement::IsNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

int64_t Statement::Int64(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::Double(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Statement::Text(int column) const {
  // The text first, then its length in bytes (the length of that form).
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  // SQL NULL comes back as a null pointer, from which a std::string must not be built. The caller
  // sees "" for NULL and for an empty text alike; IsNull tells them apart.
  if (text == nullptr) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<int64_t> Statement::OptionalInt64(int column) const {
  // Asked first because Int64 alone would turn NULL into 0.
  if (IsNull(column)) {
    return std::nullopt;
  }
  return Int64(column);
}

// ---------------------------------------------------------------------------
// Connection

common::Result<std::unique_ptr<Connection>> Connection::Open(const std::string& path,
                                                             Access access) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, openFlags(access), nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails, and the message lives in it, so
    // it is copied before the close. Without a handle only the code's general text is left.
    std::string message = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    sqlite3_close(raw);
    return common::Fail(std::move(message));
  }
  std::unique_ptr<Connection> connection(new Connection(raw));
  sqlite3_busy_timeout(raw, static_cast<int>(kBusyTimeout.count()));
  if (access == Access::kWriter) {
    for (const char* pragma : kWriterPragmas) {
      if (auto r = connection->Exec(pragma); !r) {
        return std::unexpected(r.error());
      }
    }
  }
  return connection;
}

// sqlite3_close refuses while a statement is still unfinalized, so every Statement must be gone
// before its Connection.
Connection::~Connection() { sqlite3_close(db_); }

common::Result<Statement> Connection::Prepare(std::string_view sql,
                                              std::initializer_list<Value> values) {
  if (sql.size() > static_cast<size_t>(INT_MAX)) {
    return common::Fail(sqlite3_errstr(SQLITE_TOOBIG));
  }
  sqlite3_stmt* raw = nullptr;
  {
    const Hold hold(db_);
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) !=
        SQLITE_OK) {
      // raw is null after a failed compile, so this does nothing and leaves the message for
      // lastError intact.
      sqlite3_finalize(raw);
      return lastError(db_);
    }
  }
  // Blank or comment-only SQL compiles without error but yields no statement; SQLite has no
  // message for that, so one is made here.
  if (raw == nullptr) {
    return common::Fail("no statement in \"" + std::string(sql) + "\"");
  }
  Statement statement(db_, raw);
  // If binding fails, the local statement finalizes itself on return.
  if (auto r = statement.Bind(values); !r) {
    return std::unexpected(r.error());
  }
  return statement;
}

common::Status Connection::Exec(std::string_view sql, std::initializer_list<Value> values) {
  common::Result<Statement> statement = Prepare(sql, values);
  if (!statement) {
    return std::unexpected(statement.error());
  }
  return statement->Run();
}

common::Status Connection::ExecScript(std::string_view script) {
  const char* next = script.data();
  const char* const end = script.data() + script.size();
  // Each statement runs before the next is compiled, so a script can create a table and then
  // insert into it. No transaction is opened around the script: what ran before a failure stays.
  while (next < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    {
      const Hold hold(db_);
      if (sqlite3_prepare_v2(db_, next, static_cast<int>(end - next), &raw, &tail) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return lastError(db_);
      }
    }
    if (raw == nullptr && tail == next) {
      break;  // nothing but blanks or a comment left
    }
    next = tail;
    // Text was consumed but held no statement; go on from the tail, and the loop condition ends
    // the script when nothing is left.
    if (raw == nullptr) {
      continue;
    }
    Statement statement(db_, raw);
    if (auto r = statement.Run(); !r) {
      return r;
    }
  }
  return {};
}

common::Result<int64_t> Connection::Insert(std::string_view sql,
                                           std::initializer_list<Value> values) {
  // Held over both the statement and the id read; Exec enters the same mutex again from this
  // thread. Without it, another thread's insert could change the last row id in between.
  const Hold hold(db_);
  if (auto r = Exec(sql, values); !r) {
    return std::unexpected(r.error());
  }
  return static_cast<int64_t>(sqlite3_last_insert_rowid(db_));
}

common::Result<int64_t> Connection::Update(std::string_view sql,
                                           std::initializer_list<Value> values) {
  // sqlite3_changes reports the latest INSERT, UPDATE or DELETE on the connection, so the Hold
  // must last until it is read. Matching no row is a success with 0.
  const Hold hold(db_);
  if (auto r = Exec(sql, values); !r) {
    return std::unexpected(r.error());
  }
  return static_cast<int64_t>(sqlite3_changes(db_));
}

// work must use the connection from the calling thread: waiting inside it for another thread that
// uses this connection would deadlock on the Hold.
common::Status Connection::Transaction(const std::function<common::Status()>& work) {
  const Hold hold(db_);
  // Returning here rolls nothing back, so when a transaction is already open and BEGIN fails for
  // that reason, the outer one stays as it was.
  if (auto r = Exec("BEGIN IMMEDIATE"); !r) {
    return r;
  }
  common::Status status = work();
  if (status) {
    status = Exec("COMMIT");
  }
  // Some failures make SQLite roll back by itself, which turns autocommit on again; a ROLLBACK is
  // sent only while the transaction is still open. Its own result is dropped so that the caller
  // gets the first error.
  if (!status && !sqlite3_get_autocommit(db_)) {
    (void)Exec("ROLLBACK");
  }
  return status;
}

}  // namespace sqlite
