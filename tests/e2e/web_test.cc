// The web page, API, metrics and live view of the running service, with
// real clients: plain sockets (well-behaved and hostile), Prometheus'
// promtool, and headless Chromium.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "e2e/service.h"
#include "support/http_client.h"

namespace e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using support::SendAll;
using support::TempDir;
using Reply = support::HttpReply;

// The wrong-token case below spells this value out without its last character, so change both
// together. The session cookie and the service's output are also searched for it, so it must be
// too distinctive to turn up there by chance.
constexpr const char* kToken = "s3cret-token-for-the-line";

// The test's own HTTP requests and connections; a read that waits longer
// than this gives up.
constexpr seconds kReadTimeout{10};

// The caller owns the descriptor and closes it. Callers take a negative value as a failed
// connection, so it has to be checked before use.
int connectTo(int port) { return support::ConnectLoopback(port, kReadTimeout); }

// Extra headers are whole lines, each with its own CRLF, the way bearer() builds them, so several
// can be joined by plain concatenation.
Reply fetch(int port, const std::string& target, const std::string& extraHeaders = "",
            const std::string& method = "GET", const std::string& body = "") {
  // HttpRequest is filled by position: the order here follows its fields, not this function's
  // parameters, where the method comes after the headers.
  return support::Fetch(port, {method, target, extraHeaders, body}, kReadTimeout);
}

// The CRLF at the end closes the header line. The raw requests below add one more CRLF after it to
// end the request head.
std::string bearer(const std::string& token = kToken) {
  return "Authorization: Bearer " + token + "\r\n";
}

// The value of an unlabelled or labelled sample in a metrics text; -1 if absent.
double metric(const std::string& text, const std::string& sample) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The match must start the line and be followed by a space, so a name that is only the
    // beginning of a longer one does not match, nor does a comment line. A labelled sample has to
    // be given with its labels exactly as they are written in the text.
    if (line.rfind(sample + " ", 0) == 0) {
      return std::stod(line.substr(sample.size() + 1));
    }
  }
  return -1;
}

// Reads a multipart JPEG stream and decodes each part until `want` decoded.
int decodedLiveFrames(int port, int want, seconds limit) {
  const int fd = connectTo(port);
  // A failed connection or request gives 0 frames, which the caller's comparison with the wanted
  // number then reports.
  if (fd < 0 || !SendAll(fd, "GET /live.mjpg HTTP/1.1\r\nHost: x\r\n" + bearer() + "\r\n")) {
    return 0;
  }
  std::string data;
  int decoded = 0;
  // The limit is looked at between reads, so a stream that falls silent can overrun it by about
  // one read timeout.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  while (decoded < want && std::chrono::steady_clock::now() < deadline) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    // A closed connection, an error and a read timeout all end the loop, and the frames decoded so
    // far are still returned.
    if (n <= 0) {
      break;
    }
    data.append(buf, static_cast<size_t>(n));
    // Each part: "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: N\r\n\r\n<N bytes>\r\n".
    // One read may hold several parts; those past `want` are not counted.
    while (decoded < want) {
      // A search that starts at npos finds nothing, so the three searches can run before the one
      // check. Waiting for the blank line also makes sure that the length's digits have arrived
      // completely.
      const size_t part = data.find("--frame\r\n");
      const size_t lengthAt = data.find("Content-Length: ", part);
      const size_t bodyAt = data.find("\r\n\r\n", part);
      if (part == std::string::npos || lengthAt == std::string::npos ||
          bodyAt == std::string::npos) {
        break;
      }
      // 16 is the length of "Content-Length: "; stoul stops at the CR after the digits.
      const size_t length = std::stoul(data.substr(lengthAt + 16));
      // The 4 skips the blank line's CRLF pair. With the blank line at 60 and a length of 1000,
      // the part is complete once 1064 bytes are there; until then the outer loop reads on.
      if (data.size() < bodyAt + 4 + length) {
        break;
      }
      const std::vector<unsigned char> jpeg(data.begin() + static_cast<long>(bodyAt + 4),
                                            data.begin() + static_cast<long>(bodyAt + 4 + length));
      const cv::Mat image = cv::imdecode(jpeg, cv::IMREAD_COLOR);
      // A part that does not decode, or has another size than the generated video, is used up
      // without being counted, so broken pictures cannot make up the wanted number.
      decoded += !image.empty() && image.cols == 640 && image.rows == 360 ? 1 : 0;
      // The CRLF after the body stays at the front of the buffer, where the next search for a
      // boundary passes over it. All offsets count from the start of the buffer and are looked up
      // afresh.
      data.erase(0, bodyAt + 4 + length);
    }
  }
  close(fd);
  return decoded;
}

// What earlier runs left in this directory is not cleared here, so each test removes its own old
// output before it writes.
std::string testOutputDir() {
  const std::string dir = KORVEL_TEST_OUTPUT_DIR "/web";
  std::filesystem::create_directories(dir);
  return dir;
}

// ---- A service run on a generated video with every web client at once --

