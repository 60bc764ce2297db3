// The plant's books under faults, with delivery confirmed by the plant:
// BOARDS boards made of the counter's own batch store and MQTT publisher
// (MQTT_DELIVERY=plant) close BATCHES batches each while three collectors
// (one plain, two sharing a group) run beside each other, one of them is
// SIGKILLed and started again every 25 rounds, and the broker (persistence
// at mosquitto's default saving) is SIGKILLed half way. Reported, as a
// table: batches the boards stored, stored at the plant, missing,
// duplicated (a batch under two rows), lines whose state is wrong at the
// end (day total or open batch not the board's), and day totals seen going
// down; and the throughput from the first close to the last confirmation.
// Run with
//   build/bin/plant_faults_bench [BOARDS BATCHES]
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "line/batchstore/batchstore.h"
#include "line/mqtt/publisher.h"
#include "line/sqlite/sqlite.h"
#include "support/broker.h"
#include "support/free_port.h"
#include "support/postgres_server.h"
#include "support/process.h"
#include "support/testing.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls pred about every 50 ms. The last call after the deadline catches a condition that came
// true during the final sleep, so even a zero timeout tests pred once. pred may act as well as
// test, as in CloseBatch.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

// One production line with its own database, state file, topic and MQTT client ID. The publisher
// is declared after the store and status board handed to it, so it is destroyed before them.
struct Board {
  Board(const std::string& dir, int line, int port) : camera("CC" + std::to_string(line)) {
    std::filesystem::create_directories(dir);
    db = dir + "/counter.db";
    batchstore::Config cfg;
    cfg.DBPath = db;
    cfg.StateFile = dir + "/state.json";
    cfg.CameraName = camera;
    cfg.ObjectLabel = "ayam";
    cfg.IgnoreBatchLabelTimeout = 0;
    cfg.MinObjectPerBatch = 1;
    cfg.MinDurationPerBatch = 0;
    cfg.EventOutbox = true;
    store = std::move(*batchstore::Store::New(cfg, [](const std::string&) {}));
    mqtt::Settings s;
    s.url = "mqtt://127.0.0.1:" + std::to_string(port);
    s.host = "127.0.0.1";
    s.port = port;
    s.topicPrefix = "korvel/cc" + std::to_string(line);
    s.clientID = "bench-board-" + std::to_string(line);
    s.cameraName = camera;
    s.objectLabel = "ayam";
    s.plantConfirms = true;
    s.dailyCutoff = "23:59";
    mqtt::Publisher::Options o;
    o.firstRetry = 100ms;
    o.maxRetry = 400ms;
    o.outboxPoll = 20ms;
    o.statusPeriod = 500ms;
    o.resendAfter = 2s;
    publisher = std::move(*mqtt::Publisher::Start(
        s, db, board, *store, [](const std::string&) {}, o));
  }
  // The wait's predicate itself records the cutting board and repeats with the same ID until the
  // store returns true or 5 s pass. The offset keeps board IDs apart from chicken IDs while lastID
  // is at most 1000000: chickens 1 to 12 are followed by board 1000012.
  void CloseBatch(int n) {
    for (int i = 0; i < n; ++i) store->RecordAyamCrossing(++lastID);
    waitUntil([&] { return store->RecordTalenanCrossing(1000000 + lastID); }, 5s);
  }
  // "<camera>:<number>:<count>" of every stored batch, and the day's total.
  std::vector<std::string> Batches(int64_t* total) const {
    auto conn = sqlite::Connection::Open(db, sqlite::Access::kReadOnly);
    auto rows = (*conn)->ReadAll(
        "SELECT camera_name || ':' || batch_number || ':' || count, count FROM batches", {},
        [](const sqlite::Statement& r) { return std::make_pair(r.Text(0), r.Int64(1)); });
    std::vector<std::string> out;
    *total = 0;
    // The sum takes in every batch in the database whatever its day, so it can match the plant's
    // day total only when the run stays within one counting day.
    for (const auto& [key, count] : *rows) {
      out.push_back(key);
      *total += count;
    }
    return out;
  }

