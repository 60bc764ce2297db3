// The counter on live streams from real local servers (127.0.0.1): HTTP
// MPEG-TS from ffmpeg and RTSP from GStreamer's server; a dropped stream
// that comes back, and a server that stalls; the raw footage copied from a
// camera that serves several clients, and encoded for one that serves one.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "e2e/service.h"

namespace e2e {
namespace {

using std::chrono::seconds;
using support::TempDir;

// The names of the segment files in `dir`, sorted.
std::vector<std::string> segmentFiles(const std::string& dir) {
  std::vector<std::string> names;
  if (!std::filesystem::is_directory(dir)) {
    return names;
  }
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (std::regex_match(name, std::regex(R"(live_\d{8}_\d{6}(_\d+)?\.mp4)"))) {
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The MD5 of every video packet's data in `file`, in order.
std::vector<std::string> packetHashes(const std::string& file) {
  std::istringstream in(Shell(
      "ffprobe -v error -select_streams v:0 -show_data_hash md5 -show_entries packet=data_hash "
      "-of csv=p=0 '" +
      file + "'"));
  std::vector<std::string> hashes;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("MD5:", 0) == 0) {
      hashes.push_back(line);
    }
  }
  return hashes;
}

// The option strings of every x264 encoder that wrote into `file` (its
// user-data SEI, "x264 - core ... options: ..."): they say who encoded it.
std::set<std::string> x264Options(const std::string& file) {
  const std::string bytes = ReadFile(file);
  std::set<std::string> found;
  const std::regex sei(R"(x264 - core [^\n]*? options: ([ -~]+))");
  for (auto it = std::sregex_iterator(bytes.begin(), bytes.end(), sei);
       it != std::sregex_iterator(); ++it) {
    found.insert((*it)[1].str());
  }
  return found;
}

// ffprobe's "codec,frames" of the first video stream, decoding every frame.
std::string probeFrames(const std::string& file) {
  return Shell(
      "ffprobe -v error -count_frames -select_streams v:0 "
      "-show_entries stream=codec_name,nb_read_frames -of csv=p=0 '" +
      file + "' 2>&1");
}

bool hasOption(const std::string& options, const std::string& option) {
  return (" " + options + " ").find(" " + option + " ") != std::string::npos;
}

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

  // RECORD_VIDEO and RECORD_RAW at the default preset, segments of 2 s.
  std::map<std::string, std::string> recordingEnv(const std::string& source) {
    auto env = BaseEnv(dir_.path().string(), source);
    env["WARMUP_FRAMES"] = "0";
    env["RECORD_VIDEO"] = "true";
    env["RECORD_RAW"] = "true";
    env["VIDEO_SEGMENT_SEC"] = "2";
    env["RECORD_MIN_FREE_MB"] = "0";
    return env;
  }

  // The recordings after the run: every `segments` row names an annotated
  // segment (unless `annotated` is off) and its raw twin, neither folder
  // holds another segment, and every crossing's segment is one of them.
  // (Without the annotated footage a chicken counted where the raw footage
  // has no frame, before the camera's first key frame, has no segment.)
  // Returns the rows' names.
  std::vector<std::string> checkTwinSegments(bool annotated = true) {
    std::vector<std::string> rows;
    for (const auto& row : Query(dir_.File("korvel_counter.db"),
                                 "SELECT file_name FROM segments ORDER BY file_name")) {
      rows.push_back(row[0]);
    }
    EXPECT_FALSE(rows.empty());
    EXPECT_EQ(segmentFiles(dir_.path().string()), annotated ? rows : std::vector<std::string>{});
    EXPECT_EQ(segmentFiles(dir_.File("raw")), rows);
    const auto crossings = Query(dir_.File("korvel_counter.db"),
                                 std::string("SELECT DISTINCT segment_file FROM crossings") +
                                     (annotated ? "" : " WHERE segment_file IS NOT NULL"));
    EXPECT_FALSE(crossings.empty());
    for (const auto& c : crossings) {
      EXPECT_TRUE(std::binary_search(rows.begin(), rows.end(), c[0])) << c[0];
    }
    return rows;
  }

