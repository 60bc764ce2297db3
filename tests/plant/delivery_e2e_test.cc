// Delivery confirmed end to end: boards made of the counter's own batch
// store and MQTT publisher (MQTT_DELIVERY=plant), a real mosquitto with
// persistence at its default saving, korvel-plant and PostgreSQL 15. The
// broker is SIGKILLed while the collector is away and the boards publish:
// the broker loses what it had acknowledged, the boards still hold it
// (unconfirmed), send it again after reconnecting, and afterwards
// PostgreSQL holds exactly what the boards hold and every outbox is empty.
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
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
#include "line/batchstore/outbox.h"
#include "line/mqtt/publisher.h"
#include "line/sqlite/sqlite.h"
#include "shared/common/mutex.h"
#include "support/broker.h"
#include "support/free_port.h"
#include "support/http_client.h"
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
  EXPECT_EQ(pg_.Psql("SELECT count(*) FROM batches"), std::to_string(3 * kBatches)) << "each once";
  // The line's day as the board announced it last (by its sequence number).
  EXPECT_TRUE(waitUntil(
      [&] {
        return pg_.Psql(
                   "SELECT string_agg(camera || '=' || day_total_count, ',' ORDER BY camera) "
                   "FROM lines") ==
               pg_.Psql(
                   "SELECT string_agg(camera || '=' || chickens, ',' ORDER BY camera) FROM "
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

// Boards simulated on one client: QoS 1 messages, retained or not, and a
// wait until the broker has acknowledged every one.
class Wire {
 public:
  explicit Wire(int port) {
    mosquitto_lib_init();
    client_ = mosquitto_new(("wire-" + std::to_string(getpid())).c_str(), true, this);
    mosquitto_publish_callback_set(
        client_, [](mosquitto*, void* self, int) { --static_cast<Wire*>(self)->pending_; });
    EXPECT_EQ(mosquitto_connect(client_, "127.0.0.1", port, 10), MOSQ_ERR_SUCCESS);
    mosquitto_loop_start(client_);
  }
  ~Wire() {
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, true);
    mosquitto_destroy(client_);
  }
  void Publish(const std::string& topic, const std::string& payload, bool retain) {
    ++pending_;
    EXPECT_EQ(mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                payload.data(), 1, retain),
              MOSQ_ERR_SUCCESS);
  }
  bool Settle(std::chrono::seconds timeout) {
    return waitUntil([&] { return pending_.load() <= 0; }, timeout);
  }

 private:
  mosquitto* client_ = nullptr;
  std::atomic<int> pending_{0};
};

// A line's state messages in the form its board sends them, version n.
struct LineState {
  std::string level, camera;
  std::string Day(int n) const {
    return "{\"camera_name\":\"" + camera + "\",\"object_label\":\"ayam\",\"counting_date\":\"" +
           date() + "\",\"total_count\":" + std::to_string(10 * n) +
           ",\"total_batches\":" + std::to_string(n) +
           ",\"last_batch_number\":" + std::to_string(n) + ",\"seq\":" + std::to_string(3 * n) +
           ",\"database_id\":\"" + databaseID() + "\"}";
  }
  std::string Open(int n) const {
    return "{\"camera_name\":\"" + camera + "\",\"object_label\":\"ayam\",\"counting_date\":\"" +
           date() + "\",\"batch_number\":" + std::to_string(n + 1) +
           ",\"count\":" + std::to_string(n) + ",\"start_time\":\"" + date() +
           "T08:00:00+07:00\",\"seq\":" + std::to_string(3 * n + 1) + ",\"database_id\":\"" +
           databaseID() + "\"}";
  }
  std::string Status(int n) const {
    return "{\"state\":\"online\",\"camera_name\":\"" + camera +
           "\",\"object_label\":\"ayam\",\"source\":\"" + (n % 2 ? "connected" : "down") +
           "\",\"reconnects\":" + std::to_string(n) + ",\"seq\":" + std::to_string(3 * n + 2) +
           ",\"database_id\":\"" + databaseID() + "\"}";
  }
  std::string databaseID() const { return std::string(30, '0') + "ab"; }
  static std::string date() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &utc);
    return text;
  }
};

