// The web server at the edges of HTTP, over real sockets, with a real batch
// store and its database: byte ranges of a recorded segment, a camera name
// and label that are not UTF-8 through the API and Prometheus' promtool,
// strict query parameters, the limits per client address (127.0.0.1 and
// 127.0.0.2 play two hosts), pipelined requests, and the sign-in form.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "line/batchstore/batchstore.h"
#include "line/sqlite/sqlite.h"
#include "line/status/status.h"
#include "line/web/web.h"
#include "support/free_port.h"
#include "support/http_client.h"
#include "support/testing.h"

namespace web {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using support::HttpReply;
using support::HttpRequest;

constexpr const char* kToken = "line-7-token";
constexpr const char* kCamera =
    "Linie K\xe4"
    "fig";  // Latin-1, not UTF-8
constexpr const char* kLabel = "ayam\xff";
constexpr const char* kSegment = "live_20261220_101500.mp4";
constexpr int64_t kSegmentSize = 10000;
constexpr seconds kReadTimeout{10};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    batchstore::Config cfg;
    cfg.DBPath = dir_.File("korvel_counter.db");
    cfg.StateFile = dir_.File("state/current_batch.json");
    cfg.CameraName = kCamera;
    cfg.ObjectLabel = kLabel;
    cfg.MinObjectPerBatch = 0;
    cfg.MinDurationPerBatch = 0;
    auto store = batchstore::Store::New(cfg, [](const std::string&) {});
    ASSERT_TRUE(store.has_value()) << store.error().message;
    store_ = std::move(*store);
    for (int64_t id = 1; id <= 3; ++id) {
      store_->RecordAyamCrossing(id);
    }
    ASSERT_TRUE(store_->RecordTalenanCrossing(100));  // stores the batch of 3
    store_->RecordSegment(kSegment, common::Clock::now(), 15);
    std::string bytes(kSegmentSize, '\0');
    for (int64_t i = 0; i < kSegmentSize; ++i) {
      bytes[i] = static_cast<char>(i % 251);
    }
    std::ofstream(dir_.File(kSegment), std::ios::binary) << bytes;
    segment_ = bytes;

    status::Snapshot s;
    s.cameraName = kCamera;
    s.objectLabel = kLabel;
    s.version = "test";
    s.countingDate = store_->CurrentCountingDate();
    s.source = status::SourceState::kConnected;
    s.framesProcessed = 1;
    s.lastFrameAt = common::Clock::now();
    s.lastFrameSteady = std::chrono::steady_clock::now() + std::chrono::hours(1);  // stays fresh
    board_.Publish(s);
    date_ = s.countingDate;
  }

  void start(const std::string& token, const shifts::Plan& plan = {},
             std::function<void()> requestViewReference = {}) {
    Settings settings;
    settings.plan = plan;
    settings.requestViewReference = std::move(requestViewReference);
    settings.address = ListenAddress{"127.0.0.1", support::FreePort()};
    settings.token = token;
    settings.dbPath = dir_.File("korvel_counter.db");
    settings.cameraName = kCamera;
    settings.objectLabel = kLabel;
    settings.outputDir = dir_.path().string();
    auto server = Server::Start(settings, board_, *store_);
    ASSERT_TRUE(server.has_value()) << server.error().message;
    server_ = std::move(*server);
    port_ = settings.address.port;
  }

  HttpReply get(const std::string& target, const std::string& headers = "",
                const char* from = "127.0.0.1") {
    return support::Fetch(port_, HttpRequest{"GET", target, headers, ""}, kReadTimeout, from);
  }
  HttpReply post(const std::string& target, const std::string& headers) {
    return support::Fetch(port_, HttpRequest{"POST", target, headers, ""}, kReadTimeout);
  }
  HttpReply postLogin(const std::string& target, const std::string& body,
                      const char* from = "127.0.0.1") {
    return support::Fetch(port_, HttpRequest{"POST", target, "", body}, kReadTimeout, from);
  }

  support::TempDir dir_;
  std::unique_ptr<batchstore::Store> store_;
  status::Board board_;
  std::unique_ptr<Server> server_;
  std::string segment_;
  std::string date_;
  int port_ = 0;
};