  // The RTSP camera dies while `counter` counts and comes back with
  // `serverArgs`; returns once the copy's loss was said, with the number of
  // chickens counted then (0 after a failed assertion).
  int dropAndRestart(Process& counter, std::unique_ptr<Process>& server, int port,
                     const std::vector<std::string>& serverArgs) {
    EXPECT_TRUE(counter.WaitForStdout("Counted ayam", seconds(90))) << counter.Stdout();
    server->Signal(SIGKILL);
    server->Wait(seconds(5));
    EXPECT_TRUE(counter.WaitForStdout("Stream dropped (attempt 1)", seconds(60)))
        << counter.Stdout();
    server = startServer("rtsp_server.py", serverArgs, port);
    const auto deadline = std::chrono::steady_clock::now() + seconds(90);
    while (counter.Stderr().find("Raw footage copy lost: ") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_NE(counter.Stderr().find("Raw footage copy lost: "), std::string::npos)
        << counter.Stderr();
    return CountLines(counter.Stdout(), "Counted ayam");
  }

  // Waits (90 s at most) for `more` raw segments and a chicken counted after `counted`.
  void waitForMore(Process& counter, size_t more, int counted) {
    const size_t segments = segmentFiles(dir_.File("raw")).size() + more;
    const auto deadline = std::chrono::steady_clock::now() + seconds(90);
    while ((segmentFiles(dir_.File("raw")).size() < segments ||
            CountLines(counter.Stdout(), "Counted ayam") <= counted) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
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

// A camera that serves several clients: the raw segments hold its own
// packets, copied through a second connection, not a second encoding.
TEST_F(LiveTest, RtspRawFootageHoldsTheCamerasOwnPackets) {
  const int port = FreePort();
  auto server = startServer("rtsp_server.py", {}, port);
  const int web = FreePort();
  auto env = recordingEnv("rtsp://127.0.0.1:" + std::to_string(port) + "/cam");
  env["HTTP_LISTEN"] = "127.0.0.1:" + std::to_string(web);
  Process counter({CounterBin()}, env, dir_.path().string());
  // A plain copy of the same stream by ffmpeg, as a third client.
  Process capture({"/usr/bin/ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-rtsp_transport",
                   "tcp", "-i", "rtsp://127.0.0.1:" + std::to_string(port) + "/cam", "-an", "-c",
                   "copy", "-y", dir_.File("capture.mp4")},
                  {}, dir_.path().string());
  ASSERT_TRUE(counter.WaitForStdout("closed_by=talenan", seconds(120))) << counter.Stdout();
  // The raw segment is served as the annotated ones are.
  const std::vector<std::string> raw = segmentFiles(dir_.File("raw"));
  ASSERT_FALSE(raw.empty());
  const std::string served =
      Shell("curl -s -o /dev/null -w '%{http_code} %{size_download}' http://127.0.0.1:" +
            std::to_string(web) + "/segments/raw/" + raw.front());
  counter.Signal(SIGTERM);
  ASSERT_EQ(counter.Wait(seconds(30)), 0) << counter.Stderr();
  const std::string out = counter.Stdout();
  EXPECT_EQ(out.find("Raw footage is encoded again"), std::string::npos) << out;
  EXPECT_EQ(Query(dir_.File("korvel_counter.db"),
                  "SELECT batch_number, count FROM batches WHERE batch_number = 1"),
            (std::vector<std::vector<std::string>>{{"1", batchCount(1)}}))
      << out;
  EXPECT_EQ(served,
            "200 " + std::to_string(std::filesystem::file_size(dir_.File("raw/" + raw.front()))));

  const std::vector<std::string> rows = checkTwinSegments();
  // Every packet of every raw segment, byte for byte, is one the camera sent
  // (as a plain copy of its stream by ffmpeg has them), in the camera's
  // order, each segment going on where the one before ended; the annotated
  // segments' are the recorder's own.
  ASSERT_EQ(capture.Wait(seconds(90)), 0) << capture.Stderr();
  const std::vector<std::string> sent = packetHashes(dir_.File("capture.mp4"));
  ASSERT_GT(sent.size(), 100u);
  std::optional<size_t> next;  // where the segment before ended in `sent`
  for (const std::string& name : rows) {
    SCOPED_TRACE(name);
    EXPECT_EQ(probeFrames(dir_.File("raw/" + name)).rfind("h264,", 0), 0u)
        << probeFrames(dir_.File("raw/" + name));
    EXPECT_NE(out.find("Recording segment: " + dir_.File("raw/" + name)), std::string::npos);
    const std::vector<std::string> packets = packetHashes(dir_.File("raw/" + name));
    ASSERT_FALSE(packets.empty());
    const auto at = std::find(sent.begin(), sent.end(), packets.front());
    ASSERT_NE(at, sent.end()) << "the segment's first packet is the camera's";
    EXPECT_TRUE(static_cast<size_t>(sent.end() - at) >= packets.size() &&
                std::equal(packets.begin(), packets.end(), at))
        << "the segment's packets are the camera's, in its order";
    const size_t first = static_cast<size_t>(at - sent.begin());
    if (next) {
      EXPECT_EQ(first, *next) << "no packet is lost between two segments";
    }
    next = first + packets.size();
    const std::vector<std::string> drawn = packetHashes(dir_.File(name));
    ASSERT_FALSE(drawn.empty());
    EXPECT_EQ(std::find(sent.begin(), sent.end(), drawn.front()), sent.end());
  }
}

// A camera that serves one client (ffmpeg's HTTP server): the second
// connection is refused, so the frames as read are encoded instead, said
// once; the counting is exact.
TEST_F(LiveTest, OneClientCameraGetsItsRawFootageEncodedAndCountedExactly) {
  const int port = FreePort();
  auto server = startServer("http_ts_server.py", {"--once", "--no-loop"}, port);
  auto env = recordingEnv("http://127.0.0.1:" + std::to_string(port) + "/live.ts");
  env["MAX_RECONNECT_ATTEMPTS"] = "1";
  Process counter({CounterBin()}, env, dir_.path().string());
  ASSERT_EQ(counter.Wait(seconds(150)), 2) << counter.Stderr();
  const std::string out = counter.Stdout();
  EXPECT_EQ(CountLines(out, "Raw footage is encoded again: "), 1) << out;
  EXPECT_EQ(Query(dir_.File("korvel_counter.db"), "SELECT batch_number, count FROM batches"),
            (std::vector<std::vector<std::string>>{{"1", batchCount(1)}, {"2", batchCount(2)}}))
      << out;
  const std::vector<std::string> rows = checkTwinSegments();
  for (const std::string& name : rows) {
    SCOPED_TRACE(name);
    EXPECT_EQ(probeFrames(dir_.File("raw/" + name)).rfind("h264,", 0), 0u)
        << probeFrames(dir_.File("raw/" + name));
    // Encoded by the recorder (medium: CABAC on), not the camera's packets.
    const std::set<std::string> encoders = x264Options(dir_.File("raw/" + name));
    ASSERT_EQ(encoders.size(), 1u);
    EXPECT_TRUE(hasOption(*encoders.begin(), "cabac=1")) << *encoders.begin();
    EXPECT_FALSE(hasOption(*encoders.begin(), "keyint=15")) << *encoders.begin();
  }
}

// A camera that served two clients comes back serving one: the copy's
// connection is refused at the reconnection. Counting goes on, the loss is
// said once, and the frames as read are encoded into raw segments named
// like the annotated ones, which keep their rows.
TEST_F(LiveTest, CopyLostAtAReconnectionIsEncodedFromTheFramesAsRead) {
  const int port = FreePort();
  auto server = startServer("rtsp_server.py", {"--loop", "3"}, port);
  auto env = recordingEnv("rtsp://127.0.0.1:" + std::to_string(port) + "/cam");
  Process counter({CounterBin()}, env, dir_.path().string());
  const int countedBefore =
      dropAndRestart(counter, server, port, {"--loop", "3", "--max-clients", "1"});
  ASSERT_GT(countedBefore, 0);
  waitForMore(counter, 3, countedBefore);
  counter.Signal(SIGTERM);
  ASSERT_EQ(counter.Wait(seconds(30)), 0) << counter.Stderr();
  const std::string out = counter.Stdout();
  EXPECT_GT(CountLines(out, "Counted ayam"), countedBefore) << out;
  EXPECT_EQ(CountLines(counter.Stderr(), "Raw footage copy lost: "), 1) << counter.Stderr();
  // The camera refuses the second client: the copy does not come back.
  EXPECT_EQ(CountLines(out, "Raw footage copied again"), 0) << out;
  const std::vector<std::string> rows = checkTwinSegments();
  // Encoded by the recorder after the loss (medium: CABAC on; the camera's
  // own packets, copied before it, carry no encoder's options); every one plays.
  int encoded = 0;
  for (const std::string& name : rows) {
    SCOPED_TRACE(name);
    EXPECT_EQ(probeFrames(dir_.File("raw/" + name)).rfind("h264,", 0), 0u)
        << probeFrames(dir_.File("raw/" + name));
    for (const std::string& options : x264Options(dir_.File("raw/" + name))) {
      encoded += hasOption(options, "cabac=1");
    }
  }
  EXPECT_GE(encoded, 2) << out;
}

// The same without RECORD_VIDEO, and a camera that comes back serving
// several clients: the raw footage is encoded until the copy is back, then
// copied again; the rows follow the raw segments throughout.
TEST_F(LiveTest, CopyAloneLostAndBackGoesOnInTheCamerasOwnPackets) {
  const int port = FreePort();
  auto server = startServer("rtsp_server.py", {"--loop", "3"}, port);
  auto env = recordingEnv("rtsp://127.0.0.1:" + std::to_string(port) + "/cam");
  env["RECORD_VIDEO"] = "false";
  Process counter({CounterBin()}, env, dir_.path().string());
  const int countedBefore = dropAndRestart(counter, server, port, {"--loop", "3"});
  ASSERT_GT(countedBefore, 0);
  ASSERT_TRUE(counter.WaitForStdout("Raw footage copied again", seconds(90))) << counter.Stderr();
  waitForMore(counter, 2, countedBefore);
  counter.Signal(SIGTERM);
  ASSERT_EQ(counter.Wait(seconds(30)), 0) << counter.Stderr();
  const std::string out = counter.Stdout();
  EXPECT_GT(CountLines(out, "Counted ayam"), countedBefore) << out;
  EXPECT_EQ(CountLines(counter.Stderr(), "Raw footage copy lost: "), 1) << counter.Stderr();
  EXPECT_EQ(CountLines(out, "Raw footage copied again"), 1) << out;
  const std::vector<std::string> rows = checkTwinSegments(/*annotated=*/false);
  ASSERT_GE(rows.size(), 2u);
  for (const std::string& name : rows) {
    EXPECT_EQ(probeFrames(dir_.File("raw/" + name)).rfind("h264,", 0), 0u) << name;
  }
  // The last segment, after the copy came back, is the camera's packets:
  // no encoder of the recorder's wrote into it.
  EXPECT_TRUE(x264Options(dir_.File("raw/" + rows.back())).empty()) << rows.back();
}

}  // namespace
}  // namespace e2e