class StateE2E : public DeliveryE2E {
 protected:
  std::unique_ptr<support::Process> collector(const std::string& id, const std::string& group) {
    const std::string work = dir_.File(id + "-" + std::to_string(runs_++));
    std::filesystem::create_directories(work);
    std::map<std::string, std::string> env = {
        {"PLANT_DB_URL", pg_.Url()},
        {"PLANT_MQTT_URL", broker_.URL()},
        {"PLANT_MQTT_CLIENT_ID", id},
        {"PLANT_HTTP_LISTEN", "127.0.0.1:" + std::to_string(support::FreePort())}};
    if (!group.empty()) env["PLANT_MQTT_SHARE_GROUP"] = group;
    auto p = std::make_unique<support::Process>(
        std::vector<std::string>{KORVEL_BIN_DIR "/korvel-plant"}, env, work);
    EXPECT_TRUE(p->WaitForStdout("subscribed to", 15s)) << p->Stderr();
    return p;
  }
};

// Any number of collectors, plain and shared, with stale retained messages
// (a broker restored from an older save delivers the state it held then)
// and a collector killed while the states flow: the line state in
// PostgreSQL is the newest each board sent, and no day total is ever seen
// going down.
TEST_F(StateE2E, CollectorsAndStaleRetainedMessagesConvergeOnTheNewestState) {
  broker_.Start();
  constexpr int kLines = 8;
  constexpr int kVersions = 40;
  std::vector<LineState> lines;
  for (int i = 1; i <= kLines; ++i)
    lines.push_back({"cc" + std::to_string(i), "CC" + std::to_string(i)});

  struct Setup {
    const char* name;
    std::vector<std::pair<std::string, std::string>> collectors;  // client id, share group
  } setups[] = {
      {"two plain collectors", {{"plain-a", ""}, {"plain-b", ""}}},
      {"three: one plain, two sharing", {{"plain-a", ""}, {"shared-b", "g"}, {"shared-c", "g"}}},
  };
  int round = 0;
  for (const Setup& setup : setups) {
    SCOPED_TRACE(setup.name);
    std::vector<std::unique_ptr<support::Process>> running;
    for (const auto& [id, group] : setup.collectors) running.push_back(collector(id, group));

    // Watches every line's day total while the messages flow.
    std::atomic<bool> watching{true};
    std::atomic<int> wentDown{0};
    std::string downs;
    std::thread watcher([&] {
      std::map<std::string, int64_t> seen;
      while (watching) {
        const std::string rows = pg_.Psql(
            "SELECT camera || '=' || day_total_count FROM lines WHERE day_total_count IS NOT NULL");
        std::stringstream in(rows);
        for (std::string row; std::getline(in, row);) {
          const size_t eq = row.find('=');
          if (eq == std::string::npos) continue;
          const std::string camera = row.substr(0, eq);
          const int64_t total = std::stoll(row.substr(eq + 1));
          if (total < seen[camera]) {
            ++wentDown;
            downs +=
                camera + " " + std::to_string(seen[camera]) + "->" + std::to_string(total) + "\n";
          }
          seen[camera] = std::max(seen[camera], total);
        }
        std::this_thread::sleep_for(20ms);
      }
    });

    std::mt19937 random(7 + round);
    Wire wire(broker_.port());
    const int base = round * kVersions;
    for (int v = 1; v <= kVersions; ++v) {
      for (const LineState& l : lines) {
        const int n = base + v;
        wire.Publish("korvel/" + l.level + "/day", l.Day(n), true);
        wire.Publish("korvel/" + l.level + "/batch/open", l.Open(n), true);
        wire.Publish("korvel/" + l.level + "/status", l.Status(n), true);
        if (random() % 4 == 0) {
          // A stale copy, as a broker restored from an older save sends it.
          const int old = base + 1 + static_cast<int>(random() % v);
          wire.Publish("korvel/" + l.level + "/day", l.Day(old), true);
          wire.Publish("korvel/" + l.level + "/status", l.Status(old), true);
        }
      }
      if (v == kVersions / 2) {
        // One collector killed and started again in the middle.
        running[0]->Signal(SIGKILL);
        running[0]->Wait(5s);
        running[0] = collector(setup.collectors[0].first, setup.collectors[0].second);
      }
    }
    // The stale copies last of all, retained: what a restored broker holds.
    for (const LineState& l : lines) {
      wire.Publish("korvel/" + l.level + "/day", l.Day(base + 2), true);
      wire.Publish("korvel/" + l.level + "/batch/open", l.Open(base + 3), true);
      wire.Publish("korvel/" + l.level + "/status", l.Status(base + 1), true);
    }
    ASSERT_TRUE(wire.Settle(20s));
    // A collector that joins now reads the stale retained copies only.
    running.push_back(collector("late-" + std::to_string(round), ""));

    const int newest = base + kVersions;
    std::string expected;
    for (const LineState& l : lines) {
      expected += l.camera + "|" + std::to_string(10 * newest) + "|" + std::to_string(newest + 1) +
                  "|" + std::to_string(newest) + "\n";
    }
    auto state = [&] {
      return pg_.Psql(
                 "SELECT camera || '|' || day_total_count || '|' || (open_batch->>'batch_number') "
                 "|| '|' || (last_status->>'reconnects') FROM lines ORDER BY camera") +
             "\n";
    };
    EXPECT_TRUE(waitUntil([&] { return state() == expected; }, 20s))
        << state() << running[0]->Stderr();
    std::this_thread::sleep_for(1s);  // the late collector has read every retained copy
    EXPECT_EQ(state(), expected) << "stale retained messages change nothing";
    watching = false;
    watcher.join();
    EXPECT_EQ(wentDown.load(), 0) << downs;
    for (auto& p : running) {
      p->Signal(SIGTERM);
      EXPECT_EQ(p->Wait(10s), 0);
      EXPECT_EQ(p->Stderr().find("PostgreSQL unavailable"), std::string::npos)
          << "a conflict between collectors is no outage: " << p->Stderr();
    }
    ++round;
  }
}

