#include "e2e/service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>

namespace e2e {

std::string CounterBin() { return KORVEL_BIN_DIR "/counter"; }
std::string ConveyorBin() { return KORVEL_BIN_DIR "/conveyor"; }
std::string ModelPath() { return KORVEL_SOURCE_DIR "/tests/data/colour_markers.json"; }
std::string ServersDir() { return KORVEL_SOURCE_DIR "/tests/servers"; }

nlohmann::json Generate(const std::string& out, const std::vector<std::string>& args) {
  std::string command;
  for (const std::string& word : common::testing::EmulatorCommand()) {
    command += "'" + word + "' ";
  }
  command += ConveyorBin() + " --out '" + out + "'";
  for (const std::string& a : args) {
    command += " '" + a + "'";
  }
  int status = 0;
  const std::string truth = Shell(command + " 2>/dev/null", &status);
  if (status != 0) {
    ADD_FAILURE() << "generator failed: " << command;
    return {};
  }
  return nlohmann::json::parse(truth, nullptr, false);
}

std::map<std::string, std::string> BaseEnv(const std::string& dir, const std::string& source) {
  return {
      {"SOURCE", source},
      {"MODEL_PATH", ModelPath()},
      {"OUTPUT_DIR", dir},
      {"MIN_OBJECT_PER_BATCH", "1"},
      {"MIN_DURATION_PER_BATCH", "0"},
      {"IGNORE_BATCH_LABEL_TIMEOUT_SECONDS", "0"},
      {"LIVE_STREAM_FRAME_PATH", dir + "/live/live_frame.jpg"},
      {"RECONNECT_DELAY_SEC", "1"},
      // Recording must not depend on the free space of the machine's /tmp;
      // the retention tests set their own floor.
      {"RECORD_MIN_FREE_MB", "0"},
      {"TZ", "Asia/Jakarta"},
  };
}

std::vector<std::vector<std::string>> Query(const std::string& dbPath, const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::vector<std::string>> rows;
  if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    rows.push_back({std::string("ERROR: ") + sqlite3_errmsg(db)});
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    rows.push_back({std::string("ERROR: ") + sqlite3_errmsg(db)});
    sqlite3_close(db);
    return rows;
  }
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      const unsigned char* text = sqlite3_column_text(stmt, i);
      row.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

int CountLines(const std::string& text, const std::string& needle) {
  std::istringstream in(text);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    n += line.find(needle) != std::string::npos;
  }
  return n;
}

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

}  // namespace e2e
