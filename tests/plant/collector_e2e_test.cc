// korvel-plant's collector end to end: simulated boards publish QoS 1
// batch events to a real mosquitto while the collector (the built binary)
// is killed, PostgreSQL stops, the broker restarts and a second collector
// runs beside the first; every event is stored exactly once. At a broker
// that wants a user name and password, the collector logs in with its
// credentials, and one that refuses them is said once and retried.
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shared/common/mutex.h"
#include "shared/common/strfmt.h"
#include "support/broker.h"
#include "support/free_port.h"
#include "support/postgres_server.h"
#include "support/process.h"
#include "support/testing.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// One event a board announces: its topic, payload, event_id and count.
struct Event {
  std::string topic, payload, eventID;
  int64_t count = 0;
  bool stored = true;
};

// A board's closed batch in the new form (database_id) or, for the third
// line, the old form.
Event MakeEvent(int line, int number, int64_t count, bool stored) {
  const std::string camera = "CC" + std::to_string(line);
  const std::string databaseID = common::Sprintf("%032x", line);
  std::string key = camera + "/ayam/2026-12-20/" + std::to_string(number);
  if (!stored) key += "/discarded-" + std::to_string(number);
  const bool oldForm = line == 3;
  Event e;
  e.topic = "korvel/cc" + std::to_string(line) + "/batch/closed";
  e.eventID = oldForm ? key : databaseID + "/" + key;
  e.count = count;
  e.stored = stored;
  e.payload =
      "{\"event_id\":\"" + e.eventID + "\"," +
      (oldForm ? "" : "\"database_id\":\"" + databaseID + "\",") + "\"camera_name\":\"" + camera +
      "\",\"object_label\":\"ayam\",\"counting_date\":\"2026-12-20\",\"batch_number\":" +
      std::to_string(number) + ",\"count\":" + std::to_string(count) +
      ",\"start_time\":\"2026-12-20T08:00:00+07:00\",\"end_time\":\"2026-12-20T08:01:00+07:00\","
      "\"duration_seconds\":60.0,\"outage_seconds\":0.0,\"closed_by\":\"timeout\","
      "\"stored\":" +
      (stored ? "true" : "false") + "}";
  return e;
}

// Simulated boards: one libmosquitto client that publishes with QoS 1 and
// keeps every message until the broker acknowledged it, publishing it again
// (as a board's outbox does) when the broker lost it.
class Boards {
 public:
  // With a user, the boards log in with it and its password.
  explicit Boards(int port, const std::string& user = "", const std::string& password = "") {
    mosquitto_lib_init();
    client_ = mosquitto_new("simulated-boards", true, this);
    if (!user.empty()) {
      EXPECT_EQ(mosquitto_username_pw_set(client_, user.c_str(), password.c_str()),
                MOSQ_ERR_SUCCESS);
    }
    mosquitto_publish_callback_set(client_, [](mosquitto*, void* self, int mid) {
      static_cast<Boards*>(self)->acknowledged(mid);
    });
    mosquitto_reconnect_delay_set(client_, 1, 1, false);
    EXPECT_EQ(mosquitto_connect(client_, "127.0.0.1", port, 10), MOSQ_ERR_SUCCESS);
    mosquitto_loop_start(client_);
  }
  ~Boards() {
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, true);
    mosquitto_destroy(client_);
    mosquitto_lib_cleanup();
  }

  void Publish(const std::string& topic, const std::string& payload, bool retain = false) {
    common::MutexLock lock(mu_);
    int mid = 0;
    mosquitto_publish(client_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                      payload.data(), 1, retain);
    pending_[mid] = {topic, payload, retain};
  }

  // Waits until the broker acknowledged everything, publishing again what it
  // has not acknowledged within a few seconds; false after timeout.
  bool Settle(seconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    auto republish = std::chrono::steady_clock::now() + seconds(4);
    while (std::chrono::steady_clock::now() < end) {
      {
        common::MutexLock lock(mu_);
        if (pending_.empty()) return true;
      }
      if (std::chrono::steady_clock::now() > republish) {
        std::map<int, Message> again;
        {
          common::MutexLock lock(mu_);
          again.swap(pending_);
        }
        for (const auto& [mid, m] : again) Publish(m.topic, m.payload, m.retain);
        republish = std::chrono::steady_clock::now() + seconds(4);
      }
      std::this_thread::sleep_for(milliseconds(50));
    }
    return false;
  }

 private:
  struct Message {
    std::string topic, payload;
    bool retain = false;
  };
  void acknowledged(int mid) {
    common::MutexLock lock(mu_);
    pending_.erase(mid);
  }

  mosquitto* client_ = nullptr;
  common::Mutex mu_;
  std::map<int, Message> pending_ GUARDED_BY(mu_);
};

