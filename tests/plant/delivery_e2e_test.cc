// Delivery confirmed end to end: boards made of the counter's own batch
// store and MQTT publisher (MQTT_DELIVERY=plant), a real mosquitto with
// persistence at its default saving, korvel-plant and PostgreSQL 15. The
// broker is SIGKILLed while the collector is away and the boards publish:
// the broker loses what it had acknowledged, the boards still hold it
// (unconfirmed), send it again after reconnecting, and afterwards
// PostgreSQL holds exactly what the boards hold and every outbox is empty.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "line/batchstore/batchstore.h"
#include "line/batchstore/outbox.h"
#include "line/mqtt/publisher.h"
#include "line/sqlite/sqlite.h"
#include "shared/common/mutex.h"
#include "support/broker.h"
#include "support/free_port.h"
#include "support/postgres_server.h"
#include "support/process.h"
#include "support/testing.h"

namespace {

using namespace std::chrono_literals;

bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

// One board: its store (database, state file, outbox) and its publisher.
class Board {
 public:
  Board(const std::string& dir, int line, int brokerPort) : camera_("CC" + std::to_string(line)) {
    std::filesystem::create_directories(dir);
    db_ = dir + "/counter.db";
    batchstore::Config cfg;
    cfg.DBPath = db_;
    cfg.StateFile = dir + "/state.json";
    cfg.CameraName = camera_;
    cfg.ObjectLabel = "ayam";
    cfg.IgnoreBatchLabelTimeout = 0;
    cfg.MinObjectPerBatch = 1;
    cfg.MinDurationPerBatch = 0;
    cfg.EventOutbox = true;
    auto store = batchstore::Store::New(cfg, [](const std::string&) {});
    EXPECT_TRUE(store.has_value());
    store_ = std::move(*store);
    settings_.url = "mqtt://127.0.0.1:" + std::to_string(brokerPort);
    settings_.host = "127.0.0.1";
    settings_.port = brokerPort;
    settings_.topicPrefix = "korvel/cc" + std::to_string(line);
    settings_.clientID = "board-" + std::to_string(line) + "-" + std::to_string(getpid());
    settings_.cameraName = camera_;
    settings_.objectLabel = "ayam";
    settings_.plantConfirms = true;
    settings_.dailyCutoff = "23:59";
    opts_.firstRetry = 100ms;
    opts_.maxRetry = 400ms;
    opts_.outboxPoll = 20ms;
    opts_.statusPeriod = 500ms;
    opts_.resendAfter = 3s;
    auto publisher = mqtt::Publisher::Start(
        settings_, db_, board_, *store_,
        [this](const std::string& text) {
          common::MutexLock lock(mu_);
          log_ += text + "\n";
        },
        opts_);
    EXPECT_TRUE(publisher.has_value()) << publisher.error().message;
    if (publisher) publisher_ = std::move(*publisher);
  }
  ~Board() {
    if (publisher_) publisher_->Stop(0ms);
  }

  // One stored batch of n chickens.
  void CloseBatch(int n) {
    for (int i = 0; i < n; ++i) store_->RecordAyamCrossing(++lastID_);
    ASSERT_TRUE(waitUntil([&] { return store_->RecordTalenanCrossing(1000000 + lastID_); }, 5s));
  }
  int64_t OutboxLength() const { return publisher_ ? publisher_->OutboxLength() : -1; }
  // The board's stored batches as "<event key>:<count>", one per line, in order.
  std::string Batches() const {
    auto conn = sqlite::Connection::Open(db_, sqlite::Access::kReadOnly);
    if (!conn) return "cannot open: " + conn.error().message;
    auto rows = (*conn)->ReadAll(
        "SELECT camera_name || ':' || batch_number || ':' || count FROM batches "
        "ORDER BY batch_number",
        {}, [](const sqlite::Statement& r) { return r.Text(0); });
    std::string out;
    if (rows) {
      for (const std::string& row : *rows) out += row + "\n";
    }
    return out;
  }
  std::string Log() const {
    common::MutexLock lock(mu_);
    return log_;
  }
  const std::string& Camera() const { return camera_; }

