// The plant page's server over a real PostgreSQL 15 database: the token,
// the escaping of a hostile camera name, the API, the CSV, the metrics
// (checked by promtool) and the health check; and, in headless Chromium,
// the plant page at a wall screen's and a phone's size.
#include "plant/plantweb/plantweb.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plant/plantstore/plant_fixture.h"
#include "plant/plantstore/schema.h"
#include "plant/plantweb/api.h"
#include "shared/web_edges/sign_in_throttle.h"
#include "shared/web_edges/text.h"
#include "support/http_client.h"
#include "support/postgres_server.h"
#include "support/process.h"
#include "support/testing.h"

namespace plantweb {
namespace {

using plantstore::fixture::BatchSeed;
using plantstore::fixture::LineSeed;
using std::chrono::seconds;
using support::HttpReply;
using support::HttpRequest;

// The wrong-token case in the table below differs from this only in the case of its last letter,
// so a comparison that ignored case or stopped early would fail there.
constexpr const char* kToken = "s3cret-token";
// Every character a page, a query, a JSON string, a CSV field or a metrics
// label must escape, and SQL.
constexpr const char* kHostile = "<b>\"L4\"</b> & 'x', y\\z'; DROP TABLE lines;--";
// The newest counting date in the seeded rows, and the date the settings' clock gives. Request
// targets and expected texts below spell it out again, so a change here has to be made there too.
constexpr const char* kToday = "2026-03-02";

// Request headers are passed as raw text, so each header line carries its own CRLF; without it the
// line would run into what follows.
std::string bearer() { return std::string("Authorization: Bearer ") + kToken + "\r\n"; }

// One database, one connection and one server are shared by the tests of the suite, and the
// expected figures come from the rows seeded once. A test that changes a shared row or stops the
// database must put it back, whether its own checks pass or not, or later tests read other
// figures.
class PlantWebTest : public ::testing::Test {
 protected:
  // The order matters: the tables must exist before the rows go in, and settings() reads db_ for
  // the address. release() takes the objects out of their smart pointers, so from here on
  // TearDownTestSuite owns them.
  static void SetUpTestSuite() {
    db_ = new support::PostgresServer();
    auto conn = postgres::Connection::Open(db_->Url());
    ASSERT_TRUE(conn) << conn.error().message;
    conn_ = conn->release();
    ASSERT_TRUE(plantstore::Migrate(*conn_));
    seed(*conn_);
    auto server = Server::Start(settings(kToken));
    ASSERT_TRUE(server) << server.error().message;
    server_ = server->release();
  }
  // Deletes in the reverse order of creation, so the server and the connection are gone before the
  // database they talk to. Pointers still null after a setup that stopped early are harmless to
  // delete.
  static void TearDownTestSuite() {
    delete server_;
    delete conn_;
    delete db_;
  }

  // Needs db_ to be set. Port 0 lets the system choose a free port, so a test can start a second
  // server beside the shared one; the real port is then read from URL().
  static Settings settings(const std::string& token) {
    Settings s;
    s.address = web::ListenAddress{"127.0.0.1", 0};
    s.token = token;
    s.dbURL = db_->Url();
    // The plant's clock: the fixture's counting day, mid-morning.
    s.localNow = [] {
      std::tm t{};
      // std::tm counts years from 1900 and months from 0, so 126 and the 2 below mean March 2026.
      t.tm_year = 2026 - 1900;
      t.tm_mon = 2;
      t.tm_mday = 2;
      t.tm_hour = 10;
      return t;
    };
    // Fixed figures built afresh on each call, with no shared state, so the server's threads may
    // call this at the same time. The four counters differ from one another, and so do the two
    // flags, so a mix-up would show in the metrics test.
    s.collectorFigures = [] {
      return CollectorFigures{.stored = 7,
                              .unchanged = 2,
                              .refused = {{"not_json", 3}, {"bad_value", 1}},
                              .databaseUp = true,
                              .brokerConnected = false};
    };
    return s;
  }