TEST_F(ServerTest, ByteRangesOfASegment) {
  start("");
  const std::string size = std::to_string(kSegmentSize);
  struct Case {
    const char* name;
    std::string range;  // the Range header's value; empty: none sent
    int status;
    int64_t first;             // of the bytes sent (200: 0)
    int64_t length;            // of the bytes sent
    std::string contentRange;  // empty: no Content-Range
  } cases[] = {
      {"no range", "", 200, 0, kSegmentSize, ""},
      {"first bytes", "bytes=0-99", 206, 0, 100, "bytes 0-99/" + size},
      {"one byte", "bytes=5-5", 206, 5, 1, "bytes 5-5/" + size},
      {"open end", "bytes=9990-", 206, 9990, 10, "bytes 9990-9999/" + size},
      {"end clamped to the file", "bytes=0-999999999999", 206, 0, kSegmentSize,
       "bytes 0-9999/" + size},
      {"end past 64 bits clamped", "bytes=100-99999999999999999999999", 206, 100,
       kSegmentSize - 100, "bytes 100-9999/" + size},
      {"last byte", "bytes=9999-9999", 206, 9999, 1, "bytes 9999-9999/" + size},
      {"suffix", "bytes=-10", 206, 9990, 10, "bytes 9990-9999/" + size},
      {"suffix longer than the file", "bytes=-20000", 206, 0, kSegmentSize, "bytes 0-9999/" + size},
      {"unit in capitals, spaces", "Bytes = 10-19", 206, 10, 10, "bytes 10-19/" + size},
      {"suffix of zero", "bytes=-0", 416, 0, 0, "bytes */" + size},
      {"start at the size", "bytes=" + size + "-", 416, 0, 0, "bytes */" + size},
      {"start past the size", "bytes=20000-30000", 416, 0, 0, "bytes */" + size},
      {"unknown unit", "items=0-1", 200, 0, kSegmentSize, ""},
      {"garbage", "garbage", 200, 0, kSegmentSize, ""},
      {"no bytes", "bytes=", 200, 0, kSegmentSize, ""},
      {"a dash only", "bytes=-", 200, 0, kSegmentSize, ""},
      {"end before start", "bytes=5-2", 200, 0, kSegmentSize, ""},
      {"letters", "bytes=a-b", 200, 0, kSegmentSize, ""},
      {"several ranges", "bytes=0-1,3-4", 200, 0, kSegmentSize, ""},
      {"the same range twice", "bytes=0-,0-", 200, 0, kSegmentSize, ""},
      {"several, one past the end", "bytes=0-1,20000-", 200, 0, kSegmentSize, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpReply r = get(std::string("/segments/") + kSegment,
                            c.range.empty() ? "" : "Range: " + c.range + "\r\n");
    ASSERT_EQ(r.status, c.status) << r.head;
    const size_t ranges = [&] {
      size_t n = 0;
      for (size_t at = r.head.find("Content-Range:"); at != std::string::npos;
           at = r.head.find("Content-Range:", at + 1)) {
        ++n;
      }
      return n;
    }();
    EXPECT_EQ(ranges, c.contentRange.empty() ? 0u : 1u) << r.head;
    EXPECT_EQ(r.Header("Content-Range"), c.contentRange);
    if (c.status == 416) {
      EXPECT_TRUE(nlohmann::json::parse(r.body, nullptr, false).contains("error")) << r.body;
      continue;
    }
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(c.length));
    EXPECT_EQ(r.body, segment_.substr(c.first, c.length));
  }
  // If-Range: this server sends no validator a client could hold, so the
  // whole file.
  const HttpReply ifRange =
      get(std::string("/segments/") + kSegment, "Range: bytes=0-9\r\nIf-Range: \"x\"\r\n");
  EXPECT_EQ(ifRange.status, 200);
  EXPECT_EQ(ifRange.body.size(), segment_.size());
  // Other routes ignore a Range header, readable or not.
  for (const char* range : {"bytes=0-5", "garbage"}) {
    SCOPED_TRACE(range);
    const HttpReply r = get("/api/v1/days", std::string("Range: ") + range + "\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.HasHeader("Content-Range"));
    EXPECT_TRUE(nlohmann::json::parse(r.body, nullptr, false).is_array()) << r.body;
  }
}

TEST_F(ServerTest, NamesThatAreNotUTF8ShowWithReplacementCharacters) {
  start("");
  const std::string camera =
      "Linie K\xEF\xBF\xBD"
      "fig";
  const std::string label = "ayam\xEF\xBF\xBD";
  const HttpReply status = get("/api/v1/status");
  ASSERT_EQ(status.status, 200) << status.body;
  const auto st = nlohmann::json::parse(status.body);
  EXPECT_EQ(st["camera_name"], camera);
  EXPECT_EQ(st["object_label"], label);
  const HttpReply batches = get("/api/v1/batches?date=" + date_);
  ASSERT_EQ(batches.status, 200) << batches.body;
  const auto b = nlohmann::json::parse(batches.body);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0]["camera_name"], camera);
  EXPECT_EQ(b[0]["object_label"], label);
  EXPECT_EQ(b[0]["count"], 3);
  const HttpReply days = get("/api/v1/days");
  ASSERT_EQ(days.status, 200) << days.body;
  const auto d = nlohmann::json::parse(days.body);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0]["camera_name"], camera);
  EXPECT_EQ(d[0]["total_count"], 3);
  const HttpReply batch = get("/api/v1/batches/" + date_ + "/1");
  ASSERT_EQ(batch.status, 200) << batch.body;
  EXPECT_TRUE(nlohmann::json::parse(batch.body, nullptr, false).is_object()) << batch.body;
  // The CSV keeps the bytes as stored.
  const HttpReply csv = get("/api/v1/batches.csv?date=" + date_);
  EXPECT_NE(csv.body.find(std::string(",") + kCamera + "," + kLabel + ","), std::string::npos)
      << csv.body;

  const HttpReply metrics = get("/metrics");
  ASSERT_EQ(metrics.status, 200);
  EXPECT_NE(metrics.body.find("camera_name=\"" + camera + "\""), std::string::npos);
  std::ofstream(dir_.File("metrics.txt")) << metrics.body;
  const std::string cmd = "promtool check metrics < " + dir_.File("metrics.txt") + " > " +
                          dir_.File("promtool.txt") + " 2>&1";
  const int rc = std::system(cmd.c_str());
  std::ifstream out(dir_.File("promtool.txt"));
  const std::string report((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rc, 0) << report;
}

