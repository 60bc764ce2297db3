// Three real counters on generated videos of three lines, a real broker,
// a real PostgreSQL and the plant's collector: the plant's database ends up
// with exactly the union of the three boards' batches and their day totals,
// also when a board is killed right after a batch has ended and started
// again (it sends the batch again from its outbox), and a line whose board
// dies is marked offline by its last will.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/service.h"
#include "support/broker.h"
#include "support/postgres_server.h"

namespace e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using support::Broker;
using support::PostgresServer;
using support::TempDir;
using Rows = std::vector<std::vector<std::string>>;

// A short conveyor of two chickens per batch at 30 fps; lines differ in
// their number of batches and seed.
std::vector<std::string> conveyor(int batches, int seed) {
  return {"--scenario", "basic", "--size",      "640x360",
          "--fps",      "30",    "--speed",     "6",
          "--chickens", "2",     "--batches",   std::to_string(batches),
          "--lead",     "0.5",   "--batch-gap", "0.5",
          "--tail",     "0.5",   "--seed",      std::to_string(seed)};
}

struct Line {
  std::string camera, dir, video;
  int port = 0;
};

Rows splitRows(const std::string& text) {
  Rows rows;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::vector<std::string> row;
    const std::string line = text.substr(start, end - start);
    size_t from = 0;
    while (true) {
      const size_t bar = line.find('|', from);
      row.push_back(line.substr(from, bar - from));
      if (bar == std::string::npos) break;
      from = bar + 1;
    }
    if (!line.empty()) rows.push_back(row);
    start = end + 1;
  }
  return rows;
}

class PlantBoardsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() / "broker");
    broker_ = std::make_unique<Broker>((dir_.path() / "broker").string());
    broker_->Start();
    ASSERT_TRUE(pg_.Running());
  }

  std::unique_ptr<Process> startCollector() {
    return std::make_unique<Process>(
        std::vector<std::string>{std::string(KORVEL_BIN_DIR) + "/korvel-plant"},
        std::map<std::string, std::string>{
            {"PLANT_DB_URL", pg_.Url()},
            {"PLANT_MQTT_URL", broker_->URL()},
            {"PLANT_HTTP_LISTEN", "127.0.0.1:" + std::to_string(FreePort())}},
        dir_.path().string());
  }

  Line makeLine(const std::string& camera, int batches, int seed) {
    Line line{camera, (dir_.path() / camera).string(), "", FreePort()};
    line.video = line.dir + "/conveyor.mp4";
    Shell("mkdir -p '" + line.dir + "'");
    Generate(line.video, conveyor(batches, seed));
    return line;
  }

  std::map<std::string, std::string> boardEnv(const Line& line) {
    auto env = BaseEnv(line.dir, line.video);
    env["CAMERA_NAME"] = line.camera;
    env["MQTT_URL"] = broker_->URL();
    env["HTTP_LISTEN"] = "127.0.0.1:" + std::to_string(line.port);
    env["HTTP_PUBLIC_URL"] = "http://127.0.0.1:" + std::to_string(line.port);
    return env;
  }

  std::unique_ptr<Process> startBoard(const Line& line, bool stayAfterEnd) {
    auto env = boardEnv(line);
    if (stayAfterEnd) env["HTTP_STAY_AFTER_END"] = "true";
    return std::make_unique<Process>(std::vector<std::string>{CounterBin()}, env, line.dir);
  }

  // The boards' stored batches, as the plant's database must hold them
  // (times as instants in UTC: the boards keep their local offset).
  Rows boardBatches(const std::vector<Line>& lines) {
    Rows all;
    for (const Line& line : lines) {
      for (auto& row : Query(line.dir + "/korvel_counter.db",
                             "SELECT camera_name, counting_date, batch_number, count, "
                             "strftime('%Y-%m-%dT%H:%M:%SZ', start_time), "
                             "strftime('%Y-%m-%dT%H:%M:%SZ', end_time) FROM batches")) {
        all.push_back(std::move(row));
      }
    }
    std::sort(all.begin(), all.end());
    return all;
  }
  Rows plantBatches() {
    return splitRows(
        pg_.Psql("SELECT camera, counting_date, batch_number, count, "
                 "to_char(start_time AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), "
                 "to_char(end_time AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') "
                 "FROM batches WHERE stored ORDER BY 1, 2, 3, 4, 5, 6"));
  }
  Rows boardDays(const std::vector<Line>& lines) {
    Rows all;
    for (const Line& line : lines) {
      for (auto& row : Query(line.dir + "/korvel_counter.db",
                             "SELECT camera_name, counting_date, total_count, total_batches "
                             "FROM daily_summaries")) {
        all.push_back(std::move(row));
      }
    }
    std::sort(all.begin(), all.end());
    return all;
  }
  Rows plantDays() {
    return splitRows(pg_.Psql(
        "SELECT camera, counting_date, chickens, batches FROM line_days ORDER BY 1, 2, 3, 4"));
  }

  // Waits until the plant's batches equal the boards'; true when they do.
  bool waitForPlant(const std::vector<Line>& lines, seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (plantBatches() == boardBatches(lines)) return true;
      std::this_thread::sleep_for(milliseconds(200));
    }
    return false;
  }

  TempDir dir_;
  PostgresServer pg_;
  std::unique_ptr<Broker> broker_;
};