  std::string camera, db;
  std::unique_ptr<batchstore::Store> store;
  status::Board board;
  std::unique_ptr<mqtt::Publisher> publisher;
  int64_t lastID = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int boards = argc > 1 ? std::atoi(argv[1]) : 4;
  const int batches = argc > 2 ? std::atoi(argv[2]) : 150;
  support::ScopedTimeZone zone("Asia/Jakarta");
  // Declared before the database, broker, collectors and boards, so the folder outlives all that
  // is destroyed after using it.
  support::TempDir dir;
  support::PostgresServer pg;
  std::filesystem::create_directories(dir.File("broker"));
  support::Broker broker(dir.File("broker"), {.saveOnEveryChange = false});
  broker.Start();
  // Gives every start a fresh working folder: plain-a0, shared-b1 and shared-c2 at first, then
  // shared-b3 if that one is restarted first.
  int runs = 0;
  // A restarted collector keeps its MQTT client ID, so the broker sees the same client again, but
  // gets a new HTTP port.
  auto collector = [&](const std::string& id, const std::string& group) {
    const std::string work = dir.File(id + std::to_string(runs++));
    std::filesystem::create_directories(work);
    std::map<std::string, std::string> env = {
        {"PLANT_DB_URL", pg.Url()},
        {"PLANT_MQTT_URL", broker.URL()},
        {"PLANT_MQTT_CLIENT_ID", id},
        {"PLANT_HTTP_LISTEN", "127.0.0.1:" + std::to_string(support::FreePort())}};
    if (!group.empty()) env["PLANT_MQTT_SHARE_GROUP"] = group;
    auto p = std::make_unique<support::Process>(
        std::vector<std::string>{KORVEL_BIN_DIR "/korvel-plant"}, env, work);
    // Holding back until the subscription is reported means no board starts before the first
    // collectors listen. During a restart it also holds up the closing rounds, so that time is
    // part of the figures.
    p->WaitForStdout("subscribed to", 15s);
    return p;
  };
  // Kept in the same order as collectors: a restart uses one index for both.
  const std::vector<std::pair<std::string, std::string>> ids = {
      {"plain-a", ""}, {"shared-b", "g"}, {"shared-c", "g"}};
  std::vector<std::unique_ptr<support::Process>> collectors;
  for (const auto& [id, group] : ids) collectors.push_back(collector(id, group));
  std::vector<std::unique_ptr<Board>> lines;
  for (int i = 1; i <= boards; ++i) {
    lines.push_back(
        std::make_unique<Board>(dir.File("board" + std::to_string(i)), i, broker.port()));
  }

  std::atomic<bool> watching{true};
  std::atomic<int> wentDown{0};
  // Compares each polled total with the highest seen for that camera, so 40, 35, 36 counts as two
  // drops. A fall that recovers between two polls goes unseen.
  std::thread watcher([&] {
    std::map<std::string, int64_t> seen;
    while (watching) {
      std::stringstream in(pg.Psql(
          "SELECT camera || '=' || day_total_count FROM lines WHERE day_total_count IS NOT NULL"));
      for (std::string row; std::getline(in, row);) {
        const size_t eq = row.find('=');
        if (eq == std::string::npos) continue;
        const int64_t total = std::stoll(row.substr(eq + 1));
        // A camera seen for the first time starts from 0, so its first total is no drop.
        int64_t& last = seen[row.substr(0, eq)];
        if (total < last) ++wentDown;
        last = std::max(last, total);
      }
      std::this_thread::sleep_for(20ms);
    }
  });