 private:
  std::string camera_, db_;
  std::unique_ptr<batchstore::Store> store_;
  status::Board board_;
  mqtt::Settings settings_;
  mqtt::Publisher::Options opts_;
  std::unique_ptr<mqtt::Publisher> publisher_;
  int64_t lastID_ = 0;
  mutable common::Mutex mu_;
  std::string log_ GUARDED_BY(mu_);
};

class DeliveryE2E : public ::testing::Test {
 protected:
  std::unique_ptr<support::Process> startCollector() {
    const std::string work = dir_.File("plant-" + std::to_string(runs_++));
    std::filesystem::create_directories(work);
    return std::make_unique<support::Process>(
        std::vector<std::string>{KORVEL_BIN_DIR "/korvel-plant"},
        std::map<std::string, std::string>{
            {"PLANT_DB_URL", pg_.Url()},
            {"PLANT_MQTT_URL", broker_.URL()},
            {"PLANT_MQTT_CLIENT_ID", "plant-a"},
            {"PLANT_HTTP_LISTEN", "127.0.0.1:" + std::to_string(support::FreePort())}},
        work);
  }
  // The plant's stored batches in the form of Board::Batches, for one camera.
  std::string plantBatches(const std::string& camera) {
    std::string rows = pg_.Psql(
        "SELECT camera || ':' || batch_number || ':' || count FROM batches WHERE camera = '" +
        camera + "' AND stored ORDER BY batch_number");
    return rows.empty() ? rows : rows + "\n";
  }

  support::ScopedTimeZone zone_{"Asia/Jakarta"};
  support::TempDir dir_;
  support::PostgresServer pg_;
  support::Broker broker_{[this] {
                            std::filesystem::create_directories(dir_.File("broker"));
                            return dir_.File("broker");
                          }(),
                          support::Broker::Options{.saveOnEveryChange = false}};
  int runs_ = 0;
};

TEST_F(DeliveryE2E, ABrokerKilledWhileTheCollectorIsAwayLosesNothingThePlantConfirms) {
  broker_.Start();
  // The collector's first run makes its session at the broker and the
  // schema; it then goes away (a clean stop: its session stays).
  auto collector = startCollector();
  ASSERT_TRUE(collector->WaitForStdout("subscribed to", 15s)) << collector->Stderr();
  collector->Signal(SIGTERM);
  ASSERT_EQ(collector->Wait(10s), 0);

  std::vector<std::unique_ptr<Board>> boards;
  for (int line = 1; line <= 3; ++line) {
    boards.push_back(
        std::make_unique<Board>(dir_.File("board-" + std::to_string(line)), line, broker_.port()));
  }
  // The boards close batches; the broker acknowledges them and queues them
  // for the collector that is away; none is confirmed.
  constexpr int kBatches = 12;
  for (int n = 1; n <= kBatches; ++n) {
    for (auto& board : boards) board->CloseBatch(n % 5 + 1);
  }
  std::this_thread::sleep_for(1s);  // the last events reach the broker
  for (auto& board : boards) {
    EXPECT_EQ(board->OutboxLength(), kBatches) << "kept until the plant confirms";
  }
  // The broker crashes before it saved anything of this: what it had
  // acknowledged and queued for the collector is gone.
  broker_.Kill();
  broker_.Start();
  collector = startCollector();
  ASSERT_TRUE(collector->WaitForStdout("subscribed to", 15s)) << collector->Stderr();

  // The boards send again what the plant has not confirmed; the plant
  // confirms it after its commit, and the outboxes empty.
  for (auto& board : boards) {
    EXPECT_TRUE(waitUntil([&] { return board->OutboxLength() == 0; }, 30s))
        << board->Camera() << " still holds " << board->OutboxLength() << "\n"
        << board->Log() << collector->Stderr();
  }
  for (auto& board : boards) {
    EXPECT_EQ(plantBatches(board->Camera()), board->Batches()) << board->Camera();
  }
  EXPECT_EQ(pg_.Psql("SELECT count(*) FROM batches"), std::to_string(3 * kBatches))
      << "each once";
  // The line's day as the board announced it last (by its sequence number).
  EXPECT_TRUE(waitUntil(
      [&] {
        return pg_.Psql("SELECT string_agg(camera || '=' || day_total_count, ',' ORDER BY camera) "
                        "FROM lines") ==
               pg_.Psql("SELECT string_agg(camera || '=' || chickens, ',' ORDER BY camera) FROM "
                        "(SELECT camera, sum(count) AS chickens FROM batches WHERE stored "
                        "GROUP BY camera) s");
      },
      10s))
      << pg_.Psql("SELECT camera, day_total_count, day_seq FROM lines");
  // More batches with everything up: confirmed as they come.
  for (auto& board : boards) board->CloseBatch(7);
  for (auto& board : boards) {
    EXPECT_TRUE(waitUntil(
        [&] {
          return plantBatches(board->Camera()) == board->Batches() && board->OutboxLength() == 0;
        },
        15s))
        << board->Log() << plantBatches(board->Camera());
  }
  collector->Signal(SIGTERM);
  EXPECT_EQ(collector->Wait(10s), 0);
}

}  // namespace
