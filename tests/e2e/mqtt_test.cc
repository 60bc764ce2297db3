// The counter publishing to a real broker (mosquitto on 127.0.0.1): every
// closed batch arrives, in order and with the database's numbers, through
// broker outages, a killed service, credentials and TLS, and beside a
// second line on the same broker.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "e2e/service.h"
#include "support/broker.h"

namespace e2e {
namespace {

using std::chrono::seconds;
using support::Broker;
using support::MakeCertificates;
using support::Message;
using support::Subscriber;
using support::TempDir;
using support::TestCertificates;
using Rows = std::vector<std::vector<std::string>>;

// A short conveyor: two batches of two chickens in about 9 s at 30 fps.
const std::vector<std::string> kShortConveyor = {
    "--scenario", "basic", "--size",      "640x360", "--fps",     "30",
    "--speed",    "6",     "--chickens",  "2",       "--batches", "2",
    "--lead",     "0.5",   "--batch-gap", "0.5",     "--tail",    "0.5"};

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The closed-batch events among the messages, each event_id once, in the
// order of its first arrival.
std::vector<nlohmann::json> closedEvents(const std::vector<Message>& messages,
                                         const std::string& prefix = "") {
  std::vector<nlohmann::json> events;
  std::set<std::string> seen;
  for (const Message& m : messages) {
    if (!endsWith(m.topic, "/batch/closed") || m.topic.rfind(prefix, 0) != 0) continue;
    nlohmann::json j = nlohmann::json::parse(m.payload, nullptr, false);
    if (j.is_discarded()) {
      ADD_FAILURE() << "not JSON: " << m.payload;
      continue;
    }
    if (seen.insert(j["event_id"].get<std::string>()).second) events.push_back(std::move(j));
  }
  return events;
}

// Stored events as rows of the batches table.
Rows storedRows(const std::vector<nlohmann::json>& events) {
  Rows rows;
  for (const auto& e : events) {
    if (!e["stored"].get<bool>()) continue;
    rows.push_back({std::to_string(e["batch_number"].get<long long>()),
                    std::to_string(e["count"].get<long long>()), e["start_time"].get<std::string>(),
                    e["end_time"].get<std::string>()});
  }
  return rows;
}

Rows dbBatches(const std::string& db) {
  return Query(db, "SELECT batch_number, count, start_time, end_time FROM batches ORDER BY id");
}

long long outboxLength(const std::string& db) {
  const Rows rows = Query(db, "SELECT count(*) FROM outbox");
  return rows.size() == 1 && rows[0].size() == 1 ? std::stoll(rows[0][0]) : -1;
}

// 0 while the database cannot be read yet (the service is still creating it).
long long batchCount(const std::string& db) {
  const common::Result<Rows> rows = TryQuery(db, "SELECT count(*) FROM batches");
  return rows && rows->size() == 1 && (*rows)[0].size() == 1 ? std::stoll((*rows)[0][0]) : 0;
}

// The last message on a topic, or "" when none came.
std::string lastOn(const std::vector<Message>& messages, const std::string& topic) {
  std::string last;
  for (const Message& m : messages) {
    if (m.topic == topic) last = m.payload;
  }
  return last;
}

std::string stateOf(const std::string& statusPayload) {
  const auto j = nlohmann::json::parse(statusPayload, nullptr, false);
  return j.is_object() ? j.value("state", "") : "";
}

bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return pred();
}

// ---------------------------------------------------------------------------
// Whole runs on a video file, with the broker up from the start.

struct FileCase {
  const char* name;
  Broker::Options broker;  // tls filled in by the test when `tls`
  bool tls = false;
  bool untrustedCA = false;              // the service trusts another CA than the broker's
  std::string user = "", password = "";  // the service's credentials
  std::map<std::string, std::string> env = {};
  bool delivered = true;     // the events reach the broker
  const char* problem = "";  // the one MQTT problem line expected, when not delivered
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class MqttFileRunTest : public ::testing::TestWithParam<FileCase> {};

TEST_P(MqttFileRunTest, EveryClosedBatchIsAnnouncedOrWaits) {
  const FileCase& c = GetParam();
  TempDir dir;
  std::vector<std::string> threeBatches = kShortConveyor;
  threeBatches[11] = "3";  // --batches
  const nlohmann::json truth = Generate(dir.File("conveyor.mp4"), threeBatches);
  ASSERT_TRUE(truth.contains("batches"));
  TestCertificates certs;
  Broker::Options brokerOptions = c.broker;
  if (c.tls) {
    certs = MakeCertificates(dir.path().string());
    brokerOptions.tls = &certs;
  }
  Broker broker(dir.path().string(), brokerOptions);
  broker.Start();
  Subscriber sub(broker, "korvel/#", dir.path().string());
  ASSERT_TRUE(sub.WaitReady(broker));

  auto env = BaseEnv(dir.File("out"), dir.File("conveyor.mp4"));
  env["MQTT_URL"] = broker.URL();
  env["CAMERA_NAME"] = "Line 1";
  if (!c.user.empty()) env["MQTT_USERNAME"] = c.user;
  if (!c.password.empty()) env["MQTT_PASSWORD"] = c.password;
  if (c.tls) env["MQTT_CA_FILE"] = c.untrustedCA ? certs.otherCAFile : certs.caFile;
  for (const auto& [k, v] : c.env) env[k] = v;
  Process counter({CounterBin()}, env, dir.path().string());
  ASSERT_EQ(counter.Wait(seconds(120)), 0) << counter.Stderr();
  const std::string out = counter.Stdout();
  const std::string db = dir.File("out/korvel_counter.db");
  const long long batches = static_cast<long long>(truth["batches"].size());
  const bool discarding = c.env.count("MIN_OBJECT_PER_BATCH") != 0;

  // The password is never printed.
  if (!c.password.empty()) {
    EXPECT_EQ(out.find(c.password), std::string::npos) << out;
    EXPECT_EQ(counter.Stderr().find(c.password), std::string::npos);
  }
  // Counting goes on whatever the broker does.
  EXPECT_EQ(batchCount(db), discarding ? 0 : batches) << out;
  if (!c.delivered) {
    EXPECT_EQ(CountLines(out, c.problem), 1) << out;
    EXPECT_EQ(CountLines(out, "MQTT: "), 2) << out;  // the start line and the problem
    EXPECT_EQ(outboxLength(db), batches);            // every event waits for a fixed setting
    EXPECT_TRUE(closedEvents(sub.Messages()).empty());
    return;
  }
  // A clean stop leaves "offline" as the retained status.
  ASSERT_TRUE(sub.WaitFor(
      [](const auto& m) { return stateOf(lastOn(m, "korvel/line_1/status")) == "offline"; },
      seconds(10)))
      << out;
  const std::vector<Message> messages = sub.Messages();
  const std::vector<nlohmann::json> events = closedEvents(messages);
  ASSERT_EQ(static_cast<long long>(events.size()), batches) << out;
  EXPECT_EQ(outboxLength(db), 0);
  EXPECT_EQ(CountLines(out, "MQTT: connected to 127.0.0.1:"), 1) << out;
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE("event " + std::to_string(i));
    const auto& e = events[i];
    EXPECT_EQ(e["camera_name"], "Line 1");
    EXPECT_EQ(e["object_label"], "ayam-potong");
    EXPECT_EQ(e["closed_by"], "talenan");
    EXPECT_EQ(e["stored"], !discarding);
    EXPECT_EQ(e["count"], truth["batches"][i]["crossed"]["rtl"]);
  }
  if (discarding) {
    // A discarded batch's number goes to the next batch; the ids stay apart.
    for (const auto& e : events) EXPECT_EQ(e["batch_number"], 1);
    // Nothing stored: the day's totals, published on connecting, stay zeros.
    const auto day = nlohmann::json::parse(lastOn(messages, "korvel/line_1/day"), nullptr, false);
    ASSERT_TRUE(day.is_object()) << lastOn(messages, "korvel/line_1/day");
    EXPECT_EQ(day["total_count"], 0);
    EXPECT_EQ(day["total_batches"], 0);
    EXPECT_EQ(day["last_batch_number"], 0);
    return;
  }
  EXPECT_EQ(storedRows(events), dbBatches(db));
  const Rows summary = Query(db,
                             "SELECT counting_date, total_count, total_batches FROM "
                             "daily_summaries");
  ASSERT_EQ(summary.size(), 1u);
  const auto day = nlohmann::json::parse(lastOn(messages, "korvel/line_1/day"), nullptr, false);
  ASSERT_TRUE(day.is_object());
  EXPECT_EQ((Rows{{day["counting_date"].get<std::string>(),
                   std::to_string(day["total_count"].get<long long>()),
                   std::to_string(day["total_batches"].get<long long>())}}),
            summary);
  // Every event names the database; its id leads the event's id.
  const Rows databaseID = Query(db, "SELECT database_id FROM database_identity");
  ASSERT_EQ(databaseID.size(), 1u);
  for (const auto& e : events) EXPECT_EQ(e["database_id"], databaseID[0][0]);
  EXPECT_EQ(events.back()["event_id"], databaseID[0][0] + "/Line 1/ayam-potong/" + summary[0][0] +
                                           "/" + std::to_string(batches));
  // No batch is open at the end.
  EXPECT_EQ(lastOn(messages, "korvel/line_1/batch/open"), "(null)");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MqttFileRunTest,
    ::testing::Values(
        FileCase{"stored_anonymous", {}},
        FileCase{"discarded", {}, false, false, "", "", {{"MIN_OBJECT_PER_BATCH", "100"}}},
        FileCase{"password", {"line1", "s3cret pass"}, false, false, "line1", "s3cret pass"},
        FileCase{"wrong_password",
                 {"line1", "s3cret pass"},
                 false,
                 false,
                 "line1",
                 "wrong",
                 {},
                 false,
                 "refused the connection: Connection Refused: not authorised."},
        FileCase{"tls", {}, true},
        FileCase{"untrusted_certificate",
                 {},
                 true,
                 true,
                 "",
                 "",
                 {},
                 false,
                 "A TLS error occurred. (check MQTT_CA_FILE and the broker's certificate"}),
    [](const ::testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A live stream (the short conveyor served in a loop), with faults.

class MqttLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Generate(dir_.File("conveyor.mp4"), kShortConveyor).contains("batches"));
    const int port = FreePort();
    server_ = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/python3", ServersDir() + "/http_ts_server.py", "--port",
                                 std::to_string(port), dir_.File("conveyor.mp4")},
        std::map<std::string, std::string>{}, dir_.path().string());
    ASSERT_TRUE(server_->WaitForStdout("READY", seconds(60))) << server_->Stderr();
    env_ = BaseEnv(dir_.File("out"), "http://127.0.0.1:" + std::to_string(port) + "/live.ts");
    env_["WARMUP_FRAMES"] = "3";
    env_["MQTT_URL"] = broker_.URL();
  }
  void TearDown() override {
    if (server_) server_->SignalGroup(SIGTERM);
  }

  std::unique_ptr<Process> startCounter() {
    return std::make_unique<Process>(std::vector<std::string>{CounterBin()}, env_,
                                     dir_.path().string());
  }
  // Waits until the database holds at least n stored batches.
  bool waitForBatches(long long n) {
    return waitUntil([&] { return batchCount(db_) >= n; }, seconds(60));
  }
  // Waits until every stored batch of the database has arrived, in order.
  bool waitForAll(const Subscriber& sub) {
    return sub.WaitFor([&](const auto& m) { return storedRows(closedEvents(m)) == dbBatches(db_); },
                       seconds(30));
  }
  std::string status(const Subscriber& sub) const {
    return stateOf(lastOn(sub.Messages(), "korvel/cc1/status"));
  }

  TempDir dir_;
  Broker broker_{dir_.path().string()};
  std::unique_ptr<Process> server_;
  std::map<std::string, std::string> env_;
  const std::string db_ = dir_.File("out/korvel_counter.db");
};