  // The fixed seed repeats the same batch sizes and the same choice of killed collectors for the
  // same arguments, as long as the order of draws is kept.
  std::mt19937 random(37);
  const auto start = Clock::now();
  for (int round = 1; round <= batches; ++round) {
    for (auto& l : lines) l->CloseBatch(1 + static_cast<int>(random() % 20));
    // With 150 rounds this happens six times, the last after the final round, so that collector's
    // restart falls before the drain wait. The old process is waited for before its successor
    // takes the same client ID.
    if (round % 25 == 0) {
      const size_t k = random() % collectors.size();
      collectors[k]->Signal(SIGKILL);
      collectors[k]->Wait(5s);
      collectors[k] = collector(ids[k].first, ids[k].second);
    }
    // With 150 rounds this is round 75, just after a collector restart. With a single round the
    // half is 0 and the broker is never killed.
    if (round == batches / 2) {
      broker.Kill();
      broker.Start();
    }
  }
  const auto closed = Clock::now();
  const bool drained = waitUntil(
      [&] {
        for (auto& l : lines)
          if (l->publisher->OutboxLength() != 0) return false;
        return true;
      },
      180s);
  const auto confirmed = Clock::now();
  // Comes after the confirmed timestamp, so it does not lower the throughput, and the watcher
  // still looks for falling totals meanwhile.
  std::this_thread::sleep_for(3s);  // the last states
  watching = false;
  // Must follow clearing the flag, or the join would never return.
  watcher.join();

  int64_t boardBatches = 0, missing = 0, wrongState = 0;
  for (auto& l : lines) {
    int64_t total = 0;
    const auto mine = l->Batches(&total);
    boardBatches += static_cast<int64_t>(mine.size());
    std::stringstream in(pg.Psql(
        "SELECT camera || ':' || batch_number || ':' || count FROM batches WHERE camera = '" +
        l->camera + "'"));
    std::set<std::string> held;
    for (std::string row; std::getline(in, row);) held.insert(row);
    // The count is part of the key, so a batch held as CC1:7:11 when the board stored CC1:7:12 is
    // missing too. The set merges repeated rows, which are counted separately below.
    for (const std::string& b : mine) missing += held.count(b) == 0;
    const std::string day =
        pg.Psql("SELECT day_total_count FROM lines WHERE camera = '" + l->camera + "'");
    const std::string open =
        pg.Psql("SELECT open_batch IS NULL FROM lines WHERE camera = '" + l->camera + "'");
    // PostgreSQL prints true as t. A line wrong in both respects still counts once.
    if (day != std::to_string(total) || open != "t") ++wrongState;
  }
  const int64_t stored = std::stoll(pg.Psql("SELECT count(*) FROM batches"));
  // Three rows for one batch add 2, a single row adds 0. Without coalesce an empty table would
  // give NULL, which stoll cannot parse.
  const int64_t duplicated =
      std::stoll(pg.Psql("SELECT coalesce(sum(n - 1), 0) FROM (SELECT count(*) AS n FROM batches "
                         "GROUP BY camera, counting_date, batch_number) d"));
  std::printf(
      "%d boards x %d batches, 3 collectors (1 plain, 2 shared), a collector killed every "
      "25 rounds, the broker killed once (default autosave)%s\n",
      boards, batches, drained ? "" : " -- outboxes did NOT drain");
  std::printf(
      "| boards stored | plant stored | missing | duplicated | state wrong | totals down |\n");
  std::printf("|---|---|---|---|---|---|\n");
  std::printf("| %lld | %lld | %lld | %lld | %lld of %d | %d |\n",
              static_cast<long long>(boardBatches), static_cast<long long>(stored),
              static_cast<long long>(missing), static_cast<long long>(duplicated),
              static_cast<long long>(wrongState), boards, wentDown.load());
  const double seconds = std::chrono::duration<double>(confirmed - start).count();
  std::printf(
      "closing took %.1f s; every batch confirmed %.1f s after the last close: "
      "%.0f batches/s end to end with confirmation\n",
      std::chrono::duration<double>(closed - start).count(),
      std::chrono::duration<double>(confirmed - closed).count(),
      static_cast<double>(boardBatches) / seconds);
  // Boards stop before the collectors, while the broker and database, locals of main, are still
  // there for both.
  for (auto& l : lines) l->publisher->Stop(0ms);
  for (auto& c : collectors) {
    c->Signal(SIGTERM);
    c->Wait(10s);
  }
  // The exit code rests on these four counts; an outbox that did not drain shows in the printed
  // summary.
  return missing == 0 && duplicated == 0 && wrongState == 0 && wentDown == 0 ? 0 : 1;
}