// A batch stored with estimated times (the board's clock was never set)
// says so in the batch list, in its own JSON and beside the times on its
// page; a batch with times the clock named carries no such field.
TEST_F(ServerTest, EstimatedTimesAreMarkedInTheAPIAndOnTheBatchPage) {
  start("");
  const auto marks = [&] {
    const HttpReply list = get("/api/v1/batches?date=" + date_);
    const HttpReply one = get("/api/v1/batches/" + date_ + "/1");
    const HttpReply page = get("/batches/" + date_ + "/1");
    EXPECT_EQ(list.status, 200) << list.body;
    EXPECT_EQ(one.status, 200) << one.body;
    EXPECT_EQ(page.status, 200) << page.body;
    const auto l = nlohmann::json::parse(list.body, nullptr, false);
    const auto o = nlohmann::json::parse(one.body, nullptr, false);
    return std::vector<bool>{l.size() == 1 && l[0].value("times_estimated", false),
                             o.is_object() && o.value("times_estimated", false),
                             page.body.find("id=\"times-estimated\"") != std::string::npos};
  };
  EXPECT_EQ(marks(), (std::vector<bool>{false, false, false}));
  {
    auto db = sqlite::Connection::Open(dir_.File("korvel_counter.db"), sqlite::Access::kReadWrite);
    ASSERT_TRUE(db) << db.error().message;
    ASSERT_TRUE((*db)->Exec("UPDATE batches SET times_estimated = 1"));
  }
  EXPECT_EQ(marks(), (std::vector<bool>{true, true, true}));
}