class CollectorE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.File("broker"));
    broker_ = std::make_unique<support::Broker>(dir_.File("broker"));
    broker_->Start();
  }

  // Starts a collector with its own client id (and the share group, when given).
  std::unique_ptr<support::Process> startCollector(const std::string& clientID,
                                                   const std::string& group) {
    std::string work = dir_.File(clientID + "-" + std::to_string(runs_++));
    std::filesystem::create_directories(work);
    std::map<std::string, std::string> env = {
        {"PLANT_DB_URL", pg_.Url()},
        {"PLANT_MQTT_URL", broker_->URL()},
        {"PLANT_MQTT_CLIENT_ID", clientID},
        // The plant page on a port of its own.
        {"PLANT_HTTP_LISTEN", "127.0.0.1:" + std::to_string(support::FreePort())},
    };
    if (!group.empty()) env["PLANT_MQTT_SHARE_GROUP"] = group;
    return std::make_unique<support::Process>(
        std::vector<std::string>{KORVEL_BIN_DIR "/korvel-plant"}, env, work);
  }

  // Waits until the database holds n batches; false after timeout.
  bool waitForBatches(size_t n, seconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (pg_.Psql("SELECT count(*) FROM batches") == std::to_string(n)) return true;
      std::this_thread::sleep_for(milliseconds(200));
    }
    return false;
  }

  // Every event exactly once, with its count; and the day totals of the
  // stored ones.
  void expectStoredOnce(const std::vector<Event>& events) {
    std::set<std::string> ids;
    std::map<std::string, int64_t> chickens;
    for (const Event& e : events) {
      ids.insert(e.eventID + ":" + std::to_string(e.count));
      if (e.stored) chickens[e.topic.substr(7, 3)] += e.count;
    }
    std::string expected;
    for (const std::string& id : ids) expected += (expected.empty() ? "" : "\n") + id;
    EXPECT_EQ(pg_.Psql("SELECT event_id || ':' || count FROM batches  ORDER BY (event_id || ':' || "
                       "count) COLLATE \"C\""),
              expected);
    std::string days;
    for (const auto& [level, total] : chickens) {
      days += (days.empty() ? "" : "\n") + level + ":" + std::to_string(total);
    }
    EXPECT_EQ(pg_.Psql("SELECT l.topic || ':' || d.chickens FROM line_days d JOIN lines l "
                       "USING (camera) ORDER BY 1"),
              days);
  }

  support::TempDir dir_;
  support::PostgresServer pg_;
  std::unique_ptr<support::Broker> broker_;
  int runs_ = 0;
};

