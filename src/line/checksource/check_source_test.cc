// `counter check-source` against the local stream servers of tests/servers:
// a good camera, one behind a password (right, wrong, none given), a slow
// one, one that is not there, a wrong path, a file, and a wrong option.
#include "line/checksource/check_source.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <opencv2/videoio.hpp>

#include "generator/scene.h"
#include "support/free_port.h"
#include "support/stream_fixtures.h"
#include "support/testing.h"

namespace checksource {
namespace {

using Strings = std::vector<std::string>;

// Ten seconds of the conveyor at 640x360 and 15 fps: a belt with texture,
// as a camera at a line sees it (a flat test picture is rightly "soft").
bool writeConveyorClip(const std::string& path) {
  conveyor::Options o;
  o.width = 640;
  o.height = 360;
  o.durationSec = 10;
  auto scene = conveyor::planScene(o);
  if (!scene) {
    return false;
  }
  cv::VideoWriter writer(path, cv::VideoWriter::fourcc('a', 'v', 'c', '1'), o.fps,
                         cv::Size(o.width, o.height));
  if (!writer.isOpened()) {
    return false;
  }
  for (int f = 0; f < scene->frames; ++f) {
    writer.write(conveyor::renderFrame(*scene, f));
  }
  return true;
}

class CheckSourceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new support::TempDir();
    clip_ = dir_->File("clip.mp4");
    clipWritten_ = writeConveyorClip(clip_);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static std::unique_ptr<support::ServerProcess> startServer(const std::string& script,
                                                             Strings extra) {
    Strings argv{support::SourcePath("tests/servers/" + script), "--port",
                 std::to_string(support::FreePort())};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(clip_);
    return std::make_unique<support::ServerProcess>(argv, std::chrono::seconds(30));
  }

  struct Run {
    int status = -1;
    std::string out;
    std::string err;
  };
  // The check with an empty OUTPUT_DIR that must stay empty: it writes
  // nothing of the service's.
  Run check(Strings args) {
    support::TempDir output;
    support::ScopedEnv env;
    env.Set("OUTPUT_DIR", output.path().string());
    // The capture options are the process's: Main sets them for a network
    // source as the service does, and they must not follow into the next run.
    for (const char* name : {"DB_PATH", "STATE_FILE", "SOURCE", "LINE_X", "LINE_X_FRAC",
                             "OPENCV_FFMPEG_CAPTURE_OPTIONS"}) {
      env.Set(name, std::nullopt);
    }
    env.Set("CROSS_DIRECTION", "ltr");
    args.insert(args.end(), {"--seconds", "2", "--snapshot", snapshot()});
    Run run;
    {
      support::ConsoleCapture console;
      run.status = Main(args);
      run.out = console.out();
      run.err = console.err();
    }
    EXPECT_TRUE(std::filesystem::is_empty(output.path())) << run.out;
    return run;
  }
  std::string snapshot() const { return work_.File("snap.jpg"); }

  static inline support::TempDir* dir_ = nullptr;
  static inline std::string clip_;
  static inline bool clipWritten_ = false;
  support::TempDir work_;
};

// "rtsp://127.0.0.1:PORT/cam" with "user:password@" after the scheme.
std::string withCredentials(const std::string& url, const std::string& info) {
  return url.substr(0, 7) + info + "@" + url.substr(7);
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(CheckSourceTest, NetworkCameras) {
  ASSERT_TRUE(clipWritten_);
  struct Case {
    const char* name;
    const char* script;
    Strings serverArgs;
    std::string (*url)(const std::string& served);
    int status;
    Strings lines;  // parts of lines that must be printed, in this order
  };
  const Case cases[] = {
      {"good",
       "rtsp_server.py",
       {"--loop", "4"},
       [](const std::string& u) { return u; },
       kGood,
       {"Checking source: rtsp://127.0.0.1:", "Codec: h264 | size: 640x360 | frame rate: 15.0",
        "First frame: ", "Frames: ", "Picture: sharpness ",
        "Snapshot: ", "(counting line at x=320, CROSS_DIRECTION=ltr)", "Verdict: good"}},
      {"right password",
       "rtsp_server.py",
       {"--loop", "4", "--user", "admin:s3cret"},
       [](const std::string& u) { return withCredentials(u, "admin:s3cret"); },
       kGood,
       {"Checking source: rtsp://admin:***@127.0.0.1:", "Verdict: good"}},
      {"wrong password",
       "rtsp_server.py",
       {"--user", "admin:s3cret"},
       [](const std::string& u) { return withCredentials(u, "admin:wr0ng"); },
       kUnreadable,
       {"Checking source: rtsp://admin:***@",
        "Verdict: cannot read the source: the camera refused the user name or password (401)"}},
      {"no password",
       "rtsp_server.py",
       {"--user", "admin:s3cret"},
       [](const std::string& u) { return u; },
       kUnreadable,
       {"Verdict: cannot read the source: the camera wants a user name and password (401)"}},
      {"wrong path",
       "rtsp_server.py",
       {},
       [](const std::string& u) { return u + "x"; },
       kUnreadable,
       {"Verdict: cannot read the source: the camera has no stream at this path (404)"}},
      {"slow",
       "http_ts_server.py",
       {"--rate", "0.5"},
       [](const std::string& u) { return u; },
       kWarnings,
       {"Frames: ", "Verdict: usable, with warnings: slow: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = startServer(c.script, c.serverArgs);
    ASSERT_TRUE(server->ready());
    const Run run = check({c.url(server->url())});
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    size_t at = 0;
    for (const std::string& part : c.lines) {
      const size_t found = run.out.find(part, at);
      EXPECT_NE(found, std::string::npos) << "missing: " << part << "\n" << run.out;
      at = found == std::string::npos ? at : found;
    }
    EXPECT_FALSE(contains(run.out, "s3cret") || contains(run.out, "wr0ng")) << run.out;
    EXPECT_EQ(std::filesystem::exists(snapshot()), c.status != kUnreadable);
    std::filesystem::remove(snapshot());
  }
}

TEST_F(CheckSourceTest, ACameraThatIsNotThereCannotBeRead) {
  const Run run = check({"rtsp://127.0.0.1:" + std::to_string(support::FreePort()) + "/cam"});
  EXPECT_EQ(run.status, kUnreadable);
  EXPECT_TRUE(contains(run.out, "Verdict: cannot read the source: cannot connect to 127.0.0.1:"))
      << run.out;
  EXPECT_TRUE(contains(run.out, "(Connection refused)")) << run.out;
}

TEST_F(CheckSourceTest, FilesAndWrongOptions) {
  ASSERT_TRUE(clipWritten_);
  Run run = check({clip_});
  EXPECT_EQ(run.status, kGood) << run.out;
  EXPECT_TRUE(contains(run.out, "Frames: 150 read from the file")) << run.out;
  EXPECT_TRUE(std::filesystem::exists(snapshot()));

  run = check({dir_->File("missing.mp4")});
  EXPECT_EQ(run.status, kUnreadable);
  EXPECT_TRUE(contains(run.out, "Verdict: cannot read the source: no such file, or not a video"));

  for (const Strings& args : {Strings{"--frobnicate"}, Strings{"a.mp4", "b.mp4"},
                              Strings{"--seconds", "0"}, Strings{"--seconds"}}) {
    support::ConsoleCapture console;
    EXPECT_EQ(Main(args), kUsage) << args[0];
    EXPECT_TRUE(contains(console.err(), "usage: counter check-source")) << console.err();
  }
}

}  // namespace
}  // namespace checksource
