// korvel-plant's collector under load: LINES simulated boards (default 200)
// publish EVENTS closed batches each (default 600) with QoS 1 through a real
// mosquitto to the built korvel-plant, which stores them in a real
// PostgreSQL 15 that syncs every commit. Two runs:
//   burst   every board publishes its day as fast as the broker takes it;
//           reported: events stored per second, from the first publish to
//           the last row committed;
//   steady  the boards together publish RATE events a second (default 200)
//           for SECONDS seconds (default 20); reported: latency from publish
//           to committed row, median and p99.
// And korvel-plant's peak resident memory (VmHWM). Run with
//   build/bin/collector_bench [LINES EVENTS RATE SECONDS]
// on a quiet machine; BENCH_DIR is not used (the server lives in /tmp).
#include <mosquitto.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shared/common/strfmt.h"
#include "support/free_port.h"
#include "support/postgres_server.h"
#include "support/process.h"
#include "support/testing.h"

namespace {

using Clock = std::chrono::system_clock;
using std::chrono::milliseconds;

int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
      .count();
}

std::string payload(int line, int number, const std::string& run) {
  std::string camera = common::Sprintf("L%03d", line);
  std::string databaseID = common::Sprintf("%032x", line);
  std::string eventID = common::Sprintf("%s/%s/ayam/2026-12-20/%s%d", databaseID.c_str(),
                                        camera.c_str(), run.c_str(), number);
  return common::Sprintf(
      "{\"event_id\":\"%s\",\"database_id\":\"%s\",\"camera_name\":\"%s\",\"object_label\":"
      "\"ayam\",\"counting_date\":\"2026-12-20\",\"batch_number\":%d,\"count\":%d,\"start_time\":"
      "\"2026-12-20T08:00:00+07:00\",\"end_time\":\"2026-12-20T08:01:00+07:00\","
      "\"duration_seconds\":60.0,\"outage_seconds\":0.0,\"closed_by\":\"timeout\",\"stored\":true,"
      "\"bench_published_us\":%lld}",
      eventID.c_str(), databaseID.c_str(), camera.c_str(), number, 100 + number % 50,
      static_cast<long long>(nowMicros()));
}

// One libmosquitto client per board, publishing with QoS 1.
class Board {
 public:
  Board(int line, int port) : line_(line) {
    client_ = mosquitto_new(common::Sprintf("bench-board-%d", line).c_str(), true, nullptr);
    mosquitto_max_inflight_messages_set(client_, 0);
    mosquitto_connect(client_, "127.0.0.1", port, 30);
    mosquitto_loop_start(client_);
    topic_ = common::Sprintf("korvel/l%03d/batch/closed", line);
  }
  ~Board() {
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, true);
    mosquitto_destroy(client_);
  }
  void Publish(int number, const std::string& run) {
    std::string p = payload(line_, number, run);
    mosquitto_publish(client_, nullptr, topic_.c_str(), static_cast<int>(p.size()), p.data(), 1,
                      false);
  }

 private:
  int line_;
  mosquitto* client_;
  std::string topic_;
};

int64_t stored(const support::PostgresServer& pg) {
  return std::stoll("0" + pg.Psql("SELECT count(*) FROM batches"));
}

bool waitStored(const support::PostgresServer& pg, int64_t n, std::chrono::seconds timeout) {
  auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    if (stored(pg) >= n) return true;
    std::this_thread::sleep_for(milliseconds(100));
  }
  return false;
}

std::string peakMemory(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return line.substr(6);
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  const int lines = argc > 1 ? std::atoi(argv[1]) : 200;
  const int events = argc > 2 ? std::atoi(argv[2]) : 600;
  const int rate = argc > 3 ? std::atoi(argv[3]) : 200;
  const int seconds = argc > 4 ? std::atoi(argv[4]) : 20;
  mosquitto_lib_init();

  support::TempDir dir;
  support::PostgresServer pg(support::PostgresServer::Sync::kDurable);
  int port = support::FreePort();
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  {
    std::ofstream conf(dir.File("mosquitto.conf"));
    conf << "listener " << port << " 127.0.0.1\nallow_anonymous true\npersistence false\n"
         << "max_queued_messages 0\nmax_inflight_messages 100\n";
  }
  support::Process broker({"/usr/sbin/mosquitto", "-c", dir.File("mosquitto.conf")}, {},
                          dir.path().string());
  std::this_thread::sleep_for(milliseconds(300));
  support::Process plant(
      {KORVEL_BIN_DIR "/korvel-plant"},
      {{"PLANT_DB_URL", pg.Url()}, {"PLANT_MQTT_URL", "mqtt://127.0.0.1:" + std::to_string(port)}},
      dir.path().string());
  if (!plant.WaitForStdout("subscribed to", std::chrono::seconds(20))) {
    std::fprintf(stderr, "korvel-plant did not start: %s\n", plant.Stderr().c_str());
    return 1;
  }
  std::vector<std::unique_ptr<Board>> boards;
  for (int line = 1; line <= lines; ++line) boards.push_back(std::make_unique<Board>(line, port));
  std::this_thread::sleep_for(milliseconds(500));

  // Burst: every board's day at once.
  auto start = Clock::now();
  for (int number = 1; number <= events; ++number) {
    for (auto& board : boards) board->Publish(number, "b");
  }
  const int64_t total = int64_t(lines) * events;
  if (!waitStored(pg, total, std::chrono::seconds(1800))) {
    std::fprintf(stderr, "burst: only %lld of %lld stored\n", static_cast<long long>(stored(pg)),
                 static_cast<long long>(total));
    return 1;
  }
  double burstSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("burst: %d lines x %d events = %lld events in %.1f s: %.0f events stored/s\n", lines,
              events, static_cast<long long>(total), burstSeconds, total / burstSeconds);

  // Steady: RATE events a second spread over the boards.
  auto steadyStart = Clock::now();
  int64_t published = 0;
  const int64_t steadyTotal = int64_t(rate) * seconds;
  for (int64_t i = 0; i < steadyTotal; ++i) {
    auto due = steadyStart + std::chrono::microseconds(i * 1000000 / rate);
    std::this_thread::sleep_until(due);
    boards[i % lines]->Publish(static_cast<int>(i / lines) + 1, "s");
    ++published;
  }
  if (!waitStored(pg, total + steadyTotal, std::chrono::seconds(300))) {
    std::fprintf(stderr, "steady: not all stored\n");
    return 1;
  }
  std::string latency = pg.Psql(
      "SELECT round(percentile_cont(0.5) WITHIN GROUP (ORDER BY l)::numeric, 2) || ' ms median, ' "
      "|| round(percentile_cont(0.99) WITHIN GROUP (ORDER BY l)::numeric, 2) || ' ms p99' FROM "
      "(SELECT (extract(epoch FROM received_at) * 1e6 - (payload->>'bench_published_us')::float8) "
      "/ 1000 AS l FROM batches WHERE event_id LIKE '%/s%') AS t");
  std::printf("steady: %d events/s for %d s: publish to committed row %s\n", rate, seconds,
              latency.c_str());
  std::printf("korvel-plant peak resident memory:%s\n", peakMemory(plant.Pid()).c_str());
  plant.Signal(SIGTERM);
  plant.Wait(std::chrono::seconds(10));
  boards.clear();
  broker.Signal(SIGTERM);
  mosquitto_lib_cleanup();
  return 0;
}
