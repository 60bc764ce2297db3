// The libpq layer against a real PostgreSQL 15 server started by the test.
#include "plant/postgres/postgres.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/postgres_server.h"
#include "support/testing.h"

namespace postgres {
namespace {

// Shares one server among all tests of the suite, so tables and server state left by one test are
// visible to the next. Each test opens its own connection.
class PostgresTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new support::PostgresServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  std::unique_ptr<Connection> open() {
    auto conn = Connection::Open(server_->Url());
    EXPECT_TRUE(conn.has_value()) << conn.error().message;
    // EXPECT_TRUE only records a failure and goes on, so callers get null here and must check it
    // before use.
    return conn ? std::move(*conn) : nullptr;
  }
  static support::PostgresServer* server_;
};
support::PostgresServer* PostgresTest::server_ = nullptr;

TEST_F(PostgresTest, BoundParametersComeBackAsTheyWereSent) {
  auto conn = open();
  ASSERT_TRUE(conn);
  struct Case {
    const char* name;
    Param param;
    std::optional<std::string> expected;
  };
  // Each value makes a round trip as text. The quoted SQL must come back as plain data, and 0.821
  // in its shortest form rather than padded with zeros.
  const Case cases[] = {
      {"plain text", "line 3", "line 3"},
      {"quotes and SQL", "x'); DROP TABLE t; --", "x'); DROP TABLE t; --"},
      {"slash and unicode", "CC/1 \xc3\xa4", "CC/1 \xc3\xa4"},
      {"integer", int64_t{-42}, "-42"},
      {"double", 0.821, "0.821"},
      {"true", true, "true"},
      {"null", std::nullopt, std::nullopt},
      {"empty optional", std::optional<std::string>(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cast gives the server a type for $1, which nothing else in this statement would.
    auto rows = conn->Exec("SELECT $1::text", {c.param});
    ASSERT_TRUE(rows) << rows.error().message;
    ASSERT_EQ(rows->rows.size(), 1u);
    EXPECT_EQ(rows->rows[0][0], c.expected);
  }
}

TEST_F(PostgresTest, ErrorsCarryTheServersMessageAndState) {
  auto conn = open();
  ASSERT_TRUE(conn);
  auto bad = conn->Exec("SELECT * FROM no_such_table");
  ASSERT_FALSE(bad);
  // Only the first line of the server's message is kept; what libpq adds below it, such as the
  // position in the statement, is cut off.
  EXPECT_EQ(bad.error().message, "ERROR:  relation \"no_such_table\" does not exist");
  EXPECT_EQ(conn->LastSqlState(), "42P01");
  // A statement that succeeds must clear the state left by the failed one.
  auto good = conn->Exec("SELECT 1");
  ASSERT_TRUE(good);
  EXPECT_EQ(conn->LastSqlState(), "");
}

TEST_F(PostgresTest, OpenFailsWithLibpqsReason) {
  // Nothing is expected to listen on port 1, so the attempt is refused; the timeout bounds the
  // wait if no answer comes at all.
  auto conn = Connection::Open("postgresql://postgres@127.0.0.1:1/postgres?connect_timeout=2");
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().message.find("Connection refused"), std::string::npos)
      << conn.error().message;
}

TEST_F(PostgresTest, TransactionsCommitOrRollBack) {
  auto conn = open();
  ASSERT_TRUE(conn);
  // Two statements in one call need ExecScript, since Exec takes a single one. The drop clears a
  // table left on the shared server.
  ASSERT_TRUE(conn->ExecScript("DROP TABLE IF EXISTS t; CREATE TABLE t (k TEXT PRIMARY KEY)"));
  {
    auto tx = Transaction::Begin(*conn);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn->Exec("INSERT INTO t VALUES ($1)", {"kept"}));
    // The inner scope ends each transaction before the next BEGIN on the same connection.
    ASSERT_TRUE(tx->Commit());
  }
  {
    auto tx = Transaction::Begin(*conn);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn->Exec("INSERT INTO t VALUES ($1)", {"dropped"}));
  }  // no commit: rolled back
  {
    auto tx = Transaction::Begin(*conn);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn->Exec("INSERT INTO t VALUES ($1)", {"aborted"}));
    // "kept" was committed by the first block, so the primary key refuses it and the server aborts
    // the whole transaction, including the "aborted" row.
    ASSERT_FALSE(conn->Exec("INSERT INTO t VALUES ($1)", {"kept"}));  // duplicate key
    EXPECT_EQ(conn->LastSqlState(), "23505");
    // The server answers this COMMIT with the tag ROLLBACK and no error, so Commit() has to look
    // at the tag to fail.
    auto committed = tx->Commit();
    EXPECT_FALSE(committed) << "COMMIT of an aborted transaction must fail";
  }
  auto rows = conn->Exec("SELECT k FROM t ORDER BY k");
  ASSERT_TRUE(rows);
  // One row proves both paths: neither "dropped" nor "aborted" was written.
  ASSERT_EQ(rows->rows.size(), 1u);
  EXPECT_EQ(rows->rows[0][0], "kept");
  auto inserted = conn->Exec("INSERT INTO t VALUES ($1), ($2)", {"a", "b"});
  ASSERT_TRUE(inserted);
  // The count comes from the command tag, here "INSERT 0 2".
  EXPECT_EQ(inserted->affected, 2);
}

TEST_F(PostgresTest, AServerThatGoesAwayBreaksTheConnection) {
  auto conn = open();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Healthy());
  ASSERT_TRUE(server_->Stop());
  // The statement must come before the second Healthy() check, because libpq notices the lost
  // server only when it uses the connection.
  auto rows = conn->Exec("SELECT 1");
  EXPECT_FALSE(rows);
  EXPECT_FALSE(conn->Healthy());
  // Restarted for the tests that share this server. The old connection stays broken, so a new one
  // is opened.
  ASSERT_TRUE(server_->Start());
  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Exec("SELECT 1"));
}

}  // namespace
}  // namespace postgres

namespace postgres {
namespace {

TEST_F(PostgresTest, ConnectionStringsInEveryFormLibpqTakes) {
  const std::string port = std::to_string(server_->port());
  // The same server is reached by its URL, by keyword and value pairs, and by the URL with an
  // option added.
  for (const std::string& url :
       {server_->Url(), "host=127.0.0.1 port=" + port + " user=postgres dbname=postgres",
        server_->Url() + "?connect_timeout=3"}) {
    SCOPED_TRACE(url);
    auto conn = Connection::Open(url);
    ASSERT_TRUE(conn) << conn.error().message;
    auto rows = (*conn)->Exec("SELECT current_user");
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->rows[0][0], "postgres");
  }
  {
    // An empty string: libpq's defaults, from the PG* environment.
    support::ScopedEnv env;
    // With no connection string, host, port, user and database must all come from these variables.
    env.Set("PGHOST", "127.0.0.1");
    env.Set("PGPORT", port);
    env.Set("PGUSER", "postgres");
    env.Set("PGDATABASE", "postgres");
    auto conn = Connection::Open("");
    ASSERT_TRUE(conn) << conn.error().message;
    EXPECT_TRUE((*conn)->Exec("SELECT 1"));
  }
  // libpq rejects an unknown option while reading the string, and its message names the option.
  auto bad = Connection::Open("host=127.0.0.1 port=" + port + " nonsense=1");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("nonsense"), std::string::npos) << bad.error().message;
}

}  // namespace
}  // namespace postgres
