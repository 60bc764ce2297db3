// The counter on live streams from real local servers (127.0.0.1): HTTP
// MPEG-TS from ffmpeg and RTSP from GStreamer's server; a dropped stream
// that comes back, and a server that stalls.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <thread>

#include "e2e/service.h"

namespace e2e {
namespace {

using std::chrono::seconds;
using support::TempDir;

// Runs the real counter program against a local stream server and judges it from outside, by its
// printed lines, exit status and database rows. SetUp renders a two-batch video and keeps the
// generator's true counts; startServer then serves that video, and each test points the counter's
// environment at the server's port. The server must report READY before the counter starts. Tests
// that end with SIGTERM expect exit status 0, while giving up on the source yields 2. Servers and
// counters are locals of the test bodies, so they are destroyed before the fixture's directory.
class LiveTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so batchCount never indexes a missing
  // "batches".
  void SetUp() override {
    truth_ = Generate(dir_.File("conveyor.mp4"),
                      {"--scenario", "basic", "--size", "640x360", "--batches", "2"});
    ASSERT_TRUE(truth_.contains("batches"));
  }

  // The video path goes last, after the extra options. The check is EXPECT because ASSERT needs a
  // void function, so a server that never got READY is still returned, with the failure recorded.
  std::unique_ptr<Process> startServer(const std::string& script,
                                       const std::vector<std::string>& args, int port) {
    std::vector<std::string> argv = {"/usr/bin/python3", ServersDir() + "/" + script, "--port",
                                     std::to_string(port)};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(dir_.File("conveyor.mp4"));
    auto server =
        std::make_unique<Process>(argv, std::map<std::string, std::string>{}, dir_.path().string());
    EXPECT_TRUE(server->WaitForStdout("READY", seconds(60))) << server->Stderr();
    return server;
  }

  // Batches count from 1 here but from 0 in the JSON: batchCount(2) reads batches[1]. The result
  // is text, to compare with Query's rows.
  std::string batchCount(int batch) {
    return std::to_string(truth_["batches"][batch - 1]["crossed"]["rtl"].get<int>());
  }

  TempDir dir_;
  nlohmann::json truth_;
};

TEST_F(LiveTest, HttpStreamIsWarmedUpAndCountedExactly) {
  const int port = FreePort();
  auto server = startServer("http_ts_server.py", {"--once", "--no-loop"}, port);
  auto env = BaseEnv(dir_.path().string(), "http://127.0.0.1:" + std::to_string(port) + "/live.ts");
  env["WARMUP_FRAMES"] = "3";
  env["MAX_RECONNECT_ATTEMPTS"] = "1";
  Process counter({CounterBin()}, env, dir_.path().string());
  // The stream cannot be reopened: the exit status says so (systemd restarts).
  ASSERT_EQ(counter.Wait(seconds(120)), 2) << counter.Stderr();
  const std::string out = counter.Stdout();
  // Position 0 means the output must begin with these lines, not merely contain them.
  EXPECT_EQ(out.find("Warming up stream...\nStream ready!\nRKNN+Korvel counter | 640x360"), 0u)
      << out;
  // The stream ends after one playback: a drop, one failed reopen, the end.
  EXPECT_NE(out.find("Stream dropped (attempt 1), reconnecting in 1s...\n"), std::string::npos);
  EXPECT_EQ(Query(dir_.File("korvel_counter.db"), "SELECT batch_number, count FROM batches"),
            (std::vector<std::vector<std::string>>{{"1", batchCount(1)}, {"2", batchCount(2)}}))
      << out;
}

TEST_F(LiveTest, RtspStreamIsCounted) {
  const int port = FreePort();
  auto server = startServer("rtsp_server.py", {}, port);
  auto env = BaseEnv(dir_.path().string(), "rtsp://127.0.0.1:" + std::to_string(port) + "/cam");
  env["WARMUP_FRAMES"] = "0";
  Process counter({CounterBin()}, env, dir_.path().string());
  ASSERT_TRUE(counter.WaitForStdout("closed_by=talenan", seconds(90))) << counter.Stdout();
  counter.Signal(SIGTERM);
  ASSERT_EQ(counter.Wait(seconds(30)), 0);
  EXPECT_EQ(counter.Stdout().find("Warming up"), std::string::npos);
  // The counter runs on until SIGTERM and may store further batches, so only one row is compared.
  const auto rows =
      Query(dir_.File("korvel_counter.db"), "SELECT batch_number, count FROM batches LIMIT 1");
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"1", batchCount(1)}}))
      << counter.Stdout();
}

TEST_F(LiveTest, DroppedStreamReconnectsAndCountingResumes) {
  const int port = FreePort();
  auto server = startServer("http_ts_server.py", {}, port);
  auto env = BaseEnv(dir_.path().string(), "http://127.0.0.1:" + std::to_string(port) + "/live.ts");
  env["WARMUP_FRAMES"] = "0";
  Process counter({CounterBin()}, env, dir_.path().string());
  ASSERT_TRUE(counter.WaitForStdout("Counted ayam", seconds(60))) << counter.Stdout();
  server->SignalGroup(SIGKILL);
  // Waits for the killed server to end, since its replacement must listen on the same port: the
  // counter's URL is fixed.
  server->Wait(seconds(5));
  ASSERT_TRUE(
      counter.WaitForStdout("Stream dropped (attempt 1), reconnecting in 1s...", seconds(60)))
      << counter.Stdout();
  // Taken after the drop is reported, so earlier counts can't pass for resumed ones: with 3 lines
  // here, the loop needs a fourth.
  const size_t countedBeforeDrop = CountLines(counter.Stdout(), "Counted ayam");
  server = startServer("http_ts_server.py", {}, port);
  // Counting goes on after the reconnect.
  const auto deadline = std::chrono::steady_clock::now() + seconds(90);
  while (CountLines(counter.Stdout(), "Counted ayam") <= static_cast<int>(countedBeforeDrop) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // The loop also ends at its deadline, so this check decides the result.
  EXPECT_GT(CountLines(counter.Stdout(), "Counted ayam"), static_cast<int>(countedBeforeDrop))
      << counter.Stdout();
  counter.Signal(SIGTERM);
  EXPECT_EQ(counter.Wait(seconds(30)), 0);
}

TEST_F(LiveTest, StalledServerLeadsToAReconnectWithinBoundedTime) {
  const int port = FreePort();
  auto server = startServer("http_ts_server.py", {}, port);
  auto env = BaseEnv(dir_.path().string(), "http://127.0.0.1:" + std::to_string(port) + "/live.ts");
  env["WARMUP_FRAMES"] = "0";
  Process counter({CounterBin()}, env, dir_.path().string());
  ASSERT_TRUE(counter.WaitForStdout("RKNN+Korvel counter", seconds(60))) << counter.Stdout();
  std::this_thread::sleep_for(seconds(2));
  server->SignalGroup(SIGSTOP);  // the connection stays open; nothing more arrives
  EXPECT_TRUE(counter.WaitForStdout("Stream dropped (attempt 1)", seconds(75))) << counter.Stdout();
  // A stopped process acts on no signal but SIGKILL until it is continued.
  server->SignalGroup(SIGCONT);
  counter.Signal(SIGTERM);
  EXPECT_EQ(counter.Wait(seconds(60)), 0);
}

}  // namespace
}  // namespace e2e