class WebFileRunTest : public ::testing::Test {
 protected:
  // The service is started here and the video begins to play, so a test has to attach its live
  // clients early. A fatal assertion in this method keeps the test body from running.
  void SetUp() override {
    truth_ = Generate(dir_.File("conveyor.mp4"),
                      {"--scenario", "basic", "--size", "640x360", "--batches", "2"});
    ASSERT_TRUE(truth_.contains("batches"));
    port_ = FreePort();
    auto env = BaseEnv(dir_.path().string(), dir_.File("conveyor.mp4"));
    env["HTTP_LISTEN"] = "127.0.0.1:" + std::to_string(port_);
    env["HTTP_TOKEN"] = kToken;
    // Without this the service would end with the video, as it does in WebSettingsTest, and the
    // comparisons after the end would have nothing to talk to.
    env["HTTP_STAY_AFTER_END"] = "true";
    // The name goes through the database, the JSON, the CSV and the HTML pages. Only the pages
    // must show it escaped; the API and the CSV are compared with the stored text.
    env["CAMERA_NAME"] = "<script>alert(1)</script>";
    counter_ = std::make_unique<Process>(std::vector<std::string>{CounterBin()}, env,
                                         dir_.path().string());
  }

  std::string db() const { return dir_.File("korvel_counter.db"); }

  // Members are destroyed in reverse order, so the process object goes before the directory that
  // the process works in.
  TempDir dir_;
  nlohmann::json truth_;
  int port_ = 0;
  // A pointer, because the process can be built only in SetUp, once the video and the port are
  // known.
  std::unique_ptr<Process> counter_;
};

