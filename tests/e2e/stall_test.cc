// A camera that stops sending without an error, on the running service with
// a live HTTP stream from a real local server: bytes withheld by a proxy
// between the two, or the server's processes stopped (SIGSTOP) and let go
// on (SIGCONT). Each gap of about 8 s is an outage row "stalled" from the
// last frame before it to the first frame after it, open while it lasts
// (the status API, /healthz and the metrics say so at once), inside the
// batch's outage seconds; the frames withheld arrive late but all of them,
// so the count is the video's.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "e2e/service.h"
#include "support/http_client.h"
#include "support/tcp_proxy.h"

namespace e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using support::TempDir;

constexpr auto kGap = seconds(8);

double epochSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

double nowSeconds() { return epochSeconds(std::chrono::system_clock::now()); }

// A stored time ("2024-03-10T08:00:00.123+07:00") in seconds since the epoch.
const char* kEpochOf = "(julianday(%s) - 2440587.5) * 86400.0";
std::string epochOf(const std::string& column) {
  char sql[128];
  std::snprintf(sql, sizeof sql, kEpochOf, column.c_str());
  return sql;
}

class StallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    truth_ = Generate(dir_.File("conveyor.mp4"),
                      {"--scenario", "basic", "--size", "640x360", "--batches", "1", "--chickens",
                       "6", "--no-final-board"});
    ASSERT_TRUE(truth_.contains("batches"));
    serverPort_ = FreePort();
    // One playback for one client: the stream ends with the video.
    server_ = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/python3", ServersDir() + "/http_ts_server.py", "--port",
                                 std::to_string(serverPort_), "--once", "--no-loop",
                                 dir_.File("conveyor.mp4")},
        std::map<std::string, std::string>{}, dir_.path().string());
    ASSERT_TRUE(server_->WaitForStdout("READY", seconds(60))) << server_->Stderr();
  }

  std::unique_ptr<Process> startCounter(int sourcePort) {
    auto e = BaseEnv(dir_.path().string(),
                     "http://127.0.0.1:" + std::to_string(sourcePort) + "/live.ts");
    e["WARMUP_FRAMES"] = "0";
    e["MAX_RECONNECT_ATTEMPTS"] = "1";
    // Room to stop the service while it waits to reopen the ended stream.
    e["RECONNECT_DELAY_SEC"] = "10";
    webPort_ = FreePort();
    e["HTTP_LISTEN"] = "127.0.0.1:" + std::to_string(webPort_);
    return std::make_unique<Process>(std::vector<std::string>{CounterBin()}, e,
                                     dir_.path().string());
  }

  support::HttpReply get(const std::string& target) {
    return support::Fetch(webPort_, {"GET", target, "", ""}, seconds(10));
  }

  nlohmann::json status() {
    const support::HttpReply r = get("/api/v1/status");
    return r.status == 200 ? nlohmann::json::parse(r.body) : nlohmann::json{};
  }

  // Runs the service through a gap made by `withhold` and `resume` after
  // the second chicken, checks what it shows during the gap, and stops it
  // once the stream has ended. Fills gapStart_, gapEnd_ (epoch seconds).
  void runThroughAGap(Process& counter, const std::function<void()>& withhold,
                      const std::function<void()>& resume) {
    ASSERT_TRUE(
        PollUntil([&] { return CountLines(counter.Stdout(), "Counted ayam") >= 2; }, seconds(60)))
        << counter.Stdout() << counter.Stderr();
    // Frames came steadily so far: the frame clock opened nothing.
    EXPECT_EQ(Query(db(), "SELECT COUNT(*) FROM outages")[0][0], "0");
    EXPECT_EQ(get("/healthz").status, 200);

    gapStart_ = nowSeconds();
    withhold();
    // Within the stall threshold and a poll of the frame clock, every
    // reader tells of the open outage.
    nlohmann::json during;
    ASSERT_TRUE(PollUntil(
        [&] {
          during = status();
          return during.contains("outage") && during["outage"]["open"] == true;
        },
        seconds(4)))
        << during.dump();
    const double noticedAfter = nowSeconds() - gapStart_;
    EXPECT_GE(noticedAfter, 1.8);
    EXPECT_LE(noticedAfter, 3.5);
    EXPECT_EQ(during["outage"]["reason"], "stalled");
    EXPECT_EQ(during["health"], "stalled");
    EXPECT_EQ(during["source"]["state"], "connected");
    const support::HttpReply health = get("/healthz");
    EXPECT_EQ(health.status, 503);
    EXPECT_EQ(health.body, "{\"error\":\"stalled\"}\n");
    const support::HttpReply metrics = get("/metrics");
    EXPECT_NE(metrics.body.find("\nkorvel_source_outage 1\n"), std::string::npos) << metrics.body;
    // The row is there while the gap lasts: a kill now would leave it for
    // the next start to close at its last sighting.
    const auto open =
        Query(db(), "SELECT reason, end_time IS NULL, " + epochOf("start_time") + " FROM outages");
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0][0], "stalled");
    EXPECT_EQ(open[0][1], "1");
    // It starts at the last frame read before the gap.
    EXPECT_NEAR(std::stod(open[0][2]), gapStart_, 0.5);
    EXPECT_EQ(during["outage"]["since"].get<std::string>().substr(0, 19),
              Query(db(), "SELECT substr(start_time, 1, 19) FROM outages")[0][0]);

    std::this_thread::sleep_until(std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(gapStart_)) +
        kGap));
    gapEnd_ = nowSeconds();
    resume();
    ASSERT_TRUE(PollUntil([&] { return status()["outage"]["open"] == false; }, seconds(5)));
    EXPECT_EQ(get("/healthz").status, 200);

    // The video plays to its end; the stop stores the batch.
    ASSERT_TRUE(counter.WaitForStdout("Stream dropped (attempt 1)", seconds(90)))
        << counter.Stdout();
    counter.Signal(SIGTERM);
    ASSERT_EQ(counter.Wait(seconds(30)), 0) << counter.Stderr();
  }

  // The outage rows and the batch after the run.
  void checkTheBooks(const std::string& out) {
    const auto rows = Query(db(), "SELECT reason, closed_by, " + epochOf("start_time") + ", " +
                                      epochOf("end_time") + " FROM outages ORDER BY id");
    // The gap, then the end of the stream (closed by the stop).
    ASSERT_EQ(rows.size(), 2u) << out;
    EXPECT_EQ(rows[0][0], "stalled");
    EXPECT_EQ(rows[0][1], "frames");
    const double start = std::stod(rows[0][2]);
    const double end = std::stod(rows[0][3]);
    EXPECT_NEAR(start, gapStart_, 0.5);
    // The first frame after the gap is read as soon as the bytes pass.
    EXPECT_GE(end, gapEnd_ - 0.1);
    EXPECT_LE(end, gapEnd_ + 1.5);
    EXPECT_EQ(rows[1][0], "dropped");
    EXPECT_EQ(rows[1][1], "shutdown");
    std::printf("gap %.2f s; stalled outage %.3f s, from %+.3f s to %+.3f s of the gap\n",
                gapEnd_ - gapStart_, end - start, start - gapStart_, end - gapEnd_);

    // The batch: the count of the whole video, one row per counted chicken,
    // and both outages inside its outage seconds.
    const std::string expected = std::to_string(truth_["batches"][0]["crossed"]["rtl"].get<int>());
    const auto batch = Query(db(),
                             "SELECT b.count, o.outage_seconds, o.outages, "
                             "(SELECT COUNT(*) FROM crossings) FROM batches b "
                             "JOIN batch_outages o ON o.batch_id = b.id");
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0][0], expected) << out;
    EXPECT_EQ(batch[0][3], expected);
    EXPECT_EQ(std::to_string(CountLines(out, "Counted ayam")), expected);
    EXPECT_EQ(batch[0][2], "2");
    const double lengths = (end - start) + (std::stod(rows[1][3]) - std::stod(rows[1][2]));
    // The batch's times are whole seconds: its end may cut a second off the last outage.
    EXPECT_NEAR(std::stod(batch[0][1]), lengths, 1.0);
  }

  std::string db() { return dir_.File("korvel_counter.db"); }

  TempDir dir_;
  nlohmann::json truth_;
  int serverPort_ = 0;
  int webPort_ = 0;
  std::unique_ptr<Process> server_;
  double gapStart_ = 0;
  double gapEnd_ = 0;
};

TEST_F(StallTest, BytesWithheldByAProxyAreAStalledOutage) {
  auto proxy = support::TcpProxy::Start(serverPort_);
  ASSERT_TRUE(proxy.has_value()) << proxy.error().message;
  auto counter = startCounter((*proxy)->port());
  runThroughAGap(
      *counter, [&] { (*proxy)->Hold(); }, [&] { (*proxy)->Release(); });
  checkTheBooks(counter->Stdout());
}

TEST_F(StallTest, AStoppedStreamServerIsAStalledOutage) {
  auto counter = startCounter(serverPort_);
  runThroughAGap(
      *counter, [&] { server_->SignalGroup(SIGSTOP); }, [&] { server_->SignalGroup(SIGCONT); });
  checkTheBooks(counter->Stdout());
}

}  // namespace
}  // namespace e2e