TEST_F(CollectorE2E, EveryEventStoredOnceThroughKillsOutagesAndTwoCollectors) {
  std::mt19937 random(22);
  std::vector<Event> events;
  int number = 0;
  auto nextEvents = [&](int n) {
    std::vector<Event> made;
    for (int i = 0; i < n; ++i) {
      ++number;
      int line = 1 + number % 3;
      made.push_back(MakeEvent(line, number, 1 + random() % 200, number % 7 != 0));
    }
    events.insert(events.end(), made.begin(), made.end());
    return made;
  };
  Boards boards(broker_->port());
  auto collector = startCollector("plant-a", "plant");
  ASSERT_TRUE(collector->WaitForStdout("subscribed to", seconds(15))) << collector->Stderr();
  EXPECT_NE(collector->Stdout().find("Collector: connected to PostgreSQL"), std::string::npos);

  // Hostile messages among the events: each refused once, none stored.
  boards.Publish("korvel/cc1/batch/closed", "not json");
  boards.Publish("korvel/cc1/batch/closed", std::string(10 * 1024 * 1024, 'x'));
  Event negative = MakeEvent(1, 9999, 5, true);
  std::string payload = negative.payload;
  payload.replace(payload.find("\"count\":5"), 9, "\"count\":-5");
  boards.Publish(negative.topic, payload);
  ASSERT_TRUE(boards.Settle(seconds(20)));
  for (int i = 0; i < 50 && collector->Stderr().find("\"count\" is -5") == std::string::npos; ++i) {
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_NE(collector->Stderr().find("Collector: refused korvel/cc1/batch/closed: not JSON\n"),
            std::string::npos)
      << collector->Stderr();
  EXPECT_NE(collector->Stderr().find("payload of 10485760 bytes is over the 65536-byte limit"),
            std::string::npos);
  EXPECT_NE(collector->Stderr().find("\"count\" is -5, below 0"), std::string::npos);

  // 1. The collector SIGKILLed at random moments while events flow.
  for (int kill = 0; kill < 20; ++kill) {
    for (const Event& e : nextEvents(8)) {
      boards.Publish(e.topic, e.payload);
      // Some events come twice, as after a board's crash.
      if (random() % 5 == 0) boards.Publish(e.topic, e.payload);
    }
    std::this_thread::sleep_for(milliseconds(random() % 120));
    collector->Signal(SIGKILL);
    collector->Wait(seconds(5));
    collector = startCollector("plant-a", "plant");
  }
  ASSERT_TRUE(boards.Settle(seconds(20)));
  ASSERT_TRUE(waitForBatches(events.size(), seconds(30)));
  expectStoredOnce(events);

  // 2. PostgreSQL stopped for a while, then started again.
  ASSERT_TRUE(collector->WaitForStdout("subscribed to", seconds(10)));
  ASSERT_TRUE(pg_.Stop());
  for (const Event& e : nextEvents(20)) boards.Publish(e.topic, e.payload);
  ASSERT_TRUE(boards.Settle(seconds(20)));
  std::this_thread::sleep_for(seconds(2));
  ASSERT_TRUE(pg_.Start());
  ASSERT_TRUE(waitForBatches(events.size(), seconds(30))) << collector->Stderr();
  expectStoredOnce(events);
  EXPECT_TRUE(collector->WaitForStdout("Collector: PostgreSQL is back", seconds(5)));
  const std::string err = collector->Stderr();
  size_t first = err.find("Collector: PostgreSQL unavailable (");
  EXPECT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find("Collector: PostgreSQL unavailable (", first + 1), std::string::npos)
      << "the outage is reported once: " << err;

  // 3. The broker killed and restarted mid-flow (its persistence keeps the
  // collector's session).
  std::vector<Event> batch3 = nextEvents(30);
  for (size_t i = 0; i < batch3.size(); ++i) {
    boards.Publish(batch3[i].topic, batch3[i].payload);
    if (i == 15) {
      std::this_thread::sleep_for(milliseconds(100));
      broker_->Kill();
      broker_->Start();
    }
  }
  ASSERT_TRUE(boards.Settle(seconds(30)));
  ASSERT_TRUE(waitForBatches(events.size(), seconds(30))) << collector->Stderr();
  expectStoredOnce(events);

  // 4. Two collectors at once: a second one beside the first, with a plain
  // subscription (it hears every event the first hears), and the first
  // killed once more while both run.
  auto second = startCollector("plant-b", "");
  ASSERT_TRUE(second->WaitForStdout("subscribed to", seconds(15))) << second->Stderr();
  ASSERT_TRUE(collector->WaitForStdout("subscribed to", seconds(15))) << collector->Stderr();
  std::vector<Event> batch4 = nextEvents(60);
  for (size_t i = 0; i < batch4.size(); ++i) {
    boards.Publish(batch4[i].topic, batch4[i].payload);
    if (i == 30) {
      collector->Signal(SIGKILL);
      collector->Wait(seconds(5));
      collector = startCollector("plant-a", "plant");
    }
  }
  ASSERT_TRUE(boards.Settle(seconds(20)));
  ASSERT_TRUE(waitForBatches(events.size(), seconds(30)));
  // Both had their share of the work: the plain subscriber saw all.
  std::this_thread::sleep_for(milliseconds(500));
  expectStoredOnce(events);
  EXPECT_EQ(pg_.Psql("SELECT count(*) FROM lines"), "3");

  // A clean stop.
  second->Signal(SIGTERM);
  EXPECT_EQ(second->Wait(seconds(10)), 0);
  collector->Signal(SIGTERM);
  EXPECT_EQ(collector->Wait(seconds(10)), 0);
}

}  // namespace