TEST_F(MqttLiveTest, BrokerAwayAtStartAndKilledMidRunLosesNoEvent) {
  // The subscriber's session outlives the broker's restarts.
  broker_.Start();
  Subscriber sub(broker_, "korvel/#", dir_.path().string());
  ASSERT_TRUE(sub.WaitReady(broker_));
  broker_.Kill();

  // 1. No broker when the service starts: counting goes on, events wait.
  auto counter = startCounter();
  ASSERT_TRUE(waitForBatches(1)) << counter->Stdout();
  broker_.Start();
  ASSERT_TRUE(waitForAll(sub)) << counter->Stdout();
  EXPECT_TRUE(sub.WaitFor([&](const auto&) { return status(sub) == "online"; }, seconds(10)));
  // The open batch is announced while it runs.
  EXPECT_TRUE(sub.WaitFor(
      [](const auto& m) {
        for (const Message& msg : m)
          if (msg.topic == "korvel/cc1/batch/open" &&
              msg.payload.find("\"count\":") != std::string::npos)
            return true;
        return false;
      },
      seconds(20)));

  // 2. The broker dies in the middle of the run and comes back.
  broker_.Kill();
  const long long before = batchCount(db_);
  ASSERT_TRUE(waitForBatches(before + 1)) << counter->Stdout();
  EXPECT_GE(outboxLength(db_), 1);
  broker_.Start();
  ASSERT_TRUE(waitForAll(sub)) << counter->Stdout();

  counter->Signal(SIGTERM);
  ASSERT_EQ(counter->Wait(seconds(30)), 0);
  EXPECT_TRUE(sub.WaitFor([&](const auto&) { return status(sub) == "offline"; }, seconds(10)));
  EXPECT_EQ(storedRows(closedEvents(sub.Messages())), dbBatches(db_));
  EXPECT_EQ(outboxLength(db_), 0);
  // One line per problem, however many retries each outage took.
  const std::string out = counter->Stdout();
  const std::string address = "127.0.0.1:" + std::to_string(broker_.port());
  // (The first outage took several retries; the second may end at the first.)
  const int refused =
      CountLines(out, "MQTT: cannot connect to " + address + ": Connection refused");
  EXPECT_GE(refused, 1) << out;
  EXPECT_LE(refused, 2) << out;
  EXPECT_EQ(CountLines(out, "MQTT: connection to " + address + " lost"), 1) << out;
  EXPECT_EQ(CountLines(out, "MQTT: connected to " + address), 2) << out;
}