  // Puts in rows whose day messages and batches agree: for L1, 120 + 80 + 100 = 300 chickens in 3
  // batches. Changing a count here changes the totals expected by the API, CSV, metrics and
  // browser tests.
  static void seed(postgres::Connection& conn) {
    // L1 has a board address, an open batch and a day message; L2 has only the day message; L3 has
    // no day at all and an address that must not become a link; the hostile line's address tries
    // to break out of an href attribute.
    const LineSeed lines[] = {
        {.camera = "L1",
         .webURL = "http://line1.plant.local:8080/",
         .openBatch = R"({"batch_number":4,"count":17,"start_time":"2026-03-02T09:00:00Z"})",
         .dayDate = kToday,
         .dayCount = 300,
         .dayBatches = 3},
        {.camera = "L2", .dayDate = kToday, .dayCount = 70, .dayBatches = 1},
        {.camera = "L3", .webURL = "javascript:alert(1)"},
        {.camera = kHostile, .webURL = "https://l4.plant.local/\"><script>", .dayDate = kToday},
    };
    for (const LineSeed& l : lines) {
      ASSERT_TRUE(plantstore::fixture::SeedLine(conn, l));
    }
    // The row of 2026-03-01 must stay out of today's figures, and L1's batch 4 is marked as not
    // stored, so its 3 chickens must not be counted or listed. The hostile line's 42 chickens come
    // from its batch alone, as its day message is seeded without a count.
    const BatchSeed batches[] = {
        {.camera = "L1", .date = "2026-03-01", .number = 1, .count = 90},
        {.camera = "L1", .date = kToday, .number = 1, .count = 120},
        {.camera = "L1", .date = kToday, .number = 2, .count = 80, .outage = 12.5},
        {.camera = "L1", .date = kToday, .number = 3, .count = 100},
        {.camera = "L1", .date = kToday, .number = 4, .count = 3, .stored = false},
        {.camera = "L2", .date = kToday, .number = 1, .count = 70},
        {.camera = kHostile, .date = kToday, .number = 1, .count = 42},
    };
    for (const BatchSeed& b : batches) {
      ASSERT_TRUE(plantstore::fixture::SeedBatch(conn, b));
    }
  }

  // Sends the right token unless the caller gives other headers; an empty string asks without a
  // token.
  static HttpReply get(const std::string& target, const std::string& headers = bearer()) {
    HttpRequest request;
    request.target = target;
    request.headers = headers;
    return support::Fetch(port(), request, seconds(20));
  }
  static int port() {
    const std::string url = server_->URL();
    return std::stoi(url.substr(url.rfind(':') + 1));
  }