// 0 while the board's database cannot be read yet.
long long storedBatches(const Line& line) {
  const common::Result<Rows> rows =
      TryQuery(line.dir + "/korvel_counter.db", "SELECT count(*) FROM batches");
  return rows && rows->size() == 1 ? std::stoll((*rows)[0][0]) : 0;
}

TEST_F(PlantBoardsTest, PlantHoldsEveryBoardsBatchesOnceThroughAKilledBoard) {
  const std::vector<Line> lines = {makeLine("line-1", 2, 11), makeLine("line-2", 3, 22),
                                   makeLine("line-3", 3, 33)};
  auto collector = startCollector();
  auto board1 = startBoard(lines[0], false);
  auto board2 = startBoard(lines[1], false);

  // Line 3's board dies right after its first batch is stored, before its
  // publisher may have sent it, and starts again on its camera: the batch
  // goes out from the outbox (perhaps a second time).
  auto board3 = startBoard(lines[2], false);
  const auto deadline = std::chrono::steady_clock::now() + seconds(60);
  while (storedBatches(lines[2]) < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_GE(storedBatches(lines[2]), 1) << board3->Stdout();
  board3->Signal(SIGKILL);
  board3->Wait(seconds(10));
  board3 = startBoard(lines[2], false);

  for (auto* board : {board1.get(), board2.get(), board3.get()}) {
    ASSERT_EQ(board->Wait(seconds(120)), 0) << board->Stdout() << board->Stderr();
  }
  ASSERT_GE(boardBatches(lines).size(), 8u);
  EXPECT_TRUE(waitForPlant(lines, seconds(30))) << "collector:\n"
                                                << collector->Stdout() << collector->Stderr();
  EXPECT_EQ(plantBatches(), boardBatches(lines));
  EXPECT_EQ(plantDays(), boardDays(lines));
  // Each line is known with the address its board publishes.
  EXPECT_EQ(pg_.Psql("SELECT camera || ' ' || coalesce(web_url, '-') FROM lines ORDER BY 1"),
            "line-1 http://127.0.0.1:" + std::to_string(lines[0].port) + "\n" +
                "line-2 http://127.0.0.1:" + std::to_string(lines[1].port) + "\n" +
                "line-3 http://127.0.0.1:" + std::to_string(lines[2].port));
}

TEST_F(PlantBoardsTest, LineOfAKilledBoardTurnsOffline) {
  const Line line = makeLine("line-9", 1, 9);
  auto collector = startCollector();
  auto board = startBoard(line, true);
  ASSERT_TRUE(board->WaitForStdout("Source ended", seconds(60))) << board->Stdout();
  const auto onlineState = [&] {
    return pg_.Psql("SELECT online FROM lines WHERE camera = 'line-9'");
  };
  auto deadline = std::chrono::steady_clock::now() + seconds(20);
  while (onlineState() != "t" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(200));
  }
  ASSERT_EQ(onlineState(), "t") << collector->Stdout();

  board->Signal(SIGKILL);
  board->Wait(seconds(10));
  // The broker sends the board's last will once it sees the connection gone.
  deadline = std::chrono::steady_clock::now() + seconds(20);
  while (onlineState() != "f" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(200));
  }
  EXPECT_EQ(onlineState(), "f") << collector->Stdout();
}

}  // namespace
}  // namespace e2e
