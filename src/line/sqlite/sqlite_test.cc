// The SQLite layer on real files: every kind of value goes in and comes back
// as it went in, failures keep SQLite's message, the three ways of opening
// do what they say, and a transaction is all or nothing.
#include "line/sqlite/sqlite.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>

#include "support/testing.h"

namespace sqlite {
namespace {

using support::TempDir;

// GoogleTest builds a new fixture for each test, so each has its own dir_ and database path. The
// connections are locals of the test bodies and are closed before dir_ is destroyed.
class SqliteTest : public ::testing::Test {
 protected:
  // A failed open is recorded without ending the test and gives nullptr, so callers assert the
  // pointer before using it.
  std::unique_ptr<Connection> open(Access access) {
    auto db = Connection::Open(path_, access);
    EXPECT_TRUE(db.has_value()) << db.error().message;
    return db ? std::move(*db) : nullptr;
  }

  TempDir dir_;
  // Initialized from dir_, so it must stay declared after it. OpeningFollowsTheAccess relies on
  // File only naming the path and not creating the file.
  const std::string path_ = dir_.File("test.db");
};

// Sends each value through a SELECT and checks its text, its SQLite type and its size in bytes.
// The type column is needed because NULL and an empty text both read back as "".
TEST_F(SqliteTest, EveryKindOfValueIsBoundAndReadBackUnchanged) {
  auto db = open(Access::kWriter);
  ASSERT_TRUE(db);
  // The explicit length keeps all three bytes; built from the literal alone, the string would end
  // at the NUL and hold just "a".
  const std::string withNul("a\0b", 3);
  const std::string quoted = "it's ' OR '1'='1";
  // Values take texts by reference: these outlive the table.
  const std::string empty;
  const std::optional<std::string> optionalText("x");
  // The default string_view has a null data pointer and still has to arrive as text, which
  // exercises the "" that bindOne puts in its place. A null char pointer and an empty optional
  // must arrive as NULL instead.
  struct Case {
    const char* name;
    Value value;
    const char* type;
    std::string text;
  } cases[] = {
      {"int64 max", std::numeric_limits<int64_t>::max(), "integer", "9223372036854775807"},
      {"int64 min", std::numeric_limits<int64_t>::min(), "integer", "-9223372036854775808"},
      {"int", 7, "integer", "7"},
      {"double", 0.25, "real", "0.25"},
      {"text with a NUL inside", withNul, "text", withNul},
      {"text with quotes", quoted, "text", quoted},
      {"empty text", empty, "text", ""},
      {"empty string view", std::string_view(), "text", ""},
      {"null", nullptr, "null", ""},
      {"null char pointer", static_cast<const char*>(nullptr), "null", ""},
      {"empty optional", std::optional<int64_t>(), "null", ""},
      {"optional number", std::optional<int64_t>(42), "integer", "42"},
      {"optional text", optionalText, "text", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // ?1 stands three times but is one parameter, so a single value fills all three columns. The
    // cast to BLOB makes length count bytes; on a text it would stop at the first NUL.
    auto query = db->Prepare("SELECT ?1, typeof(?1), length(CAST(?1 AS BLOB))", {c.value});
    ASSERT_TRUE(query.has_value()) << query.error().message;
    ASSERT_EQ(query->Step(), StepResult::kRow);
    EXPECT_EQ(query->Text(1), c.type);
    EXPECT_EQ(query->Text(0), c.text);
    EXPECT_EQ(query->IsNull(0), std::string(c.type) == "null");
    if (std::string(c.type) == "text") {
      // For the text with a NUL inside this is 3, showing that the bytes after the NUL were stored
      // too.
      EXPECT_EQ(query->Int64(2), static_cast<int64_t>(c.text.size()));  // stored whole
    }
    EXPECT_EQ(query->Step(), StepResult::kDone);
  }
}

TEST_F(SqliteTest, NumbersAreReadInTheirOwnType) {
  auto db = open(Access::kWriter);
  ASSERT_TRUE(db);
  // Plain ? parameters are numbered from left to right and the literal NULL takes no number, so
  // the third value, 3, lands in column 3.
  auto query = db->Prepare("SELECT ?, ?, NULL, ?", {int64_t{-5}, 1e300, int64_t{3}});
  ASSERT_TRUE(query.has_value()) << query.error().message;
  ASSERT_EQ(query->Step(), StepResult::kRow);
  EXPECT_EQ(query->ColumnCount(), 4);
  EXPECT_EQ(query->Int64(0), -5);
  EXPECT_EQ(query->Double(1), 1e300);
  // The same NULL column read three ways: OptionalInt64 alone keeps it apart from a real 0 or "".
  EXPECT_EQ(query->OptionalInt64(2), std::nullopt);
  EXPECT_EQ(query->Int64(2), 0);
  EXPECT_EQ(query->Text(2), "");
  EXPECT_EQ(query->OptionalInt64(3), 3);
}

// Sends every failure through Exec, though they arise at different stages: a missing table, bad
// syntax and blank SQL in Prepare, a surplus value in Bind, and the two constraints in Step.
TEST_F(SqliteTest, FailuresKeepSQLiteMessage) {
  auto db = open(Access::kWriter);
  ASSERT_TRUE(db);
  // The row 1 is what the uniqueness case and the last insert of this test collide with.
  ASSERT_TRUE(
      db->ExecScript("CREATE TABLE t (x INTEGER UNIQUE NOT NULL); INSERT INTO t VALUES (1);")
          .has_value());
  // In the case with too many values, 1 binds to the only parameter and 2 then fails at index 2,
  // so the insert never runs. The blank SQL gets the message made in Prepare, not one of SQLite's.
  // No case adds a row, so they don't affect each other.
  struct Case {
    const char* name;
    const char* sql;
    std::initializer_list<Value> values;
    const char* message;
  } cases[] = {
      {"no such table", "SELECT * FROM missing", {}, "no such table: missing"},
      {"syntax", "SELEC 1", {}, "near \"SELEC\": syntax error"},
      {"more values than parameters",
       "INSERT INTO t VALUES (?)",
       {1, 2},
       "column index out of range"},
      {"uniqueness", "INSERT INTO t VALUES (?)", {1}, "UNIQUE constraint failed: t.x"},
      {"not null", "INSERT INTO t VALUES (?)", {nullptr}, "NOT NULL constraint failed: t.x"},
      {"no statement", "  ", {}, "no statement in \"  \""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const common::Status status = db->Exec(c.sql, c.values);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message, c.message);
  }
  // A step that fails says so, with the message, where a row or the end
  // would have been.
  auto insert = db->Prepare("INSERT INTO t VALUES (1)");
  // Preparing succeeds although the row would be a duplicate, because constraints are checked when
  // the statement runs.
  ASSERT_TRUE(insert.has_value());
  const common::Result<StepResult> step = insert->Step();
  ASSERT_FALSE(step.has_value());
  EXPECT_EQ(step.error().message, "UNIQUE constraint failed: t.x");
}

// The order matters: the file has to be missing for the first two opens, and must then be created
// by the writer before the reader and the read-write connection can open it.
TEST_F(SqliteTest, OpeningFollowsTheAccess) {
  // Neither a reader nor a read-write connection creates a missing file.
  for (Access access : {Access::kReadOnly, Access::kReadWrite}) {
    auto missing = Connection::Open(path_, access);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "unable to open database file");
  }
  // A failed open must not leave an empty file behind either.
  EXPECT_FALSE(std::filesystem::exists(path_));

  // The writer creates it, in WAL with synchronous FULL (every commit synced).
  auto writer = open(Access::kWriter);
  ASSERT_TRUE(writer);
  const auto pragma = [&writer](const char* sql) {
    auto query = writer->Prepare(sql);
    EXPECT_TRUE(query.has_value());
    return query && query->Step() == StepResult::kRow ? query->Text(0) : "?";
  };
  EXPECT_EQ(pragma("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(pragma("PRAGMA synchronous"), "2");  // FULL
  ASSERT_TRUE(writer->Exec("CREATE TABLE t (x)").has_value());

  auto reader = open(Access::kReadOnly);
  ASSERT_TRUE(reader);
  // Opening and reading are allowed, so the refusal shows only when a write is tried.
  const common::Status write = reader->Exec("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().message, "attempt to write a readonly database");

  auto readWrite = open(Access::kReadWrite);
  ASSERT_TRUE(readWrite);
  EXPECT_TRUE(readWrite->Exec("INSERT INTO t VALUES (1)").has_value());
}

// A writer that finds another connection's write lock waits for it within
// the busy timeout instead of failing at once.
TEST_F(SqliteTest, WaitsForAnotherConnectionsLock) {
  // The writer is opened first because kReadWrite does not create the file.
  auto first = open(Access::kWriter);
  auto second = open(Access::kReadWrite);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->Exec("CREATE TABLE t (x)").has_value());
  // BEGIN and COMMIT are sent by hand so that the lock stays held while this thread goes on to the
  // second connection's insert.
  ASSERT_TRUE(first->Exec("BEGIN IMMEDIATE").has_value());
  ASSERT_TRUE(first->Exec("INSERT INTO t VALUES (1)").has_value());
  // Commits after 200 ms, far below the 5000 ms of kBusyTimeout, while the main thread waits
  // inside second->Exec. Using first from this thread is allowed, as connections are serialized.
  std::thread release([&first] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(first->Exec("COMMIT").has_value());
  });
  const common::Status status = second->Exec("INSERT INTO t VALUES (2)");
  // Joined before anything is checked: a fatal assertion that returned earlier would destroy a
  // thread still joinable, which ends the program.
  release.join();
  EXPECT_TRUE(status.has_value()) << status.error().message;
  auto count = first->Prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(count.has_value());
  ASSERT_EQ(count->Step(), StepResult::kRow);
  // One row from each connection: the wait lost neither write.
  EXPECT_EQ(count->Int64(0), 2);
}

// Every part inserts the same value 1 into a UNIQUE column, so a row left over from a failed part
// would also make the later insert fail.
TEST_F(SqliteTest, TransactionIsAllOrNothing) {
  auto db = open(Access::kWriter);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("CREATE TABLE t (x INTEGER UNIQUE)").has_value());
  // Gives -1 when the query itself fails, which no real count can equal.
  auto count = [&db] {
    auto q = db->Prepare("SELECT count(*) FROM t");
    return q && q->Step() == StepResult::kRow ? q->Int64(0) : -1;
  };

  // A failing statement in the middle undoes the ones before it.
  const common::Status failed = db->Transaction([&]() -> common::Status {
    if (auto r = db->Exec("INSERT INTO t VALUES (1)"); !r) {
      return r;
    }
    // The duplicate undoes only its own statement and leaves the transaction open, so it takes the
    // ROLLBACK in Transaction to remove the first row.
    return db->Exec("INSERT INTO t VALUES (1)");
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "UNIQUE constraint failed: t.x");
  EXPECT_EQ(count(), 0);

  // Work that fails without SQLite is rolled back as well.
  const common::Status refused = db->Transaction([&]() -> common::Status {
    if (auto r = db->Exec("INSERT INTO t VALUES (1)"); !r) {
      return r;
    }
    return common::Fail("refused");
  });
  ASSERT_FALSE(refused.has_value());
  // The error of the work comes back unchanged; the rollback that follows does not replace it.
  EXPECT_EQ(refused.error().message, "refused");
  EXPECT_EQ(count(), 0);

  // The successful path: the work returns no error, so COMMIT runs and the row stays.
  EXPECT_TRUE(db->Transaction([&] { return db->Exec("INSERT INTO t VALUES (1)"); }).has_value());
  EXPECT_EQ(count(), 1);

  // Inside a transaction BEGIN fails, and the work does not run.
  ASSERT_TRUE(db->Exec("BEGIN").has_value());
  bool ran = false;
  const common::Status nested = db->Transaction([&ran]() -> common::Status {
    ran = true;
    return {};
  });
  EXPECT_FALSE(nested.has_value());
  EXPECT_FALSE(ran);
  // This succeeds only if the outer transaction is still open, so it also shows that the failed
  // nested call did not roll it back.
  EXPECT_TRUE(db->Exec("ROLLBACK").has_value());
}

// id is an INTEGER PRIMARY KEY and so is the rowid itself: SQLite hands out 1 and 2, and an id
// given in the statement, 10, is returned as it is.
TEST_F(SqliteTest, InsertGivesTheRowIdAndUpdateTheChangedRows) {
  auto db = open(Access::kWriter);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, x)").has_value());
  EXPECT_EQ(db->Insert("INSERT INTO t (x) VALUES (?)", {"a"}), 1);
  EXPECT_EQ(db->Insert("INSERT INTO t (x) VALUES (?)", {"b"}), 2);
  EXPECT_EQ(db->Insert("INSERT INTO t (id, x) VALUES (10, ?)", {"c"}), 10);
  // Ids 1 and 2 are below 10 and the row with id 10 is not, hence 2 changed rows.
  EXPECT_EQ(db->Update("UPDATE t SET x = 'z' WHERE id < ?", {10}), 2);
  // No match is a success with the count 0, not an error.
  EXPECT_EQ(db->Update("DELETE FROM t WHERE x = ?", {"none"}), 0);
  // The failure has to come back as such, not as the id left from the earlier insert.
  EXPECT_FALSE(db->Insert("INSERT INTO missing VALUES (1)").has_value());
}

TEST_F(SqliteTest, ScriptRunsItsStatementsInOrderAndStopsAtTheFirstFailure) {
  auto db = open(Access::kWriter);
  ASSERT_TRUE(db);
  // Covers a comment between two statements and one after the last, where no statement is left to
  // compile.
  ASSERT_TRUE(db->ExecScript("CREATE TABLE t (x);\n-- a comment\nINSERT INTO t VALUES (1);"
                             "INSERT INTO t VALUES (2);  -- trailing")
                  .has_value());
  // The 3 is kept, since the script runs without a transaction; the 4 fails on the missing table,
  // and the 5 is never reached. That leaves 1, 2 and 3 in the table.
  const common::Status failed = db->ExecScript(
      "INSERT INTO t VALUES (3); INSERT INTO missing VALUES (4); "
      "INSERT INTO t VALUES (5);");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "no such table: missing");
  auto rows = db->Prepare("SELECT x FROM t ORDER BY x");
  ASSERT_TRUE(rows.has_value());
  const auto values = rows->ReadAll([](const Statement& s) { return s.Int64(0); });
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(*values, (std::vector<int64_t>{1, 2, 3}));
}

TEST_F(SqliteTest, ReadFirstAndReadAll) {
  auto db = open(Access::kWriter);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->ExecScript("CREATE TABLE t (x); INSERT INTO t VALUES ('a'), ('b');").has_value());
  const auto text = [](const Statement& s) { return s.Text(0); };
  // The where text is pasted in as the whole condition: 1 keeps every row and 0 keeps none.
  struct Case {
    const char* name;
    const char* where;
    std::vector<std::string> all;
  } cases[] = {{"two rows", "1", {"a", "b"}}, {"one row", "x = 'b'", {"b"}}, {"none", "0", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sql = std::string("SELECT x FROM t WHERE ") + c.where + " ORDER BY x";
    auto all = db->Prepare(sql);
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->ReadAll(text), c.all);
    // Prepared anew because ReadAll has stepped the other statement to its end.
    auto first = db->Prepare(sql);
    ASSERT_TRUE(first.has_value());
    const common::Result<std::optional<std::string>> row = first->ReadFirst(text);
    ASSERT_TRUE(row.has_value());
    // With two rows this is "a", the first in order; with none, ReadFirst succeeds with nullopt
    // instead of failing.
    EXPECT_EQ(*row, c.all.empty() ? std::nullopt : std::optional<std::string>(c.all[0]));
  }
  // A failing step is the result, not a shorter list.
  auto broken = db->Prepare(
      "SELECT CASE WHEN x = 'b' THEN abs(-9223372036854775807 - 1) ELSE x END FROM t ORDER BY x");
  // The expression in abs is the smallest 64-bit integer, whose absolute value does not fit in 64
  // bits, so evaluating the row 'b' fails. ReadAll must then return that error and no partial list
  // with 'a'.
  ASSERT_TRUE(broken.has_value());
  const auto rows = broken->ReadAll(text);
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().message, "integer overflow");
}

// The position in the rows belongs to the SQLite handle, which a move hands over whole, so the new
// owner goes on with the second row.
TEST_F(SqliteTest, MovedStatementKeepsItsPlace) {
  auto db = open(Access::kWriter);
  ASSERT_TRUE(db);
  auto query = db->Prepare("SELECT 1 UNION ALL SELECT 2");
  ASSERT_TRUE(query.has_value());
  ASSERT_EQ(query->Step(), StepResult::kRow);
  Statement moved = std::move(*query);
  ASSERT_EQ(moved.Step(), StepResult::kRow);
  EXPECT_EQ(moved.Int64(0), 2);
  auto other = db->Prepare("SELECT 3");
  ASSERT_TRUE(other.has_value());
  // Assigns over a statement that is still in the middle of its rows: the old handle is finalized
  // first, then the one for SELECT 3 is taken over.
  moved = std::move(*other);
  ASSERT_EQ(moved.Step(), StepResult::kRow);
  EXPECT_EQ(moved.Int64(0), 3);
}

}  // namespace
}  // namespace sqlite