  static support::PostgresServer* db_;
  static postgres::Connection* conn_;
  static Server* server_;
};
support::PostgresServer* PlantWebTest::db_ = nullptr;
postgres::Connection* PlantWebTest::conn_ = nullptr;
Server* PlantWebTest::server_ = nullptr;

// Runs in three steps that depend on their order: single requests with and without a token, then
// the login form, then the wait for an address that keeps guessing. It must end with the failure
// count cleared, because the other tests ask from the same address.
TEST_F(PlantWebTest, EveryPathButTheHealthCheckAndTheLoginNeedsTheToken) {
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    // A std::string, not a pointer like the other fields: bearer() returns a temporary, and a
    // pointer into it would dangle once the table is built.
    std::string headers;
    int status;
    // A part of the body that tells the two kinds of refusal apart: the page answers with the
    // sign-in form, the API and the metrics with an error text.
    const char* bodyHas;
  };
  const Case cases[] = {
      {"the page without a token", "GET", "/", "", 401, "Sign in"},
      {"the API without a token", "GET", "/api/v1/lines", "", 401, "a token is required"},
      {"metrics without a token", "GET", "/metrics", "", 401, "a token is required"},
      {"a wrong token", "GET", "/api/v1/lines", "Authorization: Bearer s3cret-tokeN\r\n", 401,
       "a token is required"},
      {"a forged cookie", "GET", "/", "Cookie: korvel_plant_session=00\r\n", 401, "Sign in"},
      {"the right token", "GET", "/api/v1/lines", bearer(), 200, "\"lines\""},
      {"the health check", "GET", "/healthz", "", 200, "ok"},
      {"the login form", "GET", "/login", "", 200, "Sign in"},
      {"a POST", "POST", "/api/v1/lines", bearer(), 405, "only GET and HEAD"},
      {"an unknown path", "GET", "/nothing", bearer(), 404, "not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request;
    request.method = c.method;
    request.target = c.target;
    request.headers = c.headers;
    const HttpReply reply = support::Fetch(port(), request, seconds(20));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_NE(reply.body.find(c.bodyHas), std::string::npos) << reply.body;
  }

  // The login form's cookie opens the pages.
  HttpRequest login{.method = "POST", .target = "/login", .headers = "", .body = "token=wrong"};
  // This failure counts against the address; the successful sign-in that follows clears it, so the
  // guessing loop below starts from zero.
  EXPECT_EQ(support::Fetch(port(), login, seconds(20)).status, 401);
  login.body = std::string("token=") + kToken;
  const HttpReply signedIn = support::Fetch(port(), login, seconds(20));
  // 303 makes a browser follow the redirect with a GET, so the form is not posted again.
  ASSERT_EQ(signedIn.status, 303);
  const std::string cookie = signedIn.Header("Set-Cookie");
  ASSERT_TRUE(cookie.starts_with("korvel_plant_session=")) << signedIn.head;
  // A client sends back only the name=value pair; the attributes after the first semicolon are for
  // the browser itself.
  const std::string session = cookie.substr(0, cookie.find(';'));
  EXPECT_EQ(get("/", "Cookie: " + session + "\r\n").status, 200);

  // The token only in the body: in the address it is refused, right or not.
  HttpRequest inAddress{
      .method = "POST", .target = std::string("/login?token=") + kToken, .headers = "", .body = ""};
  const HttpReply refused = support::Fetch(port(), inAddress, seconds(20));
  EXPECT_EQ(refused.status, 400);
  // Even the right token in the address must not open a session.
  EXPECT_TRUE(refused.Header("Set-Cookie").empty());
  // An address that keeps guessing waits: after eleven wrong tokens (ten are
  // free; the sign-in above cleared the earlier one) the
  // next attempt, even the right one, is answered 429 with Retry-After.
  login.body = "token=wrong";
  // The bound is inclusive on purpose: with ten free failures, i runs from 0 to 10, eleven
  // attempts. The eleventh is itself still answered 401; the wait starts with the request after
  // it.
  for (int i = 0; i <= web::SignInThrottle::kFreeFailures; ++i) {
    EXPECT_EQ(support::Fetch(port(), login, seconds(20)).status, 401) << i;
  }
  login.body = std::string("token=") + kToken;
  const HttpReply waiting = support::Fetch(port(), login, seconds(20));
  EXPECT_EQ(waiting.status, 429);
  // The pause below is worked out from this header: 2 would mean 2 x 1000 + 100 = 2100 ms, the
  // extra 100 ms to land past the end of the wait. When the header is absent one second is used,
  // as stoi throws on an empty string.
  EXPECT_FALSE(waiting.Header("Retry-After").empty());
  // Once the wait is over the right token signs in and clears the count
  // (the address's Bearer requests wait alike meanwhile).
  std::this_thread::sleep_for(std::chrono::milliseconds(
      1000 *
          std::stoi(waiting.Header("Retry-After").empty() ? "1" : waiting.Header("Retry-After")) +
      100));
  EXPECT_NE(support::Fetch(port(), login, seconds(20)).status, 429);
  EXPECT_EQ(get("/api/v1/lines").status, 200);
}

// Wrong Bearer tokens are slowed as wrong sign-ins are: the address that
// keeps guessing waits, even with the right token next; another does not.
TEST_F(PlantWebTest, WrongBearerTokensAreSlowedLikeWrongSignIns) {
  HttpRequest wrong{.target = "/api/v1/lines", .headers = "Authorization: Bearer guess\r\n"};
  for (int i = 0; i <= web::SignInThrottle::kFreeFailures; ++i) {
    EXPECT_EQ(support::Fetch(port(), wrong, seconds(20), "127.0.0.9").status, 401) << i;
  }
  HttpRequest right{.target = "/api/v1/lines", .headers = bearer()};
  const HttpReply waiting = support::Fetch(port(), right, seconds(20), "127.0.0.9");
  EXPECT_EQ(waiting.status, 429);
  EXPECT_FALSE(waiting.Header("Retry-After").empty());
  // The same request from a neighbouring address passes, so the count is kept per client address
  // and not for the whole server.
  EXPECT_EQ(support::Fetch(port(), right, seconds(20), "127.0.0.10").status, 200);
}

TEST_F(PlantWebTest, AHostileCameraNameIsEscapedEverywhereItGoes) {
  const HttpReply page = get("/");
  ASSERT_EQ(page.status, 200) << page.body;
  // These checks look at the whole page, so they also fail if the page's own markup starts to use
  // a plain <b> or <script> tag.
  EXPECT_EQ(page.body.find("<b>"), std::string::npos);
  EXPECT_EQ(page.body.find("<script>"), std::string::npos);
  EXPECT_EQ(page.body.find("javascript:"), std::string::npos) << "a link that is not http(s)";
  EXPECT_NE(page.body.find("&lt;b&gt;&quot;L4&quot;&lt;/b&gt; &amp; &#39;x&#39;, y\\z&#39;; DROP"),
            std::string::npos);
  // The history link of the line carries the name percent-encoded.
  EXPECT_NE(page.body.find("/days?camera=%3Cb%3E%22L4%22%3C%2Fb%3E%20%26%20%27x%27%2C%20y%5Cz"),
            std::string::npos);
  // Links to the boards' own pages: the line's, and its batches'.
  EXPECT_NE(page.body.find("href=\"http://line1.plant.local:8080\""), std::string::npos);
  // The seeded address ends with a slash, which is dropped before the path is added, so no double
  // slash appears. The batch is number 3, the last stored one; number 4 was discarded.
  EXPECT_NE(page.body.find("href=\"http://line1.plant.local:8080/batches/2026-03-02/3\""),
            std::string::npos);
  // The quote in the address is escaped, so it stays inside the href value instead of closing it.
  EXPECT_NE(page.body.find("href=\"https://l4.plant.local/&quot;&gt;&lt;script&gt;\""),
            std::string::npos);

  // The whole name percent-encoded. An unencoded & would end the camera parameter in the middle of
  // the name.
  const std::string query =
      "camera=%3Cb%3E%22L4%22%3C%2Fb%3E%20%26%20%27x%27%2C%20y%5Cz%27%3B%20"
      "DROP%20TABLE%20lines%3B--";
  const HttpReply list = get("/batches?date=2026-03-02&" + query);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_NE(list.body.find("1 batch, 42 chickens"), std::string::npos);
  EXPECT_EQ(list.body.find("<b>"), std::string::npos);
  const HttpReply api = get("/api/v1/batches?date=2026-03-02&" + query);
  ASSERT_EQ(api.status, 200);
  const auto batches = nlohmann::json::parse(api.body);
  ASSERT_EQ(batches.size(), 1u);
  // After parsing, the name equals the seeded one byte for byte: JSON gets JSON escaping only, not
  // the page's HTML entities.
  EXPECT_EQ(batches[0]["camera"], kHostile);
  EXPECT_EQ(get("/api/v1/lines").status, 200) << "the lines table is still there";
}

TEST_F(PlantWebTest, TheApiGivesTheLinesDaysAndBatchesOfTheDatabase) {
  const auto lines = nlohmann::json::parse(get("/api/v1/lines").body);
  EXPECT_EQ(lines["date"], kToday) << "the boards' counting day";
  ASSERT_EQ(lines["lines"].size(), 4u);
  EXPECT_EQ(lines["totals"]["chickens"], 300 + 70 + 42);
  // Three of L1, one of L2 and one of the hostile line; the discarded batch is left out.
  EXPECT_EQ(lines["totals"]["batches"], 5);
  EXPECT_EQ(lines["totals"]["lines"], 4);
  // Looked up by camera, so the checks don't depend on the order in which the API lists the lines.
  std::map<std::string, nlohmann::json> byCamera;
  for (const auto& l : lines["lines"]) {
    byCamera[l["camera"].get<std::string>()] = l;
  }
  const auto& l1 = byCamera["L1"];
  EXPECT_EQ(l1["chickens"], 300);
  EXPECT_EQ(l1["outage_seconds"], 12.5);
  // The open batch is reported beside the day's total and not added to it: the 300 above stays
  // without these 17.
  EXPECT_EQ(l1["open_batch"]["count"], 17);
  EXPECT_EQ(l1["last_batch"]["batch_number"], 3);
  // The API gives the address as stored, closing slash included, unlike the link on the page.
  EXPECT_EQ(l1["web_url"], "http://line1.plant.local:8080/");
  EXPECT_EQ(byCamera["L3"]["chickens"], 0) << "a line without batches";
  EXPECT_TRUE(byCamera["L3"]["last_batch"].is_null());
  EXPECT_EQ(byCamera[kHostile]["chickens"], 42);

  struct Case {
    const char* target;
    int status;
    // A 200 body that ends with a newline is compared whole; anything else is taken as the start
    // of the reply.
    std::string body;  // the whole body, or the start of an error's
  };
  // A day without batches is an empty list with 200, not an error. Refused with 400 are a range
  // that runs backwards, one of more than two years, a well-formed date that doesn't exist (30
  // February) and a word in place of a date.
  const Case cases[] = {
      {"/api/v1/days?from=2026-03-01&to=2026-03-02&camera=L1", 200,
       R"({"from":"2026-03-01","to":"2026-03-02","days":[)"
       R"({"counting_date":"2026-03-01","camera":"L1","batches":1,"chickens":90,"outage_seconds":0.0},)"
       R"({"counting_date":"2026-03-02","camera":"L1","batches":3,"chickens":300,"outage_seconds":12.5}],)"
       R"("plant":[{"counting_date":"2026-03-01","lines":1,"batches":1,"chickens":90,"outage_seconds":0.0},)"
       R"({"counting_date":"2026-03-02","lines":1,"batches":3,"chickens":300,"outage_seconds":12.5}]})"
       "\n"},
      {"/api/v1/days?date=2026-02-01", 200,
       R"({"from":"2026-02-01","to":"2026-02-01","days":[],"plant":[]})"
       "\n"},
      {"/api/v1/days?from=2026-03-02&to=2026-03-01", 400, R"({"error":")"},
      {"/api/v1/days?from=2024-01-01&to=2026-03-01", 400, R"({"error":")"},
      {"/api/v1/batches?date=2026-02-30", 400, R"({"error":")"},
      {"/api/v1/batches?date=today", 400, R"({"error":")"},
      {"/api/v1/lines?date=2026-03-01", 200, R"({"date":"2026-03-01")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpReply reply = get(c.target);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 200 && c.body.ends_with("\n")) {
      // Comparing the text and not the parsed JSON also pins the order of the keys and the form of
      // the numbers, such as 0.0.
      EXPECT_EQ(reply.body, c.body);
    } else {
      EXPECT_TRUE(reply.body.starts_with(c.body)) << reply.body;
    }
  }

  const auto batches = nlohmann::json::parse(get("/api/v1/batches?date=2026-03-02&camera=L1").body);
  ASSERT_EQ(batches.size(), 3u) << "the discarded batch is not listed";
  // Index 1 is batch 2, as the list runs by batch number. The id is made of camera, label,
  // counting date and number.
  EXPECT_EQ(batches[1]["event_id"], "L1/ayam/2026-03-02/2");
  EXPECT_EQ(batches[1]["start_time"], "2026-03-02T06:30:00.000Z");
  EXPECT_EQ(batches[1]["closed_by"], "timeout");
  EXPECT_EQ(batches[1]["stored"], true);
}

TEST_F(PlantWebTest, TheCsvHasAHeaderAndOneQuotedLinePerBatch) {
  const HttpReply csv = get("/api/v1/batches.csv?date=2026-03-02");
  ASSERT_EQ(csv.status, 200);
  EXPECT_TRUE(csv.HasHeader("Content-Type: text/csv; charset=utf-8")) << csv.head;
  EXPECT_TRUE(csv.HasHeader("plant_batches_2026-03-02_2026-03-02.csv")) << csv.head;
  // A CSV field with a comma or a quote is put in quotes and its inner quotes are doubled; the
  // backslash and the angle brackets stay as they are. Plain names such as L1 go without quotes.
  const std::string hostileField = "\"<b>\"\"L4\"\"</b> & 'x', y\\z'; DROP TABLE lines;--\"";
  // Rows run by camera and then by batch number, with the hostile name ahead of L1. Its event id
  // contains the camera name, so that field needs the same quoting. L1's discarded batch 4 and the
  // batch of the day before are absent.
  const std::string expected =
      "counting_date,camera,label,batch_number,count,start_time,end_time,duration_seconds,"
      "outage_seconds,closed_by,event_id\r\n"
      "2026-03-02," +
      hostileField +
      ",ayam,1,42,2026-03-02T06:00:00.000Z,2026-03-02T06:20:00.000Z,"
      "1200.000,0.000,timeout,\"<b>\"\"L4\"\"</b> & 'x', y\\z'; DROP TABLE "
      "lines;--/ayam/2026-03-02/1\"\r\n"
      "2026-03-02,L1,ayam,1,120,2026-03-02T06:00:00.000Z,2026-03-02T06:20:00.000Z,1200.000,0.000,"
      "timeout,L1/ayam/2026-03-02/1\r\n"
      "2026-03-02,L1,ayam,2,80,2026-03-02T06:30:00.000Z,2026-03-02T06:50:00.000Z,1200.000,12.500,"
      "timeout,L1/ayam/2026-03-02/2\r\n"
      "2026-03-02,L1,ayam,3,100,2026-03-02T07:00:00.000Z,2026-03-02T07:20:00.000Z,1200.000,0.000,"
      "timeout,L1/ayam/2026-03-02/3\r\n"
      "2026-03-02,L2,ayam,1,70,2026-03-02T06:00:00.000Z,2026-03-02T06:20:00.000Z,1200.000,0.000,"
      "timeout,L2/ayam/2026-03-02/1\r\n";
  EXPECT_EQ(csv.body, expected);
}

// The value of the sample `name{labels}` in an exposition; -1 when absent.
double sample(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The space after the series keeps a name from matching a longer one that starts alike. The
    // labels must be written just as the server prints them, escapes and order included.
    if (line.starts_with(series + " ")) {
      return std::stod(line.substr(series.size() + 1));
    }
  }
  // None of the expected values is negative, so a missing series can't pass for a real 0, such as
  // L3's.
  return -1;
}

TEST_F(PlantWebTest, TheMetricsPassPromtoolWithACameraLabelPerLine) {
  const HttpReply m = get("/metrics");
  ASSERT_EQ(m.status, 200);
  support::TempDir dir;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before promtool reads it.
  std::ofstream(dir.File("metrics.txt")) << m.body;
  int rc = -1;
  const std::string lint =
      support::Shell("promtool check metrics < " + dir.File("metrics.txt") + " 2>&1", &rc);
  EXPECT_EQ(rc, 0) << lint << m.body;
  EXPECT_EQ(sample(m.body, "korvel_plant_line_day_chickens{camera=\"L1\"}"), 300);
  EXPECT_EQ(sample(m.body, "korvel_plant_line_day_chickens{camera=\"L3\"}"), 0);
  // A label value escapes the backslash and the double quote with a backslash; < and & stay plain,
  // because this is not HTML.
  EXPECT_EQ(sample(m.body,
                   "korvel_plant_line_day_chickens{camera=\"<b>\\\"L4\\\"</b> & 'x', "
                   "y\\\\z'; DROP TABLE lines;--\"}"),
            42);
  EXPECT_EQ(sample(m.body, "korvel_plant_line_online{camera=\"L2\"}"), 1);
  EXPECT_EQ(sample(m.body, "korvel_plant_line_day_outage_seconds{camera=\"L1\"}"), 12.5);
  EXPECT_EQ(sample(m.body, "korvel_plant_line_open_batch_chickens{camera=\"L1\"}"), 17);
  EXPECT_EQ(sample(m.body, "korvel_plant_day_chickens"), 412);
  EXPECT_EQ(sample(m.body, "korvel_plant_lines"), 4);
  // The collector's counters beside the page.
  EXPECT_EQ(sample(m.body, "korvel_plant_messages_stored_total"), 7);
  // The figure named unchanged in the settings comes out as the repeated messages.
  EXPECT_EQ(sample(m.body, "korvel_plant_messages_repeated_total"), 2);
  EXPECT_EQ(sample(m.body, "korvel_plant_messages_refused_total{reason=\"not_json\"}"), 3);
  EXPECT_EQ(sample(m.body, "korvel_plant_messages_refused_total{reason=\"bad_value\"}"), 1);
  EXPECT_EQ(sample(m.body, "korvel_plant_collector_database_up"), 1);
  EXPECT_EQ(sample(m.body, "korvel_plant_collector_broker_connected"), 0);
}

// Needs no database, so it stands outside the fixture. The replacement goes byte by byte: a bad
// sequence of three bytes gives three marks, not one.
TEST(ValidUTF8Test, KeepsUtf8AndReplacesEveryOtherByte) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // U+FFFD, the replacement character, in UTF-8.
  const std::string r = "\xEF\xBF\xBD";
  // The overlong forms are longer spellings of "/" (U+002F), which UTF-8 allows only as one byte.
  // ED A0 80 would be U+D800, a surrogate, and F4 90 80 80 would be U+110000, one past the last
  // code point. The NUL case gives its length, since a string built from a bare literal would end
  // at the NUL.
  const Case cases[] = {
      {"ASCII", "L1 <a>", "L1 <a>"},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x90\x94",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x90\x94"},
      {"a byte that never starts one",
       "a\xFF"
       "b",
       "a" + r + "b"},
      {"a lone continuation byte", "\x80", r},
      {"a sequence cut short at the end", "a\xE2\x82", "a" + r + r},
      {"an overlong slash", "\xC0\xAF", r + r},
      {"an overlong three-byte form", "\xE0\x80\xAF", r + r + r},
      {"a surrogate", "\xED\xA0\x80", r + r + r},
      {"past U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"a NUL stays", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(web::ValidUTF8(c.in), c.out);
  }
}