TEST_F(ServerTest, QueryParametersAreParsedStrictly) {
  start("");
  const std::string day = "date=" + date_;
  struct Case {
    std::string target;
    int status;
  } cases[] = {
      {"/api/v1/batches?" + day, 200},
      {"/api/v1/batches?from=" + date_ + "&to=" + date_, 200},
      {"/api/v1/batches?from=" + date_ + "&to=" + date_ + "&", 200},
      {"/api/v1/batches/" + date_ + "/1/clip?crossing=garbage=1", 400},
      {"/api/v1/batches/" + date_ + "/1/clip?crossing=abc", 400},
      {"/api/v1/batches/" + date_ + "/1/clip?crossing=", 400},
      {"/api/v1/batches/" + date_ + "/1/clip?track=1", 400},
      {"/api/v1/batches?" + day + "=1", 400},
      {"/api/v1/batches?" + day + "&" + day, 400},
      {"/api/v1/batches?date", 400},
      {"/api/v1/batches?=x", 400},
      {"/api/v1/batches?" + day + "&&to=" + date_, 400},
      {"/api/v1/batches?dates=" + date_, 400},
      {"/api/v1/batches?date=%zz", 400},
      {"/api/v1/batches.csv?from=" + date_ + "&x=1", 400},
      {"/api/v1/days?to=" + date_ + "&to=" + date_, 400},
      {"/days?date=" + date_, 200},
      {"/days?from=" + date_ + "=", 400},
      {"/api/v1/status?x=1", 400},
      {"/metrics?x=1", 400},
      {"/healthz?x=1", 400},
      {"/?x=1", 400},
      {"/days/" + date_ + "?x=1", 400},
      {"/batches/" + date_ + "/1?x=1", 400},
      {std::string("/segments/") + kSegment + "?x=1", 400},
      {"/live.jpg?x=1", 400},
      // The page's own addresses: the live picture with its time stamp
      // (no picture yet: 503, not a refused address), the kiosk screen.
      {"/live.jpg?t=1767139200000", 503},
      {"/?kiosk=1", 200},
      {"/?kiosk=1&x=1", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpReply r = get(c.target);
    EXPECT_EQ(r.status, c.status) << r.body;
  }
}

// The shift against the plan, from a scene whose truth the test knows: a
// stored batch of 3 (SetUp) and an open one of 2, with a plan of 3600 an
// hour (one a second) held against the counting day. Without a plan, the
// status has no "shift" and the day page no shifts.
TEST_F(ServerTest, TheShiftAgainstThePlanInTheStatusAndTheDayPage) {
  store_->RecordAyamCrossing(10);
  store_->RecordAyamCrossing(11);
  const batchstore::Store::OpenBatch open = store_->CurrentBatch();
  ASSERT_EQ(open.count, 2);
  status::Snapshot s = *board_.Latest();
  s.batchNumber = open.number;
  s.batchCount = open.count;
  s.batchStartTime = open.startTime;
  s.countingDate = open.countingDate;
  board_.Publish(s);

  start("");
  HttpReply r = get("/api/v1/status");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(nlohmann::json::parse(r.body).contains("shift"));
  EXPECT_EQ(get("/days/" + date_).body.find("<h2>Shifts</h2>"), std::string::npos);
  server_.reset();

  shifts::Plan plan;
  plan.perHour = 3600;
  start("", plan);
  r = get("/api/v1/status");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto shift = nlohmann::json::parse(r.body).at("shift");
  EXPECT_EQ(shift.at("plan_per_hour"), 3600.0);
  EXPECT_TRUE(shift.at("shifts").empty());
  const auto& current = shift.at("current");
  EXPECT_EQ(current.at("name"), "day");
  EXPECT_EQ(current.at("actual"), 5);
  const int64_t elapsed = current.at("elapsed_seconds");
  const auto started = common::ParseRFC3339(current.at("start").get<std::string>());
  ASSERT_TRUE(started);
  EXPECT_NEAR(static_cast<double>(elapsed),
              std::chrono::duration<double>(common::Clock::now() - *started).count(), 2);
  EXPECT_NEAR(current.at("planned").get<double>(), static_cast<double>(elapsed), 1);
  EXPECT_EQ(current.at("ahead").get<int64_t>(), 5 - current.at("planned").get<int64_t>());

  // One more chicken: the next poll counts it (the shift's crossings are
  // read again when the counts change).
  store_->RecordAyamCrossing(12);
  s.batchCount = 3;
  s.chickensCounted = 3;
  board_.Publish(s);
  r = get("/api/v1/status");
  EXPECT_EQ(nlohmann::json::parse(r.body).at("shift").at("current").at("actual"), 6);

  r = get("/days/" + date_);
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<h2>Shifts</h2>"), std::string::npos);
  EXPECT_NE(r.body.find("<td class=\"num\">6</td>"), std::string::npos) << r.body;
}

// Connections that send one byte and then nothing, from one address.
std::vector<int> idleConnections(int port, const char* from, int n) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    const int fd = support::ConnectLoopback(port, kReadTimeout, from);
    if (fd >= 0) {
      send(fd, "G", 1, MSG_NOSIGNAL);
      fds.push_back(fd);
    }
    std::this_thread::sleep_for(milliseconds(10));  // within the listen backlog
  }
  return fds;
}

