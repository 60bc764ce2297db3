/*
 * Drives a private PostgreSQL cluster through its command-line programs. The constructor prepares
 * the directory, runs initdb, picks the port once and calls Start; Stop and Start then reuse that
 * port and data directory. pgCtl returns an empty string on success and the failure text
 * otherwise, and running_ changes only after it succeeds.
 */
#include "support/postgres_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/free_port.h"
#include "support/process.h"

namespace support {

namespace {

constexpr const char* kBinDir = "/usr/lib/postgresql/15/bin/";

// Single quotes around a shell word.
std::string Quote(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// The server's programs refuse root: run them as postgres then.
std::string AsServerUser(const std::string& command) {
  if (geteuid() == 0) {
    return "runuser -u postgres -- " + command;
  }
  return command;
}

}  // namespace

PostgresServer::PostgresServer() {
  namespace fs = std::filesystem;
  dataDir_ = dir_.File("pg");
  logFile_ = dir_.File("pg.log");
  // The server user must create the data directory and the log inside dir_, so it becomes the
  // owner; the mode lets others enter and read.
  if (geteuid() == 0) {
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
    Shell("chown postgres " + Quote(dir_.path().string()));
  }
  int status = 0;
  std::string out = Shell(AsServerUser(std::string(kBinDir) + "initdb -D " + Quote(dataDir_) +
                                       " -A trust -U postgres --no-sync 2>&1"),
                          &status);
  if (status != 0) {
    ADD_FAILURE() << "initdb failed: " << out;
    return;
  }
  port_ = FreePort();
  Start();
}

PostgresServer::~PostgresServer() {
  // The body runs before dir_ is destroyed, so the server stops while its files still exist.
  if (running_) {
    pgCtl("-m immediate stop");
  }
}

std::string PostgresServer::pgCtl(const std::string& action) const {
  int status = 0;
  // -w makes pg_ctl wait until the start or stop is complete, so clients can connect once Start
  // returns true.
  std::string out = Shell(AsServerUser(std::string(kBinDir) + "pg_ctl -D " + Quote(dataDir_) +
                                       " -w -l " + Quote(logFile_) + " " + action + " 2>&1"),
                          &status);
  if (status != 0) {
    return "pg_ctl " + action + " failed: " + out + "\nserver log:\n" + ReadFile(logFile_);
  }
  return "";
}

bool PostgresServer::Start() {
  // -k puts the Unix socket into the temporary directory, away from the system's default place.
  // fsync=off is enough here: an immediate stop ends processes, not the operating system, which
  // still holds the written pages.
  std::string options = "-p " + std::to_string(port_) + " -k " + dir_.path().string() +
                        " -c listen_addresses=127.0.0.1 -c fsync=off";
  std::string failure = pgCtl("-o " + Quote(options) + " start");
  if (!failure.empty()) {
    ADD_FAILURE() << failure;
    return false;
  }
  running_ = true;
  return true;
}

bool PostgresServer::Stop() {
  std::string failure = pgCtl("-m immediate stop");
  if (!failure.empty()) {
    ADD_FAILURE() << failure;
    return false;
  }
  running_ = false;
  return true;
}

std::string PostgresServer::Url() const { return Url("postgres"); }

std::string PostgresServer::Url(const std::string& database) const {
  return "postgresql://postgres@127.0.0.1:" + std::to_string(port_) + "/" + database;
}

bool PostgresServer::CreateDatabase(const std::string& name) {
  int status = 0;
  std::string out =
      Shell("psql -X -q -h 127.0.0.1 -p " + std::to_string(port_) + " -U postgres -d postgres -c " +
                Quote("CREATE DATABASE \"" + name + "\"") + " 2>&1",
            &status);
  if (status != 0) {
    ADD_FAILURE() << "create database " << name << ": " << out;
    return false;
  }
  return true;
}

std::string PostgresServer::Psql(const std::string& sql, const std::string& database) const {
  int status = 0;
  std::string out =
      Shell("psql -X -q -At -v ON_ERROR_STOP=1 -h 127.0.0.1 -p " + std::to_string(port_) +
                " -U postgres -d " + Quote(database) + " -c " + Quote(sql) + " 2>&1",
            &status);
  if (status != 0) {
    ADD_FAILURE() << "psql failed on \"" << sql << "\": " << out;
  }
  // Removes all line ends at the end, so empty last rows vanish too: "a\n\n" gives "a".
  while (!out.empty() && out.back() == '\n') {
    out.pop_back();
  }
  return out;
}

}  // namespace support