TEST_F(PlantWebTest, BytesThatAreNotUtf8AreReplacedInJsonAndLabels) {
  // A database in SQL_ASCII takes any bytes; one in UTF-8 refuses them, and
  // then only valid names reach the page.
  db_->Psql(
      "CREATE DATABASE ascii ENCODING 'SQL_ASCII' LC_COLLATE 'C' LC_CTYPE 'C' "
      "TEMPLATE template0");
  // A database of its own, so the extra line doesn't disturb the four lines that the other tests
  // count.
  auto conn = postgres::Connection::Open(db_->Url("ascii"));
  ASSERT_TRUE(conn) << conn.error().message;
  ASSERT_TRUE(plantstore::Migrate(**conn));
  // Three bytes here are not UTF-8: FF and FE never occur in it, and C3 starts a two-byte sequence
  // that the end of the name cuts short. That gives the three marks expected below.
  const std::string name = "bad\xff\xfe name\xc3";
  ASSERT_TRUE(
      (*conn)->Exec("INSERT INTO lines (camera, label, topic, first_seen, last_seen) "
                    "VALUES ($1, 'ayam', 'bad', now(), now())",
                    {name}));
  Settings s = settings(kToken);
  s.dbURL = db_->Url("ascii");
  auto server = Server::Start(s);
  ASSERT_TRUE(server) << server.error().message;
  const std::string url = (*server)->URL();
  // port() reads the shared server, so this server's port is worked out here in the same way.
  const int ascii = std::stoi(url.substr(url.rfind(':') + 1));
  const auto fetch = [&](const char* target) {
    return support::Fetch(
        ascii, HttpRequest{.method = "GET", .target = target, .headers = bearer(), .body = ""},
        seconds(20));
  };
  const std::string replaced = "bad\xEF\xBF\xBD\xEF\xBF\xBD name\xEF\xBF\xBD";
  const HttpReply lines = fetch("/api/v1/lines");
  ASSERT_EQ(lines.status, 200);
  const auto json = nlohmann::json::parse(lines.body);  // throws on invalid UTF-8
  ASSERT_EQ(json["lines"].size(), 1u);
  EXPECT_EQ(json["lines"][0]["camera"], replaced);
  const HttpReply m = fetch("/metrics");
  // The closing 0 is the sample's value: the row was inserted without an online state, and the
  // line counts as offline.
  EXPECT_NE(m.body.find("korvel_plant_line_online{camera=\"" + replaced + "\"} 0"),
            std::string::npos)
      << m.body;
  const HttpReply page = fetch("/");
  EXPECT_NE(page.body.find(replaced), std::string::npos);
  EXPECT_EQ(page.body.find(name), std::string::npos);
}