namespace {

// The collector at a broker that wants a user name and password (no
// anonymous clients). Every run uses the same client id, so that what the
// boards publish while a run is refused waits in its session at the broker.
// Each case starts a collector, publishes one closed batch and checks what
// came of it; a refused run is left as it stands (stopped) or mended at the
// broker while it keeps retrying.
TEST(CollectorAuthE2E, LogsInWithItsCredentialsAndSaysOnceWhenRefused) {
  const std::string kFilePassword = "file-pass 1";  // the collector's, in its file
  const std::string kStalePassword = "stale-pass";  // beside the file, which wins
  const std::string kMendedPassword = "mended-pass";
  support::TempDir dir;
  std::filesystem::create_directories(dir.File("broker"));
  support::Broker broker(dir.File("broker"), {.user = "board", .password = "board-pass"});
  broker.SetPassword("korvel-plant", kFilePassword);
  broker.Start();
  support::PostgresServer pg;
  Boards boards(broker.port(), "board", "board-pass");
  const std::string passwordFile = dir.File("plant.pass");
  std::ofstream(passwordFile) << kFilePassword << "\n";

  const std::string refused = "Collector: cannot connect to " + broker.URL() +
                              ": broker refused the connection: not authorized (check "
                              "PLANT_MQTT_USERNAME and PLANT_MQTT_PASSWORD)\n";
  struct Case {
    const char* name;
    std::map<std::string, std::string> credentials;
    bool refused;       // the broker refuses the run (one line, retried)
    bool mendAtBroker;  // its password is then given to the collector's user at the broker
    int stored;         // batches in the database at the end of the case
  };
  const Case cases[] = {
      {"the right password, from its file",
       {{"PLANT_MQTT_USERNAME", "korvel-plant"},
        {"PLANT_MQTT_PASSWORD", kStalePassword},
        {"PLANT_MQTT_PASSWORD_FILE", passwordFile}},
       false,
       false,
       1},
      {"no credentials", {}, true, false, 1},
      {"a wrong password, mended at the broker",
       {{"PLANT_MQTT_USERNAME", "korvel-plant"}, {"PLANT_MQTT_PASSWORD", kMendedPassword}},
       true,
       true,
       3},
  };
  const std::string brokerLog = dir.File("broker") + "/mosquitto.log";
  auto refusals = [&] {
    const std::string log = support::ReadFile(brokerLog);
    size_t n = 0;
    for (size_t at = log.find("not authorised"); at != std::string::npos;
         at = log.find("not authorised", at + 1)) {
      ++n;
    }
    return n;
  };
  auto waitForStored = [&](int n, seconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (pg.Psql("SELECT count(*) FROM batches") == std::to_string(n)) return true;
      std::this_thread::sleep_for(milliseconds(100));
    }
    return false;
  };
  int number = 0;
  int storedBefore = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> env = c.credentials;
    env["PLANT_DB_URL"] = pg.Url();
    env["PLANT_MQTT_URL"] = broker.URL();
    env["PLANT_HTTP_LISTEN"] = "127.0.0.1:" + std::to_string(support::FreePort());
    const std::string work = dir.File("run-" + std::to_string(number));
    std::filesystem::create_directories(work);
    const size_t refusedBefore = refusals();
    support::Process plant({KORVEL_BIN_DIR "/korvel-plant"}, env, work);
    if (!c.refused) {
      ASSERT_TRUE(plant.WaitForStdout("subscribed to", seconds(15))) << plant.Stderr();
    }
    ++number;
    Event event = MakeEvent(1, number, 10 * number, true);
    boards.Publish(event.topic, event.payload);
    ASSERT_TRUE(boards.Settle(seconds(10)));
    if (c.refused) {
      // Refused and retried with the back-off (0.25 s, 0.5 s, 1 s, ...): three
      // attempts and more at the broker, one line on the console.
      for (int i = 0; i < 100 && refusals() < refusedBefore + 3; ++i) {
        std::this_thread::sleep_for(milliseconds(50));
      }
      EXPECT_GE(refusals(), refusedBefore + 3) << support::ReadFile(brokerLog);
      EXPECT_EQ(plant.Stderr(), refused);
      EXPECT_EQ(plant.Stdout().find("subscribed to"), std::string::npos);
      EXPECT_EQ(pg.Psql("SELECT count(*) FROM batches"), std::to_string(storedBefore))
          << "nothing is stored while refused";
    }
    if (c.mendAtBroker) {
      broker.SetPassword("korvel-plant", kMendedPassword);
      EXPECT_TRUE(plant.WaitForStdout("subscribed to", seconds(15))) << plant.Stderr();
    }
    EXPECT_TRUE(waitForStored(c.stored, seconds(15))) << plant.Stderr();
    storedBefore = c.stored;
    plant.Signal(SIGTERM);
    EXPECT_EQ(plant.Wait(seconds(10)), 0);
    if (c.refused) {
      EXPECT_EQ(plant.Stderr(), refused) << "said once, not once per retry";
    }
    // The password is never printed.
    for (const std::string& password : {kFilePassword, kStalePassword, kMendedPassword}) {
      EXPECT_EQ(plant.Stdout().find(password), std::string::npos) << plant.Stdout();
      EXPECT_EQ(plant.Stderr().find(password), std::string::npos) << plant.Stderr();
    }
  }
  // The batch published while the run without credentials was refused waited
  // at the broker and was stored after the mend, with the one after it.
  EXPECT_EQ(pg.Psql("SELECT string_agg(count::text, ',' ORDER BY batch_number) FROM batches"),
            "10,20,30");
}