TEST_F(WebFileRunTest, ServesTheDatabaseAndTheConsoleNumbersAndWithstandsHostileClients) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/";
  ASSERT_TRUE(counter_->WaitForStdout("Web page: " + url + " (token required)\n", seconds(60)))
      << counter_->Stdout() << counter_->Stderr();

  // While the video plays: a viewer that never reads, a client that
  // trickles its request, and a viewer that decodes what it gets.
  const int stalled = connectTo(port_);
  ASSERT_GE(stalled, 0);
  int small = 4096;
  // A small receive buffer fills soon when nobody reads, so the server meets a blocked viewer
  // early in the video.
  setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(SendAll(stalled, "GET /live.mjpg HTTP/1.1\r\nHost: x\r\n" + bearer() + "\r\n"));
  // Both flags are shared between the trickler's thread and the test's own, hence atomic.
  std::atomic<bool> trickleDropped{false};
  std::atomic<bool> stopTrickle{false};
  std::thread trickler([&] {
    const int fd = connectTo(port_);
    // The header is left open on purpose. These 54 bytes take 27 s at one byte per 500 ms, and
    // after them the loop keeps lengthening the X-Slow value, so the request head never ends by
    // itself.
    const std::string request = "GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    for (size_t i = 0; fd >= 0 && !stopTrickle; ++i) {
      // A failed send is one sign of the drop; the read below catches a close that the sends have
      // not run into yet.
      if (!SendAll(fd, std::string(1, i < request.size() ? request[i] : 'a'))) {
        trickleDropped = true;
        break;
      }
      char c;
      // The read does not wait: it gives -1 when nothing has arrived and 0 when the server has
      // closed. If a reply comes before the close, its bytes are taken one per round.
      if (recv(fd, &c, 1, MSG_DONTWAIT) == 0) {
        trickleDropped = true;  // the server closed the connection
        break;
      }
      std::this_thread::sleep_for(milliseconds(500));
    }
    if (fd >= 0) {
      close(fd);
    }
  });
  int decoded = 0;
  // The frame count is a plain int, as it is read only after the join below, which orders the
  // thread's write before the read.
  std::thread viewer([&] { decoded = decodedLiveFrames(port_, 5, seconds(60)); });

  ASSERT_TRUE(
      counter_->WaitForStdout("Source ended; the web page stays up at " + url, seconds(120)))
      << counter_->Stdout() << counter_->Stderr();
  viewer.join();
  // Taken once the source has ended, so the console lines counted in it can be compared with the
  // final metrics.
  const std::string out = counter_->Stdout();
  EXPECT_EQ(decoded, 5) << "complete JPEGs of the frame size from /live.mjpg";

  // Every frame processed and the counts exact, beside the hostile clients.
  ASSERT_EQ(Query(db(), "SELECT batch_number, count FROM batches ORDER BY batch_number"),
            (std::vector<std::vector<std::string>>{
                {"1", std::to_string(truth_["batches"][0]["crossed"]["rtl"].get<int>())},
                {"2", std::to_string(truth_["batches"][1]["crossed"]["rtl"].get<int>())}}))
      << out;
  // The day comes from the database, not from the clock, because a counting day need not be the
  // calendar date and the run may cross its end.
  const std::string date = Query(db(), "SELECT counting_date FROM daily_summaries")[0][0];

  {
    SCOPED_TRACE("the API and the CSV equal the database");
    // The columns stand in the CSV's order, so a row can be joined into a CSV line as it is. The
    // outage is formatted to three decimals for the same reason. A batch without a row in
    // batch_outages would drop out of the join and break the size check below.
    const auto rows = Query(db(),
                            "SELECT b.counting_date, b.batch_number, b.camera_name, "
                            "b.object_label, b.count, b.start_time, b.end_time, "
                            "printf('%.3f', o.outage_seconds) FROM batches b "
                            "JOIN batch_outages o ON o.batch_id = b.id ORDER BY b.batch_number");
    const Reply api = fetch(port_, "/api/v1/batches?date=" + date, bearer());
    ASSERT_EQ(api.status, 200) << api.body;
    const auto batches = nlohmann::json::parse(api.body);
    ASSERT_EQ(batches.size(), rows.size());
    // Each index serves both as the JSON key here and as the column in the query. The eighth
    // column, the outage, is compared apart because it is a fraction.
    const char* columns[] = {"counting_date", "batch_number", "camera_name", "object_label",
                             "count",         "start_time",   "end_time"};
    // The expected text is joined without any quoting. That holds while no value contains a comma,
    // a quote or a line break, so keep such characters out of CAMERA_NAME in SetUp.
    std::string csv =
        "counting_date,batch_number,camera_name,object_label,count,start_time,"
        "end_time,outage_seconds\r\n";
    for (size_t i = 0; i < rows.size(); ++i) {
      for (size_t c = 0; c < 7; ++c) {
        const auto& v = batches[i][columns[c]];
        // dump() would put quotes round a string, so strings are taken as they are and numbers are
        // turned into text: 3 becomes "3", as Query gives it.
        EXPECT_EQ(v.is_string() ? v.get<std::string>() : v.dump(), rows[i][c]) << columns[c];
        csv += rows[i][c] + ",";
      }
      // The query's text is rounded to three decimals while the API may give more, hence the
      // tolerance of one thousandth.
      EXPECT_NEAR(batches[i]["outage_seconds"].get<double>(), std::stod(rows[i][7]), 1e-3);
      csv += rows[i][7] + "\r\n";
    }
    const Reply csvReply =
        fetch(port_, "/api/v1/batches.csv?from=" + date + "&to=" + date, bearer());
    EXPECT_EQ(csvReply.status, 200);
    EXPECT_EQ(csvReply.body, csv);
    EXPECT_TRUE(csvReply.HasHeader("Content-Type: text/csv"));

    const auto day = Query(db(), "SELECT total_count, total_batches FROM daily_summaries");
    const auto days = nlohmann::json::parse(
        fetch(port_, "/api/v1/days?from=" + date + "&to=" + date, bearer()).body);
    ASSERT_EQ(days.size(), 1u);
    EXPECT_EQ(days[0]["total_count"].dump(), day[0][0]);
    EXPECT_EQ(days[0]["total_batches"].dump(), day[0][1]);
    const auto st = nlohmann::json::parse(fetch(port_, "/api/v1/status", bearer()).body);
    EXPECT_EQ(st["total_count"].dump(), day[0][0]);
    EXPECT_EQ(st["source"]["state"], "ended");
    // Equal to the number of generated frames, so none was skipped for the sake of the slow
    // clients.
    EXPECT_EQ(st["frames_processed"], truth_["frames"]);
  }
  {
    SCOPED_TRACE("the metrics pass promtool and agree with the console");
    const Reply m = fetch(port_, "/metrics", bearer());
    ASSERT_EQ(m.status, 200);
    std::ofstream(dir_.File("metrics.txt")) << m.body;
    // Starts as a failure, so the check below cannot pass unless Shell sets the exit code.
    int rc = -1;
    const std::string lint =
        Shell("promtool check metrics < " + dir_.File("metrics.txt") + " 2>&1", &rc);
    EXPECT_EQ(rc, 0) << lint;
    // metric() gives -1 for a missing sample. No expected value here is negative, so a sample that
    // disappears fails its comparison, even where 0 is expected.
    EXPECT_EQ(metric(m.body, "korvel_frames_processed_total"), truth_["frames"].get<double>());
    EXPECT_EQ(metric(m.body, "korvel_chickens_counted_total"), CountLines(out, "Counted ayam"));
    EXPECT_EQ(metric(m.body, "korvel_batches_stored_total{closed_by=\"talenan\"}"),
              CountLines(out, "closed_by=talenan"));
    EXPECT_EQ(metric(m.body, "korvel_batches_stored_total{closed_by=\"timeout\"}"),
              CountLines(out, "closed_by=timeout"));
    // The console side counts every line with "discarded", the sample just those closed by
    // talenan. The two agree as long as this scene discards no batch for another reason.
    EXPECT_EQ(metric(m.body, "korvel_batches_discarded_total{closed_by=\"talenan\"}"),
              CountLines(out, "discarded"));
    // The console is read afresh and both streams are joined, so the failure message counts
    // whichever of them it is written to.
    EXPECT_EQ(metric(m.body, "korvel_persist_failures_total"),
              CountLines(counter_->Stdout() + counter_->Stderr(), "Failed to persist"));
    EXPECT_EQ(metric(m.body, "korvel_source_up"), 0);
    // The histogram's count, one observation for each processed frame.
    EXPECT_EQ(metric(m.body, "korvel_frame_processing_seconds_count"),
              truth_["frames"].get<double>());
  }
  {
    SCOPED_TRACE("the token");
    struct Case {
      const char* path;
      int noToken, wrongToken, rightToken;
    } cases[] = {
        {"/", 401, 401, 200},
        {"/api/v1/status", 401, 401, 200},
        {"/api/v1/batches.csv", 401, 401, 200},
        {"/days", 401, 401, 200},
        {"/metrics", 401, 401, 200},
        {"/live.jpg", 401, 401, 200},
        {"/healthz", 503, 503, 503},  // never asks for it; the source has ended
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path);
      EXPECT_EQ(fetch(port_, c.path).status, c.noToken);
      // The right token without its last character: a comparison that stops at the shorter length
      // would accept it.
      EXPECT_EQ(fetch(port_, c.path, bearer("s3cret-token-for-the-lin")).status, c.wrongToken);
      EXPECT_EQ(fetch(port_, c.path, bearer()).status, c.rightToken);
    }
    // The form's way in: a wrong token gets 401, the right one a redirect with a session cookie
    // that then stands in for the header.
    EXPECT_EQ(fetch(port_, "/login", "", "POST", "token=wrong").status, 401);
    const Reply login = fetch(port_, "/login", "", "POST", std::string("token=") + kToken);
    EXPECT_EQ(login.status, 303);
    const size_t at = login.head.find("Set-Cookie: korvel_session=");
    ASSERT_NE(at, std::string::npos) << login.head;
    // 12 is the length of "Set-Cookie: ". What is cut out runs from the cookie's name up to the
    // first semicolon, so the attributes are left off and the text can be sent back as a Cookie
    // header.
    const std::string cookie = login.head.substr(at + 12, login.head.find(';', at) - at - 12);
    EXPECT_TRUE(login.HasHeader("HttpOnly"));
    // The cookie must not carry the token itself, and neither may anything the service has printed
    // up to this point, which is checked at the end of this block.
    EXPECT_EQ(cookie.find(kToken), std::string::npos);
    EXPECT_EQ(fetch(port_, "/api/v1/status", "Cookie: " + cookie + "\r\n").status, 200);
    EXPECT_EQ(fetch(port_, "/api/v1/status", "Cookie: korvel_session=00\r\n").status, 401);
    EXPECT_EQ((counter_->Stdout() + counter_->Stderr()).find(kToken), std::string::npos);
  }
  {
    SCOPED_TRACE("bad requests");
    struct Case {
      const char* method;
      const char* target;
      std::string headers;
      int status;
    } cases[] = {
        {"GET", "/api/v1/batches?date=2026-02-30", bearer(), 400},
        {"GET", "/api/v1/batches?date=yesterday", bearer(), 400},
        {"GET", "/api/v1/batches?from=2025-01-01&to=2026-06-01", bearer(), 400},
        {"GET", "/api/v1/batches.csv?from=2026-12-02&to=2026-12-01", bearer(), 400},
        {"GET", "/api/v1/days?from=2026-1-1", bearer(), 400},
        {"GET", "/days/2026-13-01", bearer(), 400},
        {"GET", "/days?to=%27%20OR%201=1", bearer(), 400},
        {"GET", "/api/v1/nothing", bearer(), 404},
        {"POST", "/api/v1/status", bearer(), 405},
        {"PUT", "/", bearer(), 405},
        {"DELETE", "/api/v1/batches", bearer(), 405},
        {"GET", "/", bearer() + "X-Big: " + std::string(9000, 'a') + "\r\n", 400},
        {"GET", "/",
         bearer() +
             [] {
               // A hundred lines of about 215 bytes make 21,490 bytes together. Each is far
               // shorter than the single header of 9000 bytes above, so this case meets the limit
               // on the whole head (431) and that one the limit on a line (400).
               std::string many;
               for (int i = 0; i < 100; ++i) {
                 many += "X-Header-" + std::to_string(i) + ": " + std::string(200, 'b') + "\r\n";
               }
               return many;
             }(),
         431},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.method) + " " + c.target);
      const Reply r = fetch(port_, c.target, c.headers, c.method);
      EXPECT_EQ(r.status, c.status) << r.head << r.body;
      if (c.status == 405) {
        EXPECT_TRUE(r.HasHeader("Allow: GET, HEAD"));
      }
      // API errors have to be JSON with an "error" member. A body that does not parse becomes a
      // discarded value, for which contains() is false, so the check fails without throwing.
      if (std::string_view(c.target).starts_with("/api/") && c.status != 200) {
        EXPECT_TRUE(nlohmann::json::parse(r.body, nullptr, false).contains("error")) << r.body;
      }
    }
    const Reply head = fetch(port_, "/api/v1/status", bearer(), "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
  }
  {
    SCOPED_TRACE("a camera name with markup is shown as text");
    for (const char* page : {"/", "/days"}) {
      const Reply r = fetch(port_, page, bearer());
      // Both checks are needed: the first alone would also pass on a page that leaves the name out
      // altogether.
      EXPECT_EQ(r.body.find("<script>alert(1)"), std::string::npos) << page;
      EXPECT_NE(r.body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos) << page;
    }
  }
  {
    SCOPED_TRACE("too many connections");
    // 64 may be open (the stalled viewer and the trickler may hold two of them).
    // Each sends its request a byte at a time, so that none is done soon.
    constexpr int kIdle = 72;
    // Failed connections are kept as negative entries, since the rounds below count them as shut.
    std::vector<int> idle;
    for (int i = 0; i < kIdle; ++i) {
      idle.push_back(connectTo(port_));
      if (idle.back() >= 0) {
        // Without MSG_NOSIGNAL, writing to a connection the server has already closed would raise
        // SIGPIPE and kill the test.
        send(idle.back(), "G", 1, MSG_NOSIGNAL);
      }
      std::this_thread::sleep_for(milliseconds(10));  // within the listen backlog
    }
    const std::string slowRequest = "GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    int shut = 0;
    // Begins at 1 because the "G" is already sent. The seven rounds send "ET /api", 200 ms apart,
    // so every request is still unfinished when the last round counts.
    for (size_t b = 1; b < 8; ++b) {
      // Counted afresh in each round: a closed connection goes on reporting that it is closed and
      // would otherwise be added again every time.
      shut = 0;
      for (int fd : idle) {
        char c;
        // The conditions are tried in order, so a byte is sent only where the connection was made
        // and no end has been read.
        const bool closed = fd < 0 || recv(fd, &c, 1, MSG_DONTWAIT) == 0 ||
                            send(fd, &slowRequest[b], 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0;
        shut += closed ? 1 : 0;
      }
      std::this_thread::sleep_for(milliseconds(200));
    }
    // At least 72 - 64 = 8 must be turned away. The stalled viewer and the trickler can raise that
    // to 10, hence no equality.
    EXPECT_GE(shut, kIdle - 64);
    for (int fd : idle) {
      close(fd);
    }
    // The server is back to normal once they are gone.
    Reply after;
    const auto deadline = std::chrono::steady_clock::now() + seconds(10);
    // Polled, because the server needs a moment to notice the closed connections and may refuse
    // this client until then.
    while ((after = fetch(port_, "/api/v1/status", bearer())).status != 200 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(100));
    }
    EXPECT_EQ(after.status, 200);
    EXPECT_GE(
        metric(fetch(port_, "/metrics", bearer()).body, "korvel_http_connections_refused_total"),
        kIdle - 64);
  }
  {
    SCOPED_TRACE("the trickling client is dropped");
    // The trickler has been running since the start of the test, so this is extra time. It sees
    // the close only in its next round, up to 500 ms later.
    const auto deadline = std::chrono::steady_clock::now() + seconds(30);
    while (!trickleDropped && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(100));
    }
    EXPECT_TRUE(trickleDropped);
    EXPECT_GE(metric(fetch(port_, "/metrics", bearer()).body, "korvel_http_request_timeouts_total"),
              1);
  }
  // Must come before the join: the thread leaves its loop when it is dropped or sees this flag,
  // and would otherwise trickle on for ever.
  stopTrickle = true;
  trickler.join();
  // A stalled viewer does not hold up the end either.
  counter_->Signal(SIGTERM);
  EXPECT_EQ(counter_->Wait(seconds(30)), 0) << counter_->Stderr();
  // Closed only after the service has ended, so that the viewer is still connected throughout the
  // shutdown.
  close(stalled);
}