// The three replies are collected while the database is down and checked only after it is started
// again, so a failed check can't leave it stopped for the tests that follow.
TEST_F(PlantWebTest, TheHealthCheckAndThePagesSayWhenTheDatabaseIsDown) {
  ASSERT_EQ(get("/healthz", "").status, 200);
  ASSERT_TRUE(db_->Stop());
  const HttpReply down = get("/healthz", "");
  const HttpReply page = get("/");
  const HttpReply api = get("/api/v1/lines");
  ASSERT_TRUE(db_->Start());
  EXPECT_EQ(down.status, 503);
  EXPECT_TRUE(down.body.starts_with("{\"error\":\"database: ")) << down.body;
  EXPECT_EQ(page.status, 503);
  EXPECT_NE(page.body.find("database: "), std::string::npos);
  EXPECT_EQ(api.status, 503);
  // Back: the next requests read again.
  EXPECT_EQ(get("/healthz", "").status, 200);
  EXPECT_EQ(get("/api/v1/lines").status, 200);
  // The collector's own connection reconnects too.
  auto conn = postgres::Connection::Open(db_->Url());
  ASSERT_TRUE(conn);
  // Stopping the server ended the session behind conn_, which the browser test still uses. The new
  // connection is opened and checked first, so a failure leaves conn_ pointing at an object that
  // still exists.
  delete conn_;
  conn_ = conn->release();
}