TEST_F(MqttLiveTest, KilledServiceSendsItsOutboxAfterRestartAndShowsOffline) {
  broker_.Start();
  Subscriber sub(broker_, "korvel/#", dir_.path().string());
  ASSERT_TRUE(sub.WaitReady(broker_));
  auto first = startCounter();
  ASSERT_TRUE(sub.WaitFor([&](const auto&) { return status(sub) == "online"; }, seconds(30)))
      << first->Stdout();

  // Events pile up while the broker is away; then the service is killed.
  broker_.Kill();
  ASSERT_TRUE(waitForBatches(batchCount(db_) + 1)) << first->Stdout();
  first->Signal(SIGKILL);
  first->Wait(seconds(10));
  const long long waiting = outboxLength(db_);
  ASSERT_GE(waiting, 1);

  // Restarted, with the broker back: every stored batch arrives.
  broker_.Start();
  auto second = startCounter();
  ASSERT_TRUE(second->WaitForStdout(std::to_string(waiting) + " event(s) waiting in the outbox",
                                    seconds(30)))
      << second->Stdout();
  ASSERT_TRUE(waitForAll(sub)) << second->Stdout();
  EXPECT_TRUE(sub.WaitFor([&](const auto&) { return status(sub) == "online"; }, seconds(10)));

  // A killed service shows as offline: the broker sends its last will.
  ASSERT_TRUE(waitUntil([&] { return outboxLength(db_) == 0; }, seconds(10)));
  second->Signal(SIGKILL);
  second->Wait(seconds(10));
  EXPECT_TRUE(sub.WaitFor([&](const auto&) { return status(sub) == "offline"; }, seconds(10)));
  EXPECT_EQ(storedRows(closedEvents(sub.Messages())), dbBatches(db_));
}

