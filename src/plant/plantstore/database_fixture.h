// The fixture of the plant store's tests that start from nothing: one
// throw-away PostgreSQL 15 server per test suite, and a fresh empty database
// per test, named after the suite's prefix and the test. Test code only: the
// product never includes this header.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <utility>

#include "plant/postgres/postgres.h"
#include "support/postgres_server.h"

namespace plantstore::fixture {

class FreshDatabaseTest : public ::testing::Test {
 protected:
  // The databases are named `prefix` and the test's name, in lower case.
  explicit FreshDatabaseTest(std::string prefix) : prefix_(std::move(prefix)) {}

  static void SetUpTestSuite() { server_ = new support::PostgresServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    database_ = prefix_ + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : database_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ASSERT_TRUE(server_->CreateDatabase(database_));
  }

  // A new connection to the test's database; null (after a failed
  // expectation with libpq's reason) when it cannot connect.
  std::unique_ptr<postgres::Connection> open() {
    auto conn = postgres::Connection::Open(server_->Url(database_));
    EXPECT_TRUE(conn.has_value()) << conn.error().message;
    return conn ? std::move(*conn) : nullptr;
  }
  // Plain SQL on the test's database (support::PostgresServer::Psql).
  std::string psql(const std::string& sql) { return server_->Psql(sql, database_); }

  inline static support::PostgresServer* server_ = nullptr;
  std::string database_;

 private:
  const std::string prefix_;
};

}  // namespace plantstore::fixture