// How many of fds the server has closed, after waiting up to `limit` for at
// least `want` of them.
int closedBy(const std::vector<int>& fds, int want, seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int closed = 0;
  do {
    closed = 0;
    for (int fd : fds) {
      char c;
      closed += recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) == 0 ? 1 : 0;
    }
    if (closed >= want) {
      break;
    }
    std::this_thread::sleep_for(milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  return closed;
}

TEST_F(ServerTest, OneHostCannotLockOutTheOthers) {
  start("");
  // One host opens 20 idle connections: 8 are kept (each waits for its
  // request), the other 12 are shut at once.
  std::vector<int> first = idleConnections(port_, "127.0.0.1", 20);
  ASSERT_EQ(first.size(), 20u);
  EXPECT_EQ(closedBy(first, 12, seconds(5)), 12);
  // A trickling connection of that host is refused too.
  EXPECT_EQ(get("/healthz", "", "127.0.0.1").status, 0);
  // Another host gets the page and the health check at once.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(get("/", "", "127.0.0.2").status, 200);
  EXPECT_EQ(get("/healthz", "", "127.0.0.2").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(3));

  // Seven more hosts take the rest of the 64: the health check is still
  // answered, on a place of its own, and nothing else is.
  std::vector<int> rest;
  for (int host = 10; host < 17; ++host) {
    const std::string from = "127.0.0." + std::to_string(host);
    auto fds = idleConnections(port_, from.c_str(), 8);
    ASSERT_EQ(fds.size(), 8u) << from;
    rest.insert(rest.end(), fds.begin(), fds.end());
  }
  EXPECT_EQ(closedBy(rest, 0, seconds(0)), 0) << "all 56 hold a place";
  const HttpReply health = get("/healthz", "", "127.0.0.2");
  EXPECT_EQ(health.status, 200) << health.body;
  const HttpReply page = get("/", "", "127.0.0.2");
  EXPECT_EQ(page.status, 503) << page.body;
  const HttpReply metrics = get("/metrics", "", "127.0.0.3");
  EXPECT_EQ(metrics.status, 503);
  for (int fd : first) {
    close(fd);
  }
  for (int fd : rest) {
    close(fd);
  }
  // Once they are gone, everyone is served again. The server notices the
  // closes in its own time: an attempt made before it has let go of the
  // host's places is shut at once (no answer), and is one more refusal.
  HttpReply after;
  int refusedWhileWaiting = 0;
  const auto deadline = std::chrono::steady_clock::now() + seconds(10);
  while ((after = get("/metrics", "", "127.0.0.1")).status != 200 &&
         std::chrono::steady_clock::now() < deadline) {
    refusedWhileWaiting += after.status == 0 ? 1 : 0;
    std::this_thread::sleep_for(milliseconds(100));
  }
  ASSERT_EQ(after.status, 200);
  const std::string refused =
      "korvel_http_connections_refused_total " + std::to_string(13 + refusedWhileWaiting) + "\n";
  EXPECT_NE(after.body.find(refused), std::string::npos) << after.body;
}

TEST_F(ServerTest, PipelinedRequestsNeverHang) {
  start("");
  const int fd = support::ConnectLoopback(port_, kReadTimeout);
  ASSERT_GE(fd, 0);
  const std::string one = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_TRUE(
      support::SendAll(fd, one + "GET /api/v1/days HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + one));
  const auto start = std::chrono::steady_clock::now();
  std::string data;
  char buf[65536];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) {
    data.append(buf, static_cast<size_t>(n));
  }
  const auto took = std::chrono::steady_clock::now() - start;
  close(fd);
  // The first is answered and the connection closed: the client sends the
  // others again, on a new connection.
  EXPECT_EQ(data.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << data;
  EXPECT_NE(data.find("\r\nConnection: close\r\n"), std::string::npos) << data;
  EXPECT_EQ(data.find("HTTP/1.1", 1), std::string::npos) << data;
  EXPECT_LT(took, seconds(2));
}

TEST_F(ServerTest, SignInTakesTheTokenFromTheBodyAndSlowsDownGuessing) {
  start(kToken);
  struct Case {
    const char* name;
    std::string target;
    std::string body;
    int status;
  } cases[] = {
      {"token in the address, empty body", std::string("/login?token=") + kToken, "", 400},
      {"token in the address and the body", std::string("/login?token=") + kToken,
       std::string("token=") + kToken, 400},
      {"unknown field", "/login", std::string("token=") + kToken + "&user=x", 400},
      {"no token", "/login", "", 401},
      {"the right token", "/login", std::string("token=") + kToken, 303},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(postLogin(c.target, c.body, "127.0.0.5").status, c.status);
  }
  EXPECT_EQ(get(std::string("/login?token=") + kToken, "", "127.0.0.5").status, 400);

  // Ten wrong tokens are free (the form's and the Bearer header's alike)...
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(postLogin("/login", "token=wrong" + std::to_string(i), "127.0.0.6").status, 401);
    EXPECT_EQ(get("/api/v1/status", "Authorization: Bearer x\r\n", "127.0.0.6").status, 401);
  }
  // ... the eleventh makes the address wait a second, the right token too.
  EXPECT_EQ(postLogin("/login", "token=wrong", "127.0.0.6").status, 401);
  const HttpReply refused = postLogin("/login", std::string("token=") + kToken, "127.0.0.6");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.Header("Retry-After"), "1");
  EXPECT_EQ(
      get("/api/v1/status", std::string("Authorization: Bearer ") + kToken + "\r\n", "127.0.0.6")
          .status,
      429);
  // Another address is not held up.
  EXPECT_EQ(
      get("/api/v1/status", std::string("Authorization: Bearer ") + kToken + "\r\n", "127.0.0.7")
          .status,
      200);
  std::this_thread::sleep_for(milliseconds(1100));
  EXPECT_EQ(postLogin("/login", std::string("token=") + kToken, "127.0.0.6").status, 303);
  // The success cleared the address's failures.
  EXPECT_EQ(postLogin("/login", "token=wrong", "127.0.0.6").status, 401);
  EXPECT_EQ(postLogin("/login", std::string("token=") + kToken, "127.0.0.6").status, 303);
}

// The setup page and its one POST: a new reference view for the guard,
// asked for with the token from this server's own page (as a verdict is),
// never by a foreign page, and not at all while the guard is off.
TEST_F(ServerTest, TheSetupPageAsksTheGuardForANewReference) {
  int asked = 0;
  start(kToken, {}, [&asked] { ++asked; });
  const std::string bearer = std::string("Authorization: Bearer ") + kToken + "\r\n";
  const HttpReply page = get("/setup", bearer);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("This page changes no setting"), std::string::npos);
  EXPECT_EQ(get("/setup?reference=asked", bearer).status, 200);
  EXPECT_EQ(get("/setup?line=1", bearer).status, 400);
  struct Case {
    const char* name;
    std::string headers;
    int status;
  } cases[] = {
      {"no token", "", 401},
      {"a foreign page", bearer + "Origin: http://evil.example\r\n", 403},
      {"the page itself (the client's Host)", bearer + "Origin: http://127.0.0.1\r\n", 303},
      {"a client with the token", bearer, 303},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpReply reply = post("/setup/reference", c.headers);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 303) {
      EXPECT_EQ(reply.Header("Location"), "/setup?reference=asked");
    }
  }
  EXPECT_EQ(asked, 2);
}

TEST_F(ServerTest, NoNewReferenceWithoutATokenOrAGuard) {
  start("");
  EXPECT_EQ(post("/setup/reference", "").status, 403);
  server_.reset();
  start(kToken);  // the guard is off
  EXPECT_EQ(
      post("/setup/reference", std::string("Authorization: Bearer ") + kToken + "\r\n").status,
      404);
}

}  // namespace
}  // namespace web
