// The publisher against a real broker (Debian's mosquitto on a free
// loopback port): the outbox drains only through acknowledgements, retained
// state is left behind, and without a broker the rows stay, one line is
// printed however many retries there are, and a stop does not wait.
#include "mqtt/publisher.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "batchstore/batchstore.h"
#include "batchstore/outbox.h"
#include "common/testing.h"

// POSIX leaves this declaration to the program; the broker process inherits the test's environment
// through it.
extern char** environ;

namespace mqtt {
namespace {

using namespace std::chrono_literals;

// Binds to port 0, so the kernel picks an unused port, and reads the number back. The socket is
// closed again so that a broker can listen there; until one does, connections are refused.
int freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

bool accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// mosquitto with an anonymous listener, killed by the destructor.
class Broker {
 public:
  // Returns once the port accepts connections, or after 100 tries 50 ms apart, about 5 s. A broker
  // that failed to start is not reported here; it shows later as a wait that runs out.
  Broker(const std::string& dir, int port) {
    const std::string conf = dir + "/mosquitto.conf";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // mosquitto reads it. Started as root, mosquitto would otherwise switch to an unprivileged
    // user.
    std::ofstream(conf) << (geteuid() == 0 ? "user root\n" : "") << "listener " << port
                        << " 127.0.0.1\nallow_anonymous true\npersistence false\n";
    const char* argv[] = {"/usr/sbin/mosquitto", "-c", conf.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Sends the broker's stderr to /dev/null, which keeps its log out of the test output.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; i < 100 && !accepts(port); ++i) std::this_thread::sleep_for(50ms);
  }
  ~Broker() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

// The first message of a topic as mosquitto_sub receives it (retained ones
// come at once); empty after 5 s without one.
std::string retained(int port, const std::string& topic) {
  // The topic is placed in single quotes for the shell, so it must not contain one.
  const std::string command = "mosquitto_sub -h 127.0.0.1 -p " + std::to_string(port) + " -t '" +
                              topic + "' -C 1 -W 5 2>/dev/null";
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
    pclose(p);
  }
  // mosquitto_sub ends the message with a newline; without it the payload can be compared exactly.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Polls every 20 ms and checks once more after the deadline, so a condition met during the last
// sleep still counts. A slow predicate can overrun the timeout, as it is not interrupted.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// Gives each test its own directory, database and port, with the store writing events and the
// publisher reading them from the same database file. Members are destroyed in reverse order, so
// the directory outlives the store. The publisher belongs to the test body and is gone before the
// board, mutex and lines it was given.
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
    // The url repeats the host and port set below, so the three must be changed together.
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
    // Ids keep growing across batches: storeBatch(2) then storeBatch(3) uses chickens 1 to 2 with
    // board 1002, then 3 to 5 with board 1005. Board ids stay apart from chicken ids while fewer
    // than 1000 are used.
    for (int i = 0; i < n; ++i) store_->RecordAyamCrossing(++lastID_);
    // The cooldown of the previous board ends on the store's timer thread.
    ASSERT_TRUE(waitUntil([&] { return store_->RecordTalenanCrossing(1000 + lastID_); }, 5s));
  }
  std::unique_ptr<Publisher> start() {
    auto p = Publisher::Start(settings_, dir_.File("counter.db"), board_,
                              [this](const std::string& line) {
                                // The lock lets the publisher log from another thread while the
                                // test counts lines.
                                std::lock_guard lock(mu_);
                                lines_.push_back(line);
                              },
                              opts_);
    EXPECT_TRUE(p.has_value()) << p.error().message;
    return p ? std::move(*p) : nullptr;
  }
  int linesWith(const std::string& text) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }

  common::testing::TempDir dir_;
  int port_ = freePort();
  std::unique_ptr<batchstore::Store> store_;
  status::Board board_;
  Settings settings_;
  Publisher::Options opts_;
  int64_t lastID_ = 0;
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

// The batch's row carries the seconds in which the camera was out during it.
TEST_F(PublisherTest, OutboxRowCarriesTheOutageInsideTheBatch) {
  // One crossing before the outage and one after it put the whole outage inside the batch.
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
  // The outer result can hold an error and the inner optional can be empty when no row waits, so
  // they are checked in this order before the dereference.
  ASSERT_TRUE(oldest.has_value() && oldest->has_value());
  // The expected value, a little over 1.2 s, comes from the same time points the store was given,
  // so a sleep that overruns does not matter.
  EXPECT_NEAR((*oldest)->outageSec,
              std::chrono::duration<double>(outageEnd - outageStart).count(), 0.002);
}

TEST_F(PublisherTest, OutboxDrainsThroughTheBrokerAndRetainedStateStays) {
  storeBatch(2);
  storeBatch(3);
  // Declared before the publisher, so it is destroyed after it and the publisher never outlives
  // its broker in this test.
  Broker broker(dir_.path().string(), port_);
  auto publisher = start();
  ASSERT_TRUE(publisher);
  ASSERT_TRUE(waitUntil([&] { return publisher->Connected() && publisher->OutboxLength() == 0; },
                        5s));
  // The comparison covers the whole text, key order included; 2 + 3 chickens give the total of 5.
  EXPECT_EQ(retained(port_, "korvel/cc1/day"),
            R"({"camera_name":"CC1","object_label":"ayam-potong","counting_date":")" +
                store_->CurrentCountingDate() +
                R"(","total_count":5,"total_batches":2,"last_batch_number":2})");
  // A batch stored while connected goes out too.
  storeBatch(4);
  // The retained message still says 5 until the new batch arrives, hence the polling for 5 + 4 =
  // 9.
  ASSERT_TRUE(waitUntil([&] { return retained(port_, "korvel/cc1/day").find(
                                         "\"total_count\":9") != std::string::npos; },
                        10s));
  // The day's total can be visible at the broker before the row is removed, so the drain gets its
  // own wait.
  EXPECT_TRUE(waitUntil([&] { return publisher->OutboxLength() == 0; }, 5s));
  EXPECT_NE(retained(port_, "korvel/cc1/status").find("\"state\":\"online\""), std::string::npos);
  publisher->Stop(1s);
  EXPECT_FALSE(publisher->Connected());
  EXPECT_NE(retained(port_, "korvel/cc1/status").find("\"state\":\"offline\""), std::string::npos);
  EXPECT_EQ(linesWith("MQTT: connected to 127.0.0.1:" + std::to_string(port_)), 1);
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
  // The line must appear exactly once, although retries at most 40 ms apart went on throughout the
  // test.
  EXPECT_EQ(linesWith("MQTT: cannot connect to 127.0.0.1:" + std::to_string(port_) +
                      ": Connection refused; retrying in the background"),
            1);
  // Stop may take up to 3 s, but must return within 1 s here. The three rows stay in the outbox
  // afterwards.
  const auto before = std::chrono::steady_clock::now();
  publisher->Stop(3s);  // nothing can be drained without a connection
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_EQ(publisher->OutboxLength(), 3);
}

}  // namespace
}  // namespace mqtt