// Settings that do not give a usable address: one line, and counting goes on.
TEST(WebSettingsTest, BadOrTakenAddressLeavesCountingOn) {
  TempDir dir;
  Generate(dir.File("conveyor.mp4"),
           {"--scenario", "basic", "--size", "640x360", "--batches", "1", "--chickens", "3"});
  const int taken = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is 0 here, so the kernel picks a free one; getsockname then tells which. Listening on
  // it makes the third case's address one that is really in use.
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len);
  listen(taken, 1);
  // The first two lines are expected up to their newline. The third ends after the address,
  // leaving open what the service adds about the cause.
  struct Case {
    std::string value;
    std::string line;
  } cases[] = {
      {"localhost8080",
       "Web page off: HTTP_LISTEN \"localhost8080\" is not usable (expected host:port)\n"},
      {"127.0.0.1:99999",
       "Web page off: HTTP_LISTEN \"127.0.0.1:99999\" is not usable (port must be 1 to 65535)\n"},
      {"127.0.0.1:" + std::to_string(ntohs(addr.sin_port)),
       "Web page off: cannot listen on 127.0.0.1:" + std::to_string(ntohs(addr.sin_port))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // The cases share one directory. With the old database left in place, the second case would
    // find the first one's batch as well and the query would give two rows.
    std::filesystem::remove(dir.File("korvel_counter.db"));
    auto env = BaseEnv(dir.path().string(), dir.File("conveyor.mp4"));
    env["HTTP_LISTEN"] = c.value;
    // HTTP_STAY_AFTER_END is not set, so the service ends by itself with the video and needs no
    // signal.
    Process counter({CounterBin()}, env, dir.path().string());
    ASSERT_EQ(counter.Wait(seconds(120)), 0) << counter.Stderr();
    EXPECT_EQ(CountLines(counter.Stderr(), "Web page off"), 1) << counter.Stderr();
    EXPECT_NE(counter.Stderr().find(c.line), std::string::npos) << counter.Stderr();
    EXPECT_EQ(Query(dir.File("korvel_counter.db"), "SELECT count FROM batches"),
              (std::vector<std::vector<std::string>>{{"3"}}));
  }
  close(taken);
}