TEST(CollectorSettingsE2E, SettingsThatCannotWorkStopKorvelPlantAtStart) {
  support::TempDir dir;
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string line;
  };
  const Case cases[] = {
      {"another scheme",
       {{"PLANT_MQTT_URL", "http://broker"}},
       "korvel-plant: PLANT_MQTT_URL \"http://broker\" is not mqtt://host[:port]\n"},
      {"a wildcard root",
       {{"PLANT_MQTT_ROOT", "korvel/+"}},
       "korvel-plant: PLANT_MQTT_ROOT \"korvel/+\" is not a topic root\n"},
      {"a password without a user name",
       {{"PLANT_MQTT_PASSWORD", "s3cret-alone"}},
       "korvel-plant: PLANT_MQTT_PASSWORD is set without PLANT_MQTT_USERNAME (MQTT 3.1.1 sends a "
       "password only with a user name)\n"},
      {"a password file that cannot be read",
       {{"PLANT_MQTT_USERNAME", "korvel-plant"},
        {"PLANT_MQTT_PASSWORD", "s3cret-beside"},
        {"PLANT_MQTT_PASSWORD_FILE", dir.File("missing.pass")}},
       "korvel-plant: cannot read PLANT_MQTT_PASSWORD_FILE " + dir.File("missing.pass") +
           ": No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::Process plant({KORVEL_BIN_DIR "/korvel-plant"}, c.env, dir.path().string());
    EXPECT_EQ(plant.Wait(seconds(10)), 1);
    EXPECT_EQ(plant.Stderr(), c.line);
    EXPECT_EQ(plant.Stdout(), "");
  }
}

}  // namespace