// ---------------------------------------------------------------------------
// Retained state from the store: one batch that the inactivity timeout closes
// while the camera is out (the stream has ended and cannot be reopened), the
// service killed right after its event, a broker that comes back without its
// retained messages, and a source given up on.

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

// The retained payload of a topic as JSON (null when there is none within 5 s).
nlohmann::json retainedJSON(const Broker& broker, const std::string& topic) {
  return nlohmann::json::parse(support::FirstMessage(broker, topic), nullptr, false);
}

TEST(MqttRetainedTest, RetainedStateFollowsTheStoreThroughKillsBrokerRestartsAndGivingUp) {
  TempDir dir;
  const nlohmann::json truth =
      Generate(dir.File("conveyor.mp4"), {"--scenario", "basic", "--size", "640x360", "--fps", "30",
                                          "--speed", "6", "--chickens", "3", "--batches", "1",
                                          "--no-final-board", "--lead", "0.5", "--tail", "0.3"});
  ASSERT_TRUE(truth.contains("batches"));
  const int streamPort = FreePort();
  Process server({"/usr/bin/python3", ServersDir() + "/http_ts_server.py", "--port",
                  std::to_string(streamPort), "--once", "--no-loop", dir.File("conveyor.mp4")},
                 {}, dir.path().string());
  ASSERT_TRUE(server.WaitForStdout("READY", seconds(60))) << server.Stderr();
  Broker broker(dir.path().string());
  broker.Start();
  Subscriber sub(broker, "korvel/cc1/batch/closed", dir.path().string());
  ASSERT_TRUE(sub.WaitReady(broker));
  const std::string db = dir.File("out/korvel_counter.db");

  // 1. The stream ends while the batch is open; reopening fails, so the
  // timeout closes the batch during the outage. The event waits until the
  // outage's seconds in the batch are settled and says what the view says.
  auto env =
      BaseEnv(dir.File("out"), "http://127.0.0.1:" + std::to_string(streamPort) + "/live.ts");
  env["WARMUP_FRAMES"] = "0";
  env["MQTT_URL"] = broker.URL();
  env["BATCH_TIMEOUT_SECONDS"] = "2";
  auto first =
      std::make_unique<Process>(std::vector<std::string>{CounterBin()}, env, dir.path().string());
  ASSERT_TRUE(sub.WaitFor([](const auto& m) { return !closedEvents(m).empty(); }, seconds(60)))
      << first->Stdout();
  // The view's figure once the outage has been seen past the batch's end
  // (it cannot change after that), with the service still running.
  ASSERT_TRUE(waitUntil(
      [&] {
        return Query(db,
                     "SELECT count(*) FROM outages o, batches b WHERE julianday(o.last_seen) >= "
                     "julianday(b.end_time, '+1 second')") == Rows{{"1"}};
      },
      seconds(10)));
  // Then killed, with the stream's outage still open.
  first->Signal(SIGKILL);
  first->Wait(seconds(10));
  const nlohmann::json event = closedEvents(sub.Messages())[0];
  EXPECT_EQ(event["closed_by"], "timeout") << first->Stdout();
  const Rows view =
      Query(db, "SELECT round(outage_seconds, 3), o.counting_date FROM batch_outages o");
  ASSERT_EQ(view.size(), 1u);
  EXPECT_GT(event["outage_seconds"].get<double>(), 0);
  EXPECT_NEAR(event["outage_seconds"].get<double>(), std::stod(view[0][0]), 0.0011)
      << event.dump() << "\n"
      << first->Stdout();
  const std::string date = view[0][1];
  const Rows databaseID = Query(db, "SELECT database_id FROM database_identity");
  ASSERT_EQ(databaseID.size(), 1u);
  EXPECT_EQ(event["event_id"], databaseID[0][0] + "/CC1/ayam-potong/" + date + "/1");
  const long long count = event["count"].get<long long>();

  // 2. The broker comes back without its retained messages, and holds a
  // stale open batch: the closed batch 1, as a board killed before it could
  // clear it leaves it. The state file holds an open batch 2 (its last
  // chicken counted before the kill).
  broker.Kill();
  broker.ForgetState();
  broker.Start();
  support::PublishRetained(
      broker, "korvel/cc1/batch/open",
      R"({"camera_name":"CC1","object_label":"ayam-potong","counting_date":")" + date +
          R"(","batch_number":1,"count":)" + std::to_string(count) + R"(,"start_time":")" +
          event["start_time"].get<std::string>() + R"("})");
  const std::string openStart = event["end_time"];
  writeFile(dir.File("out/current_batch.json"),
            "{\"counting_date\":\"" + date + "\",\"batch_number\":2,\"count\":1,\"start_time\":\"" +
                openStart + "\",\"last_detection_time\":\"" + openStart +
                "\",\"counted_event_ids\":[\"900\"]}");
  const std::string openBatch =
      R"({"camera_name":"CC1","object_label":"ayam-potong","counting_date":")" + date +
      R"(","batch_number":2,"count":1,"start_time":")" + openStart + R"("})";
  const std::string day = R"({"camera_name":"CC1","object_label":"ayam-potong","counting_date":")" +
                          date + R"(","total_count":)" + std::to_string(count) +
                          R"(,"total_batches":1,"last_batch_number":1})";

  // 3. Restarted on a camera that does not answer: no batch is stored, yet
  // the day's totals, the open batch of the state file and the status with
  // the page's address are published on connecting.
  env["SOURCE"] = "http://127.0.0.1:" + std::to_string(FreePort()) + "/live.ts";
  env["MAX_RECONNECT_ATTEMPTS"] = "10";
  env.erase("BATCH_TIMEOUT_SECONDS");  // the resumed batch stays open
  env["HTTP_PUBLIC_URL"] = "http://line3.local:8080/";
  Process second({CounterBin()}, env, dir.path().string());
  ASSERT_TRUE(second.WaitForStdout("MQTT: connected to", seconds(30))) << second.Stdout();
  const auto checkRetained = [&] {
    EXPECT_TRUE(waitUntil(
        [&] {
          return support::WithoutVersion(support::FirstMessage(broker, "korvel/cc1/batch/open")) ==
                 openBatch;
        },
        seconds(10)))
        << support::WithoutVersion(support::FirstMessage(broker, "korvel/cc1/batch/open"));
    EXPECT_EQ(support::WithoutVersion(support::FirstMessage(broker, "korvel/cc1/day")), day);
    const nlohmann::json status = retainedJSON(broker, "korvel/cc1/status");
    EXPECT_EQ(status.value("state", ""), "online") << status.dump();
    EXPECT_EQ(status.value("http_public_url", ""), "http://line3.local:8080");
    EXPECT_EQ(status.value("open_batch_number", 0), 2);
    EXPECT_EQ(status.value("closed_total", -1), count);
    EXPECT_EQ(status.value("today_total", -1), count + 1);
  };
  checkRetained();

  // 4. The broker restarts without its retained messages again: the
  // reconnection brings all three back.
  broker.Kill();
  broker.ForgetState();
  broker.Start();
  ASSERT_TRUE(waitUntil([&] { return CountLines(second.Stdout(), "MQTT: connected to") == 2; },
                        seconds(15)))
      << second.Stdout();
  checkRetained();

  // 5. Giving up on the source keeps the batch open for the next start; the
  // retained open batch stays that batch.
  ASSERT_EQ(second.Wait(seconds(60)), 2) << second.Stdout();
  EXPECT_NE(second.Stdout().find("Keeping batch #2 open for the next start"), std::string::npos)
      << second.Stdout();
  EXPECT_TRUE(std::filesystem::exists(dir.File("out/current_batch.json")));
  EXPECT_EQ(support::WithoutVersion(support::FirstMessage(broker, "korvel/cc1/batch/open")),
            openBatch);
  EXPECT_EQ(stateOf(support::FirstMessage(broker, "korvel/cc1/status")), "offline");
}