// Values no board can produce, and identity claims, refused with one line
// each; one impossible row stored by hand (as an older collector let it in)
// shows its line as damaged, and the page, the API and the metrics answer.
TEST_F(StateE2E, ValuesNoBoardSendsAreRefusedAndNoRowTakesThePageDown) {
  broker_.Start();
  const int page = support::FreePort();
  const std::string work = dir_.File("refusals");
  std::filesystem::create_directories(work);
  support::Process plant({KORVEL_BIN_DIR "/korvel-plant"},
                         {{"PLANT_DB_URL", pg_.Url()},
                          {"PLANT_MQTT_URL", broker_.URL()},
                          {"PLANT_HTTP_LISTEN", "127.0.0.1:" + std::to_string(page)}},
                         work);
  ASSERT_TRUE(plant.WaitForStdout("subscribed to", 15s)) << plant.Stderr();
  Wire wire(broker_.port());
  const std::string today = LineState::date();
  auto closed = [&](const std::string& camera, int number, const std::string& change) {
    std::string p =
        "{\"event_id\":\"" + camera + "/ayam/" + today + "/" + std::to_string(number) +
        "\",\"camera_name\":\"" + camera + "\",\"object_label\":\"ayam\",\"counting_date\":\"" +
        today + "\",\"batch_number\":" + std::to_string(number) +
        ",\"count\":10,\"start_time\":\"" + today + "T01:00:00Z\",\"end_time\":\"" + today +
        "T01:10:00Z\",\"duration_seconds\":600.0,\"outage_seconds\":0.0,"
        "\"closed_by\":\"timeout\",\"stored\":true}";
    if (!change.empty()) {
      const size_t eq = change.find('=');
      const std::string from = change.substr(0, eq), to = change.substr(eq + 1);
      p.replace(p.find(from), from.size(), to);
    }
    return p;
  };
  // A good batch makes line CC1 under level cc1.
  wire.Publish("korvel/cc1/batch/closed", closed("CC1", 1, ""), false);
  ASSERT_TRUE(wire.Settle(10s));
  ASSERT_TRUE(waitUntil([&] { return pg_.Psql("SELECT count(*) FROM batches") == "1"; }, 10s))
      << plant.Stderr();

  struct Case {
    const char* name;
    std::string topic, payload, line;
  } cases[] = {
      {"a count above a board's", "korvel/cc1/batch/closed",
       closed("CC1", 2, "\"count\":10=\"count\":9223372036854775807"),
       "\"count\" is 9223372036854775807, above a board's 1000000"},
      {"a date far ahead", "korvel/cc1/batch/closed",
       closed("CC1", 3, "\"counting_date\":\"" + today + "\"=\"counting_date\":\"9999-12-31\""),
       "\"counting_date\" 9999-12-31 is not near the plant's date"},
      {"the year 1", "korvel/cc1/day",
       "{\"camera_name\":\"CC1\",\"object_label\":\"ayam\",\"counting_date\":\"0001-01-01\","
       "\"total_count\":5,\"total_batches\":1,\"seq\":1}",
       "\"counting_date\" 0001-01-01 is not near the plant's date"},
      {"an end before the start", "korvel/cc1/batch/closed",
       closed("CC1", 4, "T01:10:00Z\"=T00:50:00Z\""), "is before \"start_time\""},
      {"an outage longer than the batch", "korvel/cc1/batch/closed",
       closed("CC1", 5, "\"outage_seconds\":0.0=\"outage_seconds\":7200.0"),
       "\"outage_seconds\" 7200.000 is longer than the batch"},
      {"a day total above a board's", "korvel/cc1/day",
       "{\"camera_name\":\"CC1\",\"object_label\":\"ayam\",\"counting_date\":\"" + today +
           "\",\"total_count\":9223372036854775807,\"total_batches\":1}",
       "above a board's 100000000"},
      {"a sequence number that is no count", "korvel/cc1/status",
       "{\"state\":\"online\",\"camera_name\":\"CC1\",\"object_label\":\"ayam\",\"seq\":-3}",
       "\"seq\" is -3, below 0"},
      {"another level naming CC1", "korvel/intruder/batch/closed", closed("CC1", 6, ""),
       "camera \"CC1\" belongs to topic level \"cc1\""},
      {"another level's offline for CC1", "korvel/intruder/status",
       "{\"state\":\"offline\",\"camera_name\":\"CC1\",\"object_label\":\"ayam\"}",
       "camera \"CC1\" belongs to topic level \"cc1\""},
      {"a verdict whose difference does not add up", "korvel/cc1/batch/verified",
       "{\"event_id\":\"CC1/ayam/" + today +
           "/1/verdict-1\",\"camera_name\":\"CC1\","
           "\"object_label\":\"ayam\",\"counting_date\":\"" +
           today +
           "\",\"batch_number\":1,"
           "\"count\":10,\"true_count\":12,\"difference\":5,\"verified_by\":\"Sari\",\"note\":\"\","
           "\"verified_at\":\"" +
           today + "T02:00:00Z\"}",
       "\"difference\" is not count - true_count"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wire.Publish(c.topic, c.payload, false);
    ASSERT_TRUE(wire.Settle(10s));
    EXPECT_TRUE(waitUntil([&] { return plant.Stderr().find(c.line) != std::string::npos; }, 10s))
        << plant.Stderr();
  }
  EXPECT_EQ(pg_.Psql("SELECT count(*) FROM batches"), "1") << "nothing refused was stored";
  EXPECT_EQ(pg_.Psql("SELECT camera || ' ' || topic || ' ' || online FROM lines"), "CC1 cc1 false")
      << "CC1 stays on its level (online never announced)";

  // A row no board can send, stored before the checks: its line is
  // damaged, the others answer as usual.
  wire.Publish("korvel/cc2/batch/closed", closed("CC2", 1, ""), false);
  ASSERT_TRUE(wire.Settle(10s));
  ASSERT_TRUE(waitUntil([&] { return pg_.Psql("SELECT count(*) FROM batches") == "2"; }, 10s));
  pg_.Psql("UPDATE batches SET count = 9223372036854775807 WHERE camera = 'CC1'");
  for (const std::string target :
       {"/", "/api/v1/lines", "/days", "/api/v1/days", "/batches", "/metrics"}) {
    const support::HttpReply reply = support::Fetch(page, {.target = target}, 10s);
    EXPECT_EQ(reply.status, 200) << target << "\n" << reply.body;
  }
  const support::HttpReply lines = support::Fetch(page, {.target = "/api/v1/lines"}, 10s);
  EXPECT_NE(lines.body.find("\"damaged_batches\":1"), std::string::npos) << lines.body;
  EXPECT_NE(lines.body.find("\"chickens\":10"), std::string::npos)
      << "CC2 as usual: " << lines.body;
  const support::HttpReply metrics = support::Fetch(page, {.target = "/metrics"}, 10s);
  EXPECT_NE(metrics.body.find("korvel_plant_line_damaged_batches{camera=\"CC1\"} 1"),
            std::string::npos)
      << metrics.body;
  plant.Signal(SIGTERM);
  EXPECT_EQ(plant.Wait(10s), 0);
}

// A scene whose truth the test knows: one line with two shifts and a plan,
// batches ending at known times of the plant's clock, a pause between two
// of them, and supervisors' verdicts (one given twice: the latest counts).
// The API's shift, rate, stood, verified and accuracy figures and the
// alert state are those of the scene.
TEST_F(StateE2E, ShiftPlanAndAccuracyFiguresAreTheScenes) {
  broker_.Start();
  const int page = support::FreePort();
  const std::string work = dir_.File("scene");
  std::filesystem::create_directories(work);
  // The plant's clock runs in UTC here, so the scene's times are its own.
  support::Process plant({KORVEL_BIN_DIR "/korvel-plant"},
                         {{"PLANT_DB_URL", pg_.Url()},
                          {"PLANT_MQTT_URL", broker_.URL()},
                          {"PLANT_TIME_ZONE", "UTC"},
                          {"PLANT_HTTP_LISTEN", "127.0.0.1:" + std::to_string(page)}},
                         work);
  ASSERT_TRUE(plant.WaitForStdout("subscribed to", 15s)) << plant.Stderr();
  Wire wire(broker_.port());
  const std::string day = LineState::date();
  // The shifts: the first 06:00-14:00 (done by the scene), the second
  // 14:00-22:00; 100 chickens an hour planned.
  wire.Publish("korvel/cc1/status",
               "{\"state\":\"online\",\"camera_name\":\"CC1\",\"object_label\":\"ayam\","
               "\"source\":\"connected\",\"seq\":5,\"daily_cutoff\":\"23:59\","
               "\"shifts\":[\"06:00-14:00\",\"14:00-22:00\"],\"plan_per_hour\":100,"
               "\"accuracy_alert\":true,\"view\":{\"state\":\"changed\",\"changes\":[]}}",
               true);
  struct Batch {
    int number, count;
    const char *start, *end;
  } batches[] = {
      {1, 120, "06:00:00", "06:50:00"},  // first shift, hour 6
      {2, 80, "07:00:00", "07:40:00"},   // hour 7; stood 600 s before it
      {3, 300, "12:00:00", "13:59:00"},  // hour 13; stood 4 h 20 min before it
      {4, 50, "14:00:00", "14:30:00"},   // second shift
  };
  for (const Batch& b : batches) {
    wire.Publish(
        "korvel/cc1/batch/closed",
        "{\"event_id\":\"CC1/ayam/" + day + "/" + std::to_string(b.number) +
            "\",\"camera_name\":\"CC1\",\"object_label\":\"ayam\",\"counting_date\":\"" + day +
            "\",\"batch_number\":" + std::to_string(b.number) +
            ",\"count\":" + std::to_string(b.count) + ",\"start_time\":\"" + day + "T" + b.start +
            "Z\",\"end_time\":\"" + day + "T" + b.end +
            "Z\",\"duration_seconds\":60.0,\"outage_seconds\":0.0,\"closed_by\":\"timeout\","
            "\"stored\":true}",
        false);
  }
  auto verdict = [&](int id, int number, int count, int truth, const char* at) {
    wire.Publish(
        "korvel/cc1/batch/verified",
        "{\"event_id\":\"CC1/ayam/" + day + "/" + std::to_string(number) + "/verdict-" +
            std::to_string(id) +
            "\",\"camera_name\":\"CC1\",\"object_label\":\"ayam\","
            "\"counting_date\":\"" +
            day + "\",\"batch_number\":" + std::to_string(number) +
            ",\"count\":" + std::to_string(count) + ",\"true_count\":" + std::to_string(truth) +
            ",\"difference\":" + std::to_string(count - truth) +
            ",\"verified_by\":\"Sari\",\"note\":\"\",\"verified_at\":\"" + day + "T" + at + "Z\"}",
        false);
  };
  verdict(1, 1, 120, 100, "15:00:00");  // corrected below: the latest counts
  verdict(2, 1, 120, 125, "15:05:00");
  verdict(3, 2, 80, 75, "15:10:00");
  ASSERT_TRUE(wire.Settle(10s));
  ASSERT_TRUE(waitUntil([&] { return pg_.Psql("SELECT count(*) FROM verdicts") == "3"; }, 10s))
      << plant.Stderr();
  ASSERT_TRUE(waitUntil([&] { return pg_.Psql("SELECT count(*) FROM batches") == "4"; }, 10s));

  const support::HttpReply reply =
      support::Fetch(page, {.target = "/api/v1/lines?date=" + day}, 10s);
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::string& body = reply.body;
  auto has = [&](const std::string& text) {
    EXPECT_NE(body.find(text), std::string::npos) << text << "\n" << body;
  };
  // Shift one: 120 + 80 + 300 = 500 of 800 planned; shift two: 50 of 800.
  has(R"({"shift":"06:00-14:00","chickens":500,"planned":800.0)");
  has(R"({"shift":"14:00-22:00","chickens":50,"planned":800.0)");
  has(R"("hourly":[0,0,0,0,0,0,120,80,0,0,0,0,0,300,50,0,0,0,0,0,0,0,0,0])");
  has(R"("stood_seconds":16260.0)");  // 10 min + 4 h 20 min + 1 min
  // The verified batches (latest verdict each): counted 200, truly 200;
  // error (|120-125| + |80-75|) / 200 = 5 %.
  has(R"("verified_batches":2,"verified_count":200,"verified_true_count":200,)"
      R"("accuracy_error_pct_7d":5.0)");
  has(R"("alerts":["accuracy","view_changed"])");
  const support::HttpReply metrics = support::Fetch(page, {.target = "/metrics"}, 10s);
  EXPECT_NE(metrics.body.find("korvel_plant_line_accuracy_error_pct_7d{camera=\"CC1\"} 5"),
            std::string::npos)
      << metrics.body;
  EXPECT_NE(metrics.body.find("korvel_plant_line_alert{camera=\"CC1\"} 1"), std::string::npos);
  const support::HttpReply card = support::Fetch(page, {.target = "/?date=" + day}, 10s);
  EXPECT_NE(card.body.find("alert: accuracy, view_changed"), std::string::npos) << card.body;
  EXPECT_NE(card.body.find(">550<"), std::string::npos) << "the day's chickens";
  const support::HttpReply csv =
      support::Fetch(page, {.target = "/api/v1/days.csv?from=" + day + "&to=" + day}, 10s);
  EXPECT_EQ(csv.body, "counting_date,camera,batches,chickens,outage_seconds\r\n" + day +
                          ",CC1,4,550,0.000\r\n");
  plant.Signal(SIGTERM);
  EXPECT_EQ(plant.Wait(10s), 0);
}

}  // namespace