// ---- Every page on a wall screen, a desktop and a phone -----------------

// The date `days` before `date` (YYYY-MM-DD).
std::string daysBefore(const std::string& date, int days) {
  // Expects a valid date with two-digit month and day. Going through sys_days lets the calendar
  // handle month and year ends: five days before 2026-03-02 is 2026-02-25.
  const std::chrono::year_month_day ymd{
      std::chrono::year(std::stoi(date.substr(0, 4))),
      std::chrono::month(static_cast<unsigned>(std::stoi(date.substr(5, 2)))),
      std::chrono::day(static_cast<unsigned>(std::stoi(date.substr(8, 2))))};
  const std::chrono::year_month_day back(std::chrono::sys_days(ymd) - std::chrono::days(days));
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(back.year()),
                static_cast<unsigned>(back.month()), static_cast<unsigned>(back.day()));
  return text;
}

// A run that ended with its page up (as the demo's --keep-page does), over
// a database with sixty days of history (every fourth day without counts)
// and one day of fifteen batches through the night, one of them with an
// outage, with a plan and shifts: every page, at 1280x720, 1280x900,
// 1920x1080 and a phone's 390x844, fits without horizontal scrolling,
// wraps no number or table header and covers no chart's scale with a bar;
// the line screen's count fills at least
// 15 % of the screen's height, its line text is at least 48 px at 1080
// lines, its numbers fit their panels at seven digits, and on a landscape
// screen nothing of it lies below the fold (at /?kiosk=1 nothing at all);
// the per-hour chart begins at the cutoff hour, the days' chart has a slot
// for every day, and the video's last picture is still served after the
// end, also at the page's own address (/live.jpg?t=...). When the service
// stops, the screen's figures are dimmed and marked as old.
TEST(WebPagesTest, EveryPageFitsEveryScreenAndTheChartsCoverTheirDays) {
  TempDir dir;
  Generate(dir.File("conveyor.mp4"), {"--scenario", "basic", "--size", "640x360"});
  const int port = FreePort();
  auto env = BaseEnv(dir.path().string(), dir.File("conveyor.mp4"));
  env["HTTP_LISTEN"] = "127.0.0.1:" + std::to_string(port);
  env["HTTP_STAY_AFTER_END"] = "true";
  env["DAILY_CUTOFF_TIME"] = "20:00";
  env["PLAN_PER_HOUR"] = "1800";
  env["SHIFTS"] = "20:00-08:00,08:00-20:00";
  Process counter({CounterBin()}, env, dir.path().string());
  ASSERT_TRUE(counter.WaitForStdout("Source ended; the web page stays up", seconds(120)))
      << counter.Stdout() << counter.Stderr();

  // The last picture stays, marked with the time the source ended, at the
  // address the page asks for as well.
  EXPECT_EQ(fetch(port, "/live.jpg?t=1767139200000").status, 200);
  const Reply picture = fetch(port, "/live.jpg");
  EXPECT_EQ(picture.status, 200) << picture.body;
  EXPECT_TRUE(picture.HasHeader("X-Korvel-Source-Ended")) << picture.head;
  EXPECT_FALSE(cv::imdecode(std::vector<unsigned char>(picture.body.begin(), picture.body.end()),
                            cv::IMREAD_COLOR)
                   .empty());

  // The history: sixty days before today, every fourth without counts; the
  // fifth day back with fifteen batches from 21:00 through the night.
  const std::string db = dir.File("korvel_counter.db");
  const auto names = Query(db, "SELECT camera_name, object_label FROM batches LIMIT 1");
  ASSERT_EQ(names.size(), 1u);
  const std::string who = "'" + names[0][0] + "', '" + names[0][1] + "'";
  const std::string today =
      nlohmann::json::parse(fetch(port, "/api/v1/status").body)["counting_date"];
  const std::string busyDay = daysBefore(today, 5);
  std::string sql = "BEGIN;";
  for (int back = 1; back <= 60; ++back) {
    if (back % 4 == 0) {
      continue;
    }
    const std::string date = daysBefore(today, back);
    const int batches = date == busyDay ? 15 : 2;
    int total = 0;
    for (int n = 1; n <= batches; ++n) {
      // From 21:00 of the evening before the date to 11:00 of the date.
      const int hour = (20 + n) % 24;
      const std::string clockDay = hour >= 20 ? daysBefore(date, 1) : date;
      const std::string at = clockDay + "T" + (hour < 10 ? "0" : "") + std::to_string(hour);
      sql +=
          "INSERT INTO batches (counting_date, batch_number, camera_name, object_label, count, "
          "start_time, end_time) VALUES ('" +
          date + "', " + std::to_string(n) + ", " + who + ", " + std::to_string(30 + n) + ", '" +
          at + ":00:00+07:00', '" + at + ":20:00+07:00');";
      total += 30 + n;
    }
    sql +=
        "INSERT INTO daily_summaries (counting_date, camera_name, object_label, total_count, "
        "total_batches) VALUES ('" +
        date + "', " + who + ", " + std::to_string(total) + ", " + std::to_string(batches) + ");";
  }
  // An outage of 42 s in the busy day's second batch (22:00 of the evening before).
  const std::string outageAt = daysBefore(busyDay, 1) + "T22:05:";
  sql +=
      "INSERT INTO outages (camera_name, reason, start_time, end_time, last_seen, closed_by) "
      "VALUES ('" +
      names[0][0] + "', 'dropped', '" + outageAt + "00.000+07:00', '" + outageAt +
      "42.300+07:00', '" + outageAt + "42.300+07:00', 'frames');COMMIT;";
  support::Exec(db, sql);

  const bool todayStored =
      !Query(db, "SELECT 1 FROM daily_summaries WHERE counting_date = '" + today + "'").empty();
  const std::string shots = testOutputDir() + "/pages";
  std::filesystem::remove_all(shots);
  const std::string daysPath = "/days?from=" + daysBefore(today, 59) + "&to=" + today;
  Process browser(
      {"/usr/bin/python3", KORVEL_SOURCE_DIR "/tests/browser/page_geometry_check.py",
       "http://127.0.0.1:" + std::to_string(port), "/", "/?kiosk=1", daysPath, "/days/" + busyDay,
       "/batches/" + busyDay + "/2", "/accuracy", "/login", "--out", shots},
      {}, dir.path().string());
  EXPECT_EQ(browser.Wait(seconds(120)), 0) << browser.Stdout() << browser.Stderr();
  std::istringstream lines(browser.Stdout());
  int pages = 0;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("PAGE ")) {
      continue;
    }
    const nlohmann::json m = nlohmann::json::parse(line.substr(5));
    const std::string path = m["path"];
    const int width = m["screen"][0], height = m["screen"][1];
    SCOPED_TRACE(path + " at " + std::to_string(width) + "x" + std::to_string(height));
    ++pages;
    EXPECT_LE(m["docWidth"].get<int>(), width) << "the page scrolls sideways";
    EXPECT_TRUE(m["wrapped"].empty()) << "numbers or headers break: " << m["wrapped"];
    EXPECT_TRUE(m["coveredScale"].empty()) << "a bar covers the scale: " << m["coveredScale"];
    if (width >= 1280) {
      EXPECT_EQ(m["scrollingBoxes"], 0) << "a table is clipped on a desktop screen";
    }
    if (path == "/" || path == "/?kiosk=1") {
      // The run has ended: no batch is open, and the count panel says so.
      EXPECT_TRUE(m["countIdle"].get<bool>() || m["countHeight"].get<double>() >= 0.15 * height);
      EXPECT_EQ(m["band"], "band grey");
      EXPECT_TRUE(m["sevenDigitsUnfit"].empty()) << m["sevenDigitsUnfit"];
      EXPECT_TRUE(m["cut"].empty()) << "a text cut short: " << m["cut"];
      if (height == 1080) {
        EXPECT_GE(m["minLineFont"].get<double>(), 48) << "line text too small at 5 m";
      }
      if (width >= 1280) {
        EXPECT_TRUE(m["belowFold"]["panels"].empty()) << m["belowFold"];
        if (path == "/?kiosk=1") {
          EXPECT_LE(m["belowFold"]["extra"].get<int>(), 1) << "the kiosk scrolls";
        }
      }
    }
    if (path.starts_with("/days/")) {
      EXPECT_TRUE(m["firstHourSlot"].get<std::string>().starts_with("20: ")) << m;
    }
    if (path == daysPath) {
      EXPECT_EQ(m["daySlots"], 60);
      // Every fourth day back (14 of 59), and today unless the run stored a batch.
      EXPECT_EQ(m["emptyDaySlots"], 14 + (todayStored ? 0 : 1));
    }
  }
  EXPECT_EQ(pages, 7 * 4);
  std::cout << "page screenshots: " << shots << "\n";

  // The service stops answering: the screen's figures are dimmed and
  // marked with the time of the last answer, the band says why.
  Process stale({"/usr/bin/python3", KORVEL_SOURCE_DIR "/tests/browser/stale_check.py",
                 "http://127.0.0.1:" + std::to_string(port) + "/?kiosk=1", "--shot",
                 testOutputDir() + "/stale.png"},
                {}, dir.path().string());
  ASSERT_TRUE(stale.WaitForStdout("READY ", seconds(60))) << stale.Stdout() << stale.Stderr();
  counter.Signal(SIGTERM);
  EXPECT_EQ(counter.Wait(seconds(30)), 0);
  EXPECT_EQ(stale.Wait(seconds(90)), 0) << stale.Stdout() << stale.Stderr();
  EXPECT_NE(stale.Stdout().find("\"mark\": \"figures of "), std::string::npos) << stale.Stdout();
}

