// The publisher against a real broker (Debian's mosquitto on a free
// loopback port): the outbox drains only through acknowledgements, retained
// state is left behind, and without a broker the rows stay, one line is
// printed however many retries there are, and a stop does not wait.
#include "line/mqtt/publisher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "line/batchstore/batchstore.h"
#include "line/batchstore/outbox.h"
#include "shared/common/mutex.h"
#include "support/broker.h"
#include "support/testing.h"

namespace mqtt {
namespace {

using namespace std::chrono_literals;

bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

class PublisherTest : public ::testing::Test {
 protected:
  PublisherTest() {
    batchstore::Config cfg;
    cfg.DBPath = dir_.File("counter.db");
    cfg.StateFile = dir_.File("state.json");
    cfg.CameraName = "CC1";
    cfg.ObjectLabel = "ayam-potong";
    cfg.IgnoreBatchLabelTimeout = 0;
    cfg.MinObjectPerBatch = 1;
    cfg.MinDurationPerBatch = 0;
    cfg.EventOutbox = true;
    auto store = batchstore::Store::New(cfg, [](const std::string&) {});
    EXPECT_TRUE(store.has_value());
    store_ = std::move(*store);
    settings_.url = "mqtt://127.0.0.1:" + std::to_string(port_);
    settings_.host = "127.0.0.1";
    settings_.port = port_;
    settings_.topicPrefix = "korvel/cc1";
    settings_.clientID = "publisher-test-" + std::to_string(getpid());
    settings_.cameraName = "CC1";
    settings_.objectLabel = "ayam-potong";
    opts_.firstRetry = 20ms;
    opts_.maxRetry = 40ms;
    opts_.outboxPoll = 20ms;
    opts_.statusPeriod = 100ms;
  }

  // One stored batch of n chickens.
  void storeBatch(int n) {
    for (int i = 0; i < n; ++i) store_->RecordAyamCrossing(++lastID_);
    // The cooldown of the previous board ends on the store's timer thread.
    ASSERT_TRUE(waitUntil([&] { return store_->RecordTalenanCrossing(1000 + lastID_); }, 5s));
  }
  std::unique_ptr<Publisher> start() {
    auto p = Publisher::Start(
        settings_, dir_.File("counter.db"), board_, *store_,
        [this](const std::string& line) {
          common::MutexLock lock(mu_);
          lines_.push_back(line);
        },
        opts_);
    EXPECT_TRUE(p.has_value()) << p.error().message;
    return p ? std::move(*p) : nullptr;
  }
  // The first message of a topic (retained ones come at once); "" after 5 s.
  // The retained state without the plant's ordering members (seq, database_id).
  std::string retained(const std::string& topic) {
    return support::WithoutVersion(support::FirstMessage(broker_, topic));
  }
  int linesWith(const std::string& text) {
    common::MutexLock lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }

  // A zone, as the service's environment names one: without TZ, glibc reads
  // the zone again (freeing and copying its name) at every mktime, under a
  // lock of its own that ThreadSanitizer cannot see, so the publisher's and
  // the test's counting-day reads would look like a race.
  support::ScopedTimeZone zone_{"Asia/Jakarta"};
  support::TempDir dir_;
  support::Broker broker_{dir_.path().string()};  // started by the tests that want it
  const int port_ = broker_.port();
  std::unique_ptr<batchstore::Store> store_;
  status::Board board_;
  Settings settings_;
  Publisher::Options opts_;
  int64_t lastID_ = 0;
  common::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

// The batch's row carries the seconds in which the camera was out during it.
TEST_F(PublisherTest, OutboxRowCarriesTheOutageInsideTheBatch) {
  store_->RecordAyamCrossing(++lastID_);
  const auto outageStart = common::Clock::now();
  const int64_t outage = store_->BeginOutage("dropped", outageStart);
  std::this_thread::sleep_for(1200ms);
  const auto outageEnd = common::Clock::now();
  store_->EndOutage(outage, outageEnd, "frames");
  store_->RecordAyamCrossing(++lastID_);
  ASSERT_TRUE(store_->RecordTalenanCrossing(1000));
  auto outbox = batchstore::Outbox::Open(dir_.File("counter.db"));
  ASSERT_TRUE(outbox.has_value()) << outbox.error().message;
  auto oldest = (*outbox)->Oldest();
  ASSERT_TRUE(oldest.has_value() && oldest->has_value());
  EXPECT_NEAR((*oldest)->outageSec, std::chrono::duration<double>(outageEnd - outageStart).count(),
              0.002);
}

TEST_F(PublisherTest, OutboxDrainsThroughTheBrokerAndRetainedStateStays) {
  storeBatch(2);
  storeBatch(3);
  broker_.Start();
  auto publisher = start();
  ASSERT_TRUE(publisher);
  ASSERT_TRUE(
      waitUntil([&] { return publisher->Connected() && publisher->OutboxLength() == 0; }, 5s));
  EXPECT_EQ(retained("korvel/cc1/day"),
            R"({"camera_name":"CC1","object_label":"ayam-potong","counting_date":")" +
                store_->CurrentCountingDate() +
                R"(","total_count":5,"total_batches":2,"last_batch_number":2})");
  // A batch stored while connected goes out too.
  storeBatch(4);
  ASSERT_TRUE(waitUntil(
      [&] { return retained("korvel/cc1/day").find("\"total_count\":9") != std::string::npos; },
      10s));
  EXPECT_TRUE(waitUntil([&] { return publisher->OutboxLength() == 0; }, 5s));
  EXPECT_NE(retained("korvel/cc1/status").find("\"state\":\"online\""), std::string::npos);
  publisher->Stop(1s);
  EXPECT_FALSE(publisher->Connected());
  EXPECT_NE(retained("korvel/cc1/status").find("\"state\":\"offline\""), std::string::npos);
  EXPECT_EQ(linesWith("MQTT: connected to 127.0.0.1:" + std::to_string(port_)), 1);
}

// The retained state is the store's, whatever the frame loop's board shows
// (here it never publishes): every connection puts the day's totals and the
// open batch back, also after a broker that lost its retained messages, and
// a stop that leaves the batch open (the store not shut down, as when the
// source is given up) leaves it retained.
TEST_F(PublisherTest, EveryConnectionPublishesTheStoresStateAndAStopKeepsAnOpenBatch) {
  storeBatch(2);
  store_->RecordAyamCrossing(++lastID_);  // batch 2 stays open
  const std::string date = store_->CurrentCountingDate();
  const std::string day = R"({"camera_name":"CC1","object_label":"ayam-potong","counting_date":")" +
                          date + R"(","total_count":2,"total_batches":1,"last_batch_number":1})";
  const std::string open =
      R"({"camera_name":"CC1","object_label":"ayam-potong","counting_date":")" + date +
      R"(","batch_number":2,"count":1,"start_time":")" + store_->CurrentBatch().startTime + R"("})";
  broker_.Start();
  auto publisher = start();
  ASSERT_TRUE(publisher);
  ASSERT_TRUE(
      waitUntil([&] { return publisher->Connected() && publisher->OutboxLength() == 0; }, 5s));
  for (int connection = 1; connection <= 2; ++connection) {
    SCOPED_TRACE(connection);
    EXPECT_TRUE(waitUntil([&] { return retained("korvel/cc1/day") == day; }, 5s))
        << retained("korvel/cc1/day");
    EXPECT_EQ(retained("korvel/cc1/batch/open"), open);
    const std::string status = retained("korvel/cc1/status");
    EXPECT_NE(status.find(R"("open_batch_number":2,"open_batch_count":1,)"), std::string::npos)
        << status;
    EXPECT_NE(status.find(R"("closed_total":2,)"), std::string::npos) << status;
    // The broker comes back without its retained messages.
    if (connection == 1) {
      broker_.Kill();
      broker_.ForgetState();
      broker_.Start();
      ASSERT_TRUE(waitUntil(
          [&] { return linesWith("MQTT: connected to") == 2 && publisher->Connected(); }, 5s));
    }
  }
  publisher->Stop(1s);
  EXPECT_EQ(retained("korvel/cc1/batch/open"), open);
  EXPECT_NE(retained("korvel/cc1/status").find("\"state\":\"offline\""), std::string::npos);
}

TEST_F(PublisherTest, WithoutABrokerRowsWaitOneLineIsPrintedAndStopIsPrompt) {
  storeBatch(2);
  storeBatch(2);
  auto publisher = start();
  ASSERT_TRUE(publisher);
  std::this_thread::sleep_for(500ms);  // a dozen retries or more
  EXPECT_FALSE(publisher->Connected());
  EXPECT_EQ(publisher->OutboxLength(), 2);
  storeBatch(3);  // counted while the broker is away
  EXPECT_TRUE(waitUntil([&] { return publisher->OutboxLength() == 3; }, 3s));
  EXPECT_EQ(linesWith("MQTT: cannot connect to 127.0.0.1:" + std::to_string(port_) +
                      ": Connection refused; retrying in the background"),
            1);
  const auto before = std::chrono::steady_clock::now();
  publisher->Stop(3s);  // nothing can be drained without a connection
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_EQ(publisher->OutboxLength(), 3);
}

}  // namespace
}  // namespace mqtt
