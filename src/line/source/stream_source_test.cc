#include "line/source/stream_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/stream_fixtures.h"
#include "support/testing.h"

namespace source {
namespace {

using support::ConsoleCapture;
using support::Lines;
using support::ScopedEnv;
using support::TempDir;
using Strings = std::vector<std::string>;

constexpr const char* kOptionsVariable = "OPENCV_FFMPEG_CAPTURE_OPTIONS";
constexpr const char* kSentinel = "left-as-it-was";

std::string currentOptions() {
  const char* value = std::getenv(kOptionsVariable);
  return value ? value : "(unset)";
}

// The settings connectStream reads, with quick retries.
config::Config configFor(const std::string& source) {
  config::Config cfg;
  cfg.Source = source;
  cfg.OutputFPS = 15;
  cfg.ReconnectDelaySec = 0;
  cfg.MaxReconnectAttempts = 1;
  cfg.WarmupFrames = 30;
  cfg.RTSPFFmpegOptions = config::kDefaultCaptureOptions;
  return cfg;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Sets a flag from another thread after a delay, like a signal arriving
// while the main thread is busy connecting.
class DelayedStop {
 public:
  explicit DelayedStop(std::chrono::milliseconds delay)
      : thread_([this, delay] {
          std::this_thread::sleep_for(delay);
          stop_.store(true);
        }) {}
  StopRequested check() {
    return [this] { return stop_.load(); };
  }

 private:
  std::atomic<bool> stop_{false};
  std::jthread thread_;
};

// A port on which nothing listens, so a connection is refused at once.
std::string refusedRtspUrl() {
  return "rtsp://127.0.0.1:" + std::to_string(support::FreePort()) + "/cam";
}

TEST(SourceClassificationTest, PrefixesAreCaseSensitiveAndDevicesAreWholeIntegers) {
  struct Case {
    const char* source;
    bool rtsp;
    bool http;
    std::optional<int> device;
  };
  const Case cases[] = {
      {"rtsp://192.168.1.64:554/Streaming/Channels/101", true, false, std::nullopt},
      {"RTSP://192.168.1.64/cam", false, false, std::nullopt},
      {"Rtsp://host/cam", false, false, std::nullopt},
      {"http://127.0.0.1:8080/live.ts", false, true, std::nullopt},
      {"HTTP://127.0.0.1/live.ts", false, false, std::nullopt},
      {"https://host/live.ts", false, false, std::nullopt},
      {"rtsp:/host", false, false, std::nullopt},
      {"/videos/a.mp4", false, false, std::nullopt},
      {"0", false, false, 0},
      {"12", false, false, 12},
      {"007", false, false, 7},
      {"-1", false, false, -1},
      {"+2", false, false, 2},
      {"-2147483648", false, false, std::numeric_limits<int>::min()},
      {"2147483647", false, false, std::numeric_limits<int>::max()},
      {"2147483648", false, false, std::nullopt},
      {"99999999999999999999", false, false, std::nullopt},
      {"1.0", false, false, std::nullopt},
      {"0x10", false, false, std::nullopt},
      {" 1", false, false, std::nullopt},
      {"1 ", false, false, std::nullopt},
      {"-", false, false, std::nullopt},
      {"", false, false, std::nullopt},
      {"/dev/video0", false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(isRTSP(c.source), c.rtsp);
    EXPECT_EQ(isHTTP(c.source), c.http);
    EXPECT_EQ(deviceIndex(c.source), c.device);
  }
}

TEST(SourceClassificationTest, PasswordsInTheSourceAreNeverShown) {
  struct Case {
    const char* source;
    const char* shown;
  } cases[] = {
      {"rtsp://admin:s3cret@10.0.0.5:554/Streaming/Channels/101",
       "rtsp://admin:***@10.0.0.5:554/Streaming/Channels/101"},
      {"http://user:p@ss:word@cam.local/live.ts", "http://user:***@cam.local/live.ts"},
      {"rtsp://admin@10.0.0.5/cam", "rtsp://admin@10.0.0.5/cam"},
      {"rtsp://10.0.0.5/cam?user=a@b", "rtsp://10.0.0.5/cam?user=a@b"},
      {"RTSP://a:b@host", "RTSP://a:***@host"},
      {"/videos/a:b@c.mp4", "/videos/a:b@c.mp4"},
      {"0", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(redactCredentials(c.source), c.shown);
  }
}

TEST(SourceClassificationTest, SizeIsTruncatedAndLowRatesFallBack) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    double property;
    int64_t dimension;
    double rate;  // frameRate(property, 15)
  };
  const Case cases[] = {
      {"whole", 720, 720, 720},
      {"fraction truncated", 1279.9, 1279, 1279.9},
      {"rate 25", 25, 25, 25},
      {"rate 1.5 kept", 1.5, 1, 1.5},
      {"rate exactly 1 falls back", 1.0, 1, 15},
      {"zero", 0, 0, 15},
      {"negative", -0.5, 0, 15},
      {"not a number", nan, 0, 15},
      {"infinite", inf, 0, 15},
      {"beyond 64 bits", 1e30, 0, 1e30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(frameDimension(c.property), c.dimension);
    EXPECT_EQ(frameRate(c.property, 15), c.rate);
  }
}

// Opening a file: no options written, no warm-up, nothing printed; the size
// and rate come from the capture.
TEST(ConnectStreamTest, FileOpensWithoutWarmUpOrOptions) {
  TempDir dir;
  const std::string path = dir.File("clip.mp4");
  ASSERT_TRUE(support::WriteTestVideo(path, 320, 240, 12, 20));
  ScopedEnv env;
  env.Set(kOptionsVariable, kSentinel);

  ConsoleCapture console;
  StreamConnection conn = connectStream(configFor(path), 5);

  ASSERT_EQ(conn.outcome, ConnectOutcome::kConnected);
  ASSERT_NE(conn.capture, nullptr);
  EXPECT_EQ(conn.width, 320);
  EXPECT_EQ(conn.height, 240);
  EXPECT_DOUBLE_EQ(conn.fps, 12);
  // Every frame is still there: a file is never warmed up.
  int frames = 0;
  for (cv::Mat frame; conn.capture->read(frame);) {
    ++frames;
    EXPECT_EQ(frame.size(), cv::Size(320, 240));
  }
  EXPECT_EQ(frames, 20);
  EXPECT_EQ(console.out(), "");
  EXPECT_EQ(console.err(), "");
  EXPECT_EQ(currentOptions(), kSentinel);
}

// Sources that never open: the retry lines on standard output, one per
// failed attempt but the last, each followed by the pause, then the give-up
// line on standard error. Network sources get the capture options.
TEST(ConnectStreamTest, UnreachableSourceRetriesThenGivesUp) {
  struct Case {
    const char* name;
    std::string source;
    int64_t maxAttempts;
    int64_t delaySec;
    bool optionsWritten;
  };
  const Case cases[] = {
      {"missing file, two attempts", "/nonexistent/clip.mp4", 2, 1, false},
      {"refused rtsp, two attempts", refusedRtspUrl(), 2, 1, true},
      {"refused http, one attempt",
       "http://127.0.0.1:" + std::to_string(support::FreePort()) + "/live.ts", 1, 1, true},
      {"upper-case scheme gets no options", "RTSP://127.0.0.1:1/cam", 3, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    env.Set(kOptionsVariable, kSentinel);
    config::Config cfg = configFor(c.source);
    cfg.MaxReconnectAttempts = c.maxAttempts;
    cfg.ReconnectDelaySec = c.delaySec;
    cfg.RTSPFFmpegOptions = "rtsp_transport;tcp|stimeout;2000000";

    const auto start = std::chrono::steady_clock::now();
    ConsoleCapture console;
    StreamConnection conn = connectStream(cfg, 30);
    const double elapsed = secondsSince(start);

    EXPECT_EQ(conn.outcome, ConnectOutcome::kGaveUp);
    EXPECT_EQ(conn.capture, nullptr);
    EXPECT_EQ(conn.width, 0);
    EXPECT_EQ(conn.height, 0);
    EXPECT_DOUBLE_EQ(conn.fps, 15);
    const std::string retry = "Cannot open source, retry in " + std::to_string(c.delaySec) + "s...";
    EXPECT_EQ(Lines(console.out()), Strings(c.maxAttempts - 1, retry));
    EXPECT_EQ(Lines(console.err()),
              Strings{"Cannot open source after " + std::to_string(c.maxAttempts) +
                      " attempts: " + c.source});
    EXPECT_GE(elapsed, static_cast<double>((c.maxAttempts - 1) * c.delaySec));
    EXPECT_EQ(currentOptions(), c.optionsWritten ? cfg.RTSPFFmpegOptions : kSentinel);
  }
}

long residentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) {
      return std::stol(line.substr(6));
    }
  }
  return -1;
}

// A camera that stays away for days means thousands of failed attempts; they
// must not pile up memory (OpenCV's fallback to other back ends keeps about
// 200 KB per failed open and can hang inside GStreamer).
TEST(ConnectStreamTest, FailedAttemptsDoNotAccumulateMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "resident size is not meaningful under a sanitizer";
#endif
  config::Config cfg = configFor(refusedRtspUrl());
  ConsoleCapture console;
  cfg.MaxReconnectAttempts = 10;
  (void)connectStream(cfg, 0);  // one-time set-up of the network layer
  const long before = residentKiB();
  cfg.MaxReconnectAttempts = 100;
  const StreamConnection conn = connectStream(cfg, 0);
  const long after = residentKiB();

  EXPECT_EQ(conn.outcome, ConnectOutcome::kGaveUp);
  ASSERT_GT(before, 0);
  EXPECT_LT(after - before, 4 * 1024) << "KiB grown over 100 failed attempts";
}

// A shutdown request ends the retries instead of waiting for a source that
// may never come back; the outcome tells the frame loop it was a request.
TEST(ConnectStreamTest, ShutdownRequestEndsRetriesPromptly) {
  struct Case {
    const char* name;
    bool reconnect;  // through reconnectStream instead of connectStream
    int64_t maxAttempts;
    Strings out;
  };
  const Case cases[] = {
      {"during the pause between attempts", false, 0, {"Cannot open source, retry in 30s..."}},
      {"during the pause before reopening",
       true,
       0,
       {"Stream dropped (attempt 4), reconnecting in 30s..."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = configFor(refusedRtspUrl());
    cfg.MaxReconnectAttempts = c.maxAttempts;
    cfg.ReconnectDelaySec = 30;
    ScopedEnv env;
    env.Set(kOptionsVariable, kSentinel);

    const auto start = std::chrono::steady_clock::now();
    ConsoleCapture console;
    DelayedStop stop(std::chrono::milliseconds(300));
    StreamConnection conn = c.reconnect ? reconnectStream(cfg, nullptr, 4, stop.check())
                                        : connectStream(cfg, 30, stop.check());
    const double elapsed = secondsSince(start);

    EXPECT_EQ(conn.outcome, ConnectOutcome::kCancelled);
    EXPECT_EQ(conn.capture, nullptr);
    EXPECT_EQ(conn.width, 0);
    EXPECT_LT(elapsed, 10.0) << "waited for the pause instead of the request";
    EXPECT_EQ(Lines(console.out()), c.out);
    EXPECT_EQ(console.err(), "");
  }
}

// A request that is already waiting stops before the first attempt, even for
// a source that would open.
TEST(ConnectStreamTest, PendingRequestMakesNoAttempt) {
  TempDir dir;
  const std::string path = dir.File("clip.mp4");
  ASSERT_TRUE(support::WriteTestVideo(path, 320, 240, 15, 5));
  ConsoleCapture console;
  int polls = 0;
  StreamConnection conn = connectStream(configFor(path), 0, [&polls] {
    ++polls;
    return true;
  });
  EXPECT_EQ(conn.outcome, ConnectOutcome::kCancelled);
  EXPECT_EQ(conn.capture, nullptr);
  EXPECT_EQ(polls, 1);
  EXPECT_EQ(console.out(), "");
}

TEST(ConnectStreamTest, ReconnectToFileReportsDropAndReopens) {
  TempDir dir;
  const std::string path = dir.File("clip.mp4");
  ASSERT_TRUE(support::WriteTestVideo(path, 320, 240, 15, 5));
  auto dropped = std::make_unique<cv::VideoCapture>(path, cv::CAP_FFMPEG);
  ASSERT_TRUE(dropped->isOpened());

  ConsoleCapture console;
  StreamConnection conn = reconnectStream(configFor(path), std::move(dropped), 1);

  ASSERT_EQ(conn.outcome, ConnectOutcome::kConnected);
  EXPECT_EQ(conn.width, 320);
  EXPECT_EQ(conn.height, 240);
  EXPECT_EQ(Lines(console.out()), Strings{"Stream dropped (attempt 1), reconnecting in 0s..."});
  EXPECT_EQ(console.err(), "");
}

// The local stream servers of tests/servers, fed with one short clip.
class LiveServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    clip_ = dir_->File("clip.mp4");
    clipWritten_ = support::WriteTestVideo(clip_, 320, 240, 15, 75);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static std::unique_ptr<support::ServerProcess> startServer(const std::string& script,
                                                             Strings extra = {}) {
    Strings argv{support::SourcePath("tests/servers/" + script), "--port",
                 std::to_string(support::FreePort())};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(clip_);
    return std::make_unique<support::ServerProcess>(argv, std::chrono::seconds(20));
  }

  static inline TempDir* dir_ = nullptr;
  static inline std::string clip_;
  static inline bool clipWritten_ = false;
};

// Network sources get the capture options, the warm-up lines and frames at
// the size of the clip, over RTSP and over HTTP.
TEST_F(LiveServerTest, NetworkSourceConnectsWithOptionsAndWarmUp) {
  ASSERT_TRUE(clipWritten_);
  struct Case {
    const char* script;
    Strings extra;
  };
  const Case cases[] = {
      {"rtsp_server.py", {"--loop", "4"}},
      {"http_ts_server.py", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto server = startServer(c.script, c.extra);
    ASSERT_TRUE(server->ready());
    ScopedEnv env;
    env.Set(kOptionsVariable, kSentinel);
    config::Config cfg = configFor(server->url());
    cfg.MaxReconnectAttempts = 3;
    cfg.ReconnectDelaySec = 1;

    ConsoleCapture console;
    StreamConnection conn = connectStream(cfg, 3);

    ASSERT_EQ(conn.outcome, ConnectOutcome::kConnected) << console.out() << console.err();
    EXPECT_EQ(conn.width, 320);
    EXPECT_EQ(conn.height, 240);
    EXPECT_NEAR(conn.fps, 15, 0.5);
    EXPECT_EQ(Lines(console.out()), (Strings{"Warming up stream...", "Stream ready!"}));
    EXPECT_EQ(currentOptions(), config::kDefaultCaptureOptions);
    cv::Mat frame;
    ASSERT_TRUE(conn.capture->read(frame));
    EXPECT_EQ(frame.size(), cv::Size(320, 240));
  }
}

// After a drop the stream is opened again without warm-up, whatever
// WarmupFrames says; the HTTP server takes the new client.
TEST_F(LiveServerTest, ReconnectNeverWarmsUp) {
  ASSERT_TRUE(clipWritten_);
  auto server = startServer("http_ts_server.py");
  ASSERT_TRUE(server->ready());
  config::Config cfg = configFor(server->url());
  cfg.MaxReconnectAttempts = 5;
  cfg.ReconnectDelaySec = 1;
  cfg.WarmupFrames = 30;

  StreamConnection first = connectStream(cfg, 0);
  ASSERT_EQ(first.outcome, ConnectOutcome::kConnected);

  ConsoleCapture console;
  StreamConnection again = reconnectStream(cfg, std::move(first.capture), 2);

  ASSERT_EQ(again.outcome, ConnectOutcome::kConnected) << console.out() << console.err();
  EXPECT_EQ(again.width, 320);
  const Strings out = Lines(console.out());
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.front(), "Stream dropped (attempt 2), reconnecting in 1s...");
  for (const std::string& line : out) {
    EXPECT_EQ(line.find("Warming up"), std::string::npos);
  }
  cv::Mat frame;
  EXPECT_TRUE(again.capture->read(frame));
}

// The warm-up of a stalled or slow stream can take long; a shutdown request
// ends it, releasing the capture.
TEST_F(LiveServerTest, ShutdownRequestEndsWarmUp) {
  ASSERT_TRUE(clipWritten_);
  auto server = startServer("http_ts_server.py");
  ASSERT_TRUE(server->ready());
  config::Config cfg = configFor(server->url());

  ConsoleCapture console;
  const auto warmingUp = [&console] {
    return console.out().find("Warming up stream...") != std::string::npos;
  };
  StreamConnection conn = connectStream(cfg, 100000, warmingUp);

  EXPECT_EQ(conn.outcome, ConnectOutcome::kCancelled);
  EXPECT_EQ(conn.capture, nullptr);
  EXPECT_EQ(Lines(console.out()), Strings{"Warming up stream..."});
}

}  // namespace
}  // namespace source