// ---------------------------------------------------------------------------
// Two lines, one broker.

TEST(MqttTwoLinesTest, TwoInstancesPublishSideBySide) {
  TempDir dir;
  ASSERT_TRUE(Generate(dir.File("conveyor.mp4"), kShortConveyor).contains("batches"));
  Broker broker(dir.path().string());
  broker.Start();
  Subscriber sub(broker, "korvel/#", dir.path().string());
  ASSERT_TRUE(sub.WaitReady(broker));

  struct Line {
    const char* camera;
    const char* prefix;
  } lines[] = {{"Line 1", "korvel/line_1"}, {"Line#2", "korvel/line_2"}};
  std::vector<std::unique_ptr<Process>> counters;
  for (const Line& line : lines) {
    auto env = BaseEnv(dir.File(line.camera), dir.File("conveyor.mp4"));
    env["CAMERA_NAME"] = line.camera;
    env["MQTT_URL"] = broker.URL();
    counters.push_back(std::make_unique<Process>(std::vector<std::string>{CounterBin()}, env,
                                                 dir.path().string()));
  }
  for (size_t i = 0; i < counters.size(); ++i) {
    SCOPED_TRACE(lines[i].camera);
    ASSERT_EQ(counters[i]->Wait(seconds(120)), 0) << counters[i]->Stderr();
    const std::string out = counters[i]->Stdout();
    // Each has its own client id: neither pushes the other off the broker.
    EXPECT_EQ(CountLines(out, " lost"), 0) << out;
    EXPECT_EQ(CountLines(out, "MQTT: connected to"), 1) << out;
  }
  for (const Line& line : lines) {
    SCOPED_TRACE(line.camera);
    const std::string prefix = line.prefix;
    const std::string db = dir.File(std::string(line.camera) + "/korvel_counter.db");
    ASSERT_FALSE(dbBatches(db).empty());
    EXPECT_TRUE(sub.WaitFor(
        [&](const auto& m) { return storedRows(closedEvents(m, prefix + "/")) == dbBatches(db); },
        seconds(10)));
    EXPECT_TRUE(sub.WaitFor(
        [&](const auto& m) { return stateOf(lastOn(m, prefix + "/status")) == "offline"; },
        seconds(10)));
    for (const auto& e : closedEvents(sub.Messages(), prefix + "/")) {
      EXPECT_EQ(e["camera_name"], line.camera);
    }
  }
}

}  // namespace
}  // namespace e2e