// ---- A live source, a real browser, a dropped and restored stream ------

TEST(WebLiveTest, BrowserFollowsTheCountAndHealthFollowsTheSource) {
  TempDir dir;
  Generate(dir.File("conveyor.mp4"),
           {"--scenario", "basic", "--size", "640x360", "--batches", "2"});
  const int streamPort = FreePort();
  const auto startServer = [&] {
    auto server = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/python3", ServersDir() + "/http_ts_server.py", "--port",
                                 std::to_string(streamPort), dir.File("conveyor.mp4")},
        std::map<std::string, std::string>{}, dir.path().string());
    EXPECT_TRUE(server->WaitForStdout("READY", seconds(60))) << server->Stderr();
    return server;
  };
  auto server = startServer();
  const int port = FreePort();
  auto env =
      BaseEnv(dir.path().string(), "http://127.0.0.1:" + std::to_string(streamPort) + "/live.ts");
  env["WARMUP_FRAMES"] = "0";
  env["HTTP_LISTEN"] = "127.0.0.1:" + std::to_string(port);
  Process counter({CounterBin()}, env, dir.path().string());
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  ASSERT_TRUE(counter.WaitForStdout("Web page: " + url + "\n", seconds(60))) << counter.Stderr();

  const std::string shot = testOutputDir() + "/dashboard.png";
  std::filesystem::remove(shot);
  Process browser({"/usr/bin/python3", KORVEL_SOURCE_DIR "/tests/browser/dashboard_check.py", url,
                   "--shot", shot, "--timeout", "90"},
                  {}, dir.path().string());
  ASSERT_TRUE(browser.WaitForStdout("CHANGED ", seconds(150)))
      << browser.Stdout() << browser.Stderr() << counter.Stdout();

  // The stream goes away: the page and /healthz say so; the page within a
  // few seconds (the band, "camera offline since ...", no stale rate).
  const auto killedAt = std::chrono::system_clock::now();
  server->SignalGroup(SIGKILL);
  server->Wait(seconds(5));
  const auto health = [&] { return fetch(port, "/healthz"); };
  auto deadline = std::chrono::steady_clock::now() + seconds(60);
  Reply down = health();
  while (down.status != 503 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(200));
    down = health();
  }
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.body, "{\"error\":\"reconnecting\"}\n");
  ASSERT_EQ(browser.Wait(seconds(120)), 0) << browser.Stdout() << browser.Stderr();
  // No stale picture while the camera is out: 503 with the reason.
  const Reply picture = fetch(port, "/live.jpg");
  EXPECT_EQ(picture.status, 503);
  EXPECT_NE(picture.body.find("no frame from the camera for "), std::string::npos) << picture.body;
  EXPECT_NE(fetch(port, "/metrics").body.find("korvel_frames_per_second 0\n"), std::string::npos);

  // What the page showed, against the database and the state file.
  std::map<std::string, nlohmann::json> seen;
  std::istringstream lines(browser.Stdout());
  for (std::string line; std::getline(lines, line);) {
    const size_t space = line.find(' ');
    seen[line.substr(0, space)] = nlohmann::json::parse(line.substr(space + 1));
  }
  ASSERT_TRUE(seen.contains("FIRST") && seen.contains("CHANGED") && seen.contains("FINAL"));
  EXPECT_EQ(seen["FIRST"]["loadedAt"], seen["FINAL"]["loadedAt"]) << "the page was reloaded";
  EXPECT_NE(seen["FIRST"]["display-total"], seen["CHANGED"]["display-total"]);
  const auto& final = seen["FINAL"];
  const auto stored = Query(dir.File("korvel_counter.db"),
                            "SELECT COALESCE(SUM(total_count), 0) FROM daily_summaries");
  const auto state =
      nlohmann::json::parse(ReadFile(dir.File("current_batch.json")), nullptr, false);
  const std::string openCount =
      state.is_object() ? std::to_string(state["count"].get<int64_t>()) : "0";
  EXPECT_EQ(final["total-count"], stored[0][0]);
  // Between batches the count panel says so instead of showing a 0.
  EXPECT_EQ(final["batch-count"], state.is_object() ? openCount : "no open batch");
  EXPECT_EQ(final["display-total"],
            std::to_string(std::stoll(stored[0][0]) + std::stoll(openCount)));
  EXPECT_EQ(final["source-state"], "reconnecting");
  // The side column's last batches follow the stored ones without a reload.
  const auto storedBatches = Query(dir.File("korvel_counter.db"), "SELECT COUNT(*) FROM batches");
  EXPECT_EQ(final["lastBatches"], std::min<int64_t>(5, std::stoll(storedBatches[0][0])));
  EXPECT_TRUE(final["band"] == "band amber" || final["band"] == "band red") << final;
  EXPECT_EQ(final["fps"], "0.0");
  EXPECT_TRUE(final["liveNotice"].get<std::string>().starts_with("camera offline since "));
  const double outAfter = final["outAt"].get<double>() -
                          std::chrono::duration<double>(killedAt.time_since_epoch()).count();
  EXPECT_LT(outAfter, 10) << "seconds from the stream's end to the page's camera-out state";
  std::cout << "camera out on the page " << outAfter << " s after the stream ended\n";
  EXPECT_TRUE(std::filesystem::exists(shot));
  std::cout << "dashboard screenshot: " << shot << "\n";

  // The stream comes back: healthy again.
  server = startServer();
  deadline = std::chrono::steady_clock::now() + seconds(90);
  Reply up = health();
  while (up.status != 200 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(200));
    up = health();
  }
  EXPECT_EQ(up.status, 200) << up.body;
  counter.Signal(SIGTERM);
  EXPECT_EQ(counter.Wait(seconds(30)), 0);
}

}  // namespace
}  // namespace e2e
