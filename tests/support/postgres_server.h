// A throw-away PostgreSQL 15 server for the tests: a cluster made by initdb
// in a temporary directory (as the unprivileged user postgres when the test
// runs as root: initdb refuses root), started with pg_ctl on a free port of
// 127.0.0.1 with trust authentication, and plain SQL through psql.
//
// Stop() and Start() stop and start the same cluster on the same port, for
// tests of a database that goes away and comes back. The destructor stops
// the server (immediate mode) and removes the directory.
//
// The object belongs to the test's main thread; failures are GoogleTest
// failures (ADD_FAILURE) with the server's log attached.
#pragma once

#include <string>

#include "support/testing.h"

namespace support {

class PostgresServer {
 public:
  // Makes the cluster and starts it (a failed assertion when either fails).
  PostgresServer();
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // Stops the server at once (pg_ctl -m immediate: like a crash, the
  // clients' connections break), and starts it again on the same port.
  // Each returns false (after ADD_FAILURE) when pg_ctl fails.
  bool Stop();
  bool Start();
  bool Running() const { return running_; }

  int port() const { return port_; }
  // The libpq URL of the database "postgres" as user postgres.
  std::string Url() const;
  // The URL of another database of the cluster (CreateDatabase makes one).
  std::string Url(const std::string& database) const;
  // Makes an empty database; false (after ADD_FAILURE) when it fails.
  bool CreateDatabase(const std::string& name);

  // Runs SQL through psql (-At: unaligned rows, '|' between columns, one
  // row a line, no trailing line end) on the database "postgres" or the
  // given one; a failure is an ADD_FAILURE with psql's message, and gives
  // what psql printed.
  std::string Psql(const std::string& sql) const { return Psql(sql, "postgres"); }
  std::string Psql(const std::string& sql, const std::string& database) const;

 private:
  std::string pgCtl(const std::string& action) const;

  TempDir dir_;
  std::string dataDir_, logFile_;
  int port_ = 0;
  bool running_ = false;
};

}  // namespace support