// ---- In headless Chromium ----

std::string testOutputDir() {
  const std::string dir = KORVEL_TEST_OUTPUT_DIR "/plantweb";
  // Does nothing when the directory is already there, so repeated runs write to the same place.
  std::filesystem::create_directories(dir);
  return dir;
}

// Compares three views of the same rows: the figures the browser script reads off the page, the
// sums SQL gives, and the one line set offline here. The server is a second one without a token,
// over the same database.
TEST_F(PlantWebTest, ThePlantPageShowsTheDatabaseAndAnOfflineLineOnAWallAndAPhone) {
  // The page as a browser opens it (no token on this server).
  auto open = Server::Start(settings(""));
  ASSERT_TRUE(open) << open.error().message;
  const std::string url = (*open)->URL();
  // L2's board went away: its last will arrived and the collector wrote it.
  ASSERT_TRUE(plantstore::fixture::SetOffline(*conn_, "L2"));

  const std::string shots = testOutputDir();
  support::TempDir scratch;
  support::Process browser(
      {"/usr/bin/python3", KORVEL_SOURCE_DIR "/tests/browser/plant_page_check.py", url, "--shots",
       shots, "--also", "/days?from=2026-02-01&to=2026-03-02", "--also",
       "/batches?date=2026-03-02"},
      {}, scratch.path().string());
  const auto status = browser.Wait(std::chrono::seconds(150));
  // Put L2 back online for the other tests of the suite.
  ASSERT_TRUE(conn_->Exec("UPDATE lines SET online = true WHERE camera = 'L2'"));
  // Checked only after L2 is back online, so a browser run that fails or takes too long doesn't
  // leave the line offline.
  ASSERT_EQ(status, 0) << browser.Stdout() << browser.Stderr();

  // The database's figures, for every line.
  std::map<std::string, std::string> expected;
  // The date stands in the join condition and not in a WHERE, so L3, which has no batches, keeps
  // its row, and coalesce turns its empty sum into 0. The filter leaves out the discarded batch,
  // so L1 comes out as "L1|300".
  const std::string rows = db_->Psql(
      "SELECT l.camera || '|' || coalesce(sum(b.count) FILTER (WHERE b.stored), 0) FROM lines l "
      "LEFT JOIN batches b ON b.camera = l.camera AND b.counting_date = '2026-03-02' "
      "GROUP BY l.camera ORDER BY l.camera");
  std::istringstream in(rows);
  int64_t plant = 0;
  for (std::string line; std::getline(in, line);) {
    // Split at the last bar: a camera name could contain one, the number after it can't.
    const size_t bar = line.rfind('|');
    expected[line.substr(0, bar)] = line.substr(bar + 1);
    plant += std::stoll(line.substr(bar + 1));
  }
  ASSERT_EQ(expected.size(), 4u) << rows;

  // The script prints one line per view, a word in front and a JSON object at the end: SHOWN for
  // the plant page at one screen size, PAGE for a page asked for with --also. Other lines are
  // skipped.
  std::istringstream out(browser.Stdout());
  int sizes = 0;
  int pages = 0;
  for (std::string line; std::getline(out, line);) {
    if (line.starts_with("PAGE ")) {
      ++pages;
      SCOPED_TRACE(line);
      const auto shown = nlohmann::json::parse(line.substr(line.find('{')));
      // Content wider than the window would make the page scroll sideways.
      EXPECT_LE(shown["scrollWidth"].get<int>(), shown["width"].get<int>())
          << "horizontal overflow";
      continue;
    }
    if (!line.starts_with("SHOWN ")) {
      continue;
    }
    ++sizes;
    // 6 is the length of "SHOWN ", so this finds the space after the size's name; the JSON begins
    // right behind it.
    const size_t space = line.find(' ', 6);
    SCOPED_TRACE(line.substr(6, space - 6));
    const auto shown = nlohmann::json::parse(line.substr(space + 1));
    EXPECT_LE(shown["scrollWidth"].get<int>(), shown["width"].get<int>()) << "horizontal overflow";
    // Compared as the text on the page, so the total has to read 412 with no separator or unit in
    // it.
    EXPECT_EQ(shown["total"], std::to_string(plant));
    ASSERT_EQ(shown["lines"].size(), expected.size()) << shown.dump();
    for (const auto& [camera, chickens] : expected) {
      SCOPED_TRACE(camera);
      ASSERT_TRUE(shown["lines"].contains(camera)) << shown.dump();
      EXPECT_EQ(shown["lines"][camera]["chickens"], chickens);
      const char* state = camera == "L2" ? "offline" : "online";
      EXPECT_EQ(shown["lines"][camera]["state"], state);
      EXPECT_EQ(shown["lines"][camera]["badge"], state);
    }
  }
  // The counts guard the loop above, which would pass without checking anything if the script
  // printed no such lines. Two screen sizes give two plant pages, and two further pages at each
  // size give four.
  EXPECT_EQ(sizes, 2) << browser.Stdout();
  EXPECT_EQ(pages, 4) << browser.Stdout();
  for (const char* shot : {"plant_1920x1080.png", "plant_390x844.png"}) {
    EXPECT_TRUE(std::filesystem::exists(shots + "/" + shot)) << shot;
  }
}

}  // namespace
}  // namespace plantweb
