#include "line/recorder/segment_writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "line/output_thread/output_thread.h"
#include "shared/common/timefmt.h"
#include "support/stream_fixtures.h"
#include "support/testing.h"

namespace recorder {
namespace {

using outputs::OutputThread;

using support::ConsoleCapture;
using support::Lines;
using support::ScopedTimeZone;
using support::TempDir;
using Strings = std::vector<std::string>;
using std::chrono::milliseconds;

constexpr int kWidth = 320;
constexpr int kHeight = 240;

// Both clocks of the recorder, moved by the test. The wall clock starts at
// 2024-03-10 20:15:00 in Jakarta (UTC+7, no daylight saving).
struct FakeClock {
  std::chrono::steady_clock::time_point mono{std::chrono::hours(1000)};
  common::TimePoint wall = *common::ParseRFC3339("2024-03-10T20:15:00+07:00");

  SegmentClock clock() {
    return SegmentClock{[this] { return mono; }, [this] { return wall; }};
  }
  void advance(milliseconds d, milliseconds wallJump = milliseconds(0)) {
    mono += d;
    wall += d + wallJump;
  }
};

cv::Mat testFrame(int i, int width = kWidth, int height = kHeight) {
  cv::Mat frame(height, width, CV_8UC3, cv::Scalar(50, 50, 50));
  cv::circle(frame, {20 + 10 * i, height / 2}, 20, cv::Scalar(60, 185, 235), cv::FILLED);
  return frame;
}

// Rotation follows the monotonic clock; names follow the wall clock at the
// moment of opening; the frame that ends a segment starts the next one. On a
// thread of its own, given the time of each hand-off, the recorder makes
// exactly the same segments while the clocks move on without it.
TEST(SegmentWriterTest, RotatesOnMonotonicTimeAndNamesByWallClock) {
  struct Segment {
    const char* name;
    int64_t frames;
  };
  struct Case {
    const char* name;
    int64_t segmentSec;
    int frames;
    milliseconds step;
    int jumpAtFrame;  // the wall clock jumps back one hour before this frame (-1: never)
    std::vector<Segment> segments;
    int openings;                               // "Recording segment" lines, creation included
    milliseconds firstFrameAfter{0};            // from the creation to the first frame
    milliseconds jump = std::chrono::hours(1);  // how far the wall clock jumps back
  };
  const Case cases[] = {
      {"two-second segments",
       2,
       10,
       milliseconds(500),
       -1,
       {{"live_20240310_201500.mp4", 4},
        {"live_20240310_201502.mp4", 4},
        {"live_20240310_201504.mp4", 2}},
       3},
      {"wall clock set back does not move the rotation",
       2,
       10,
       milliseconds(500),
       2,
       {{"live_20240310_191502.mp4", 4},
        {"live_20240310_191504.mp4", 2},
        {"live_20240310_201500.mp4", 4}},
       3},
      {"zero length opens on every frame, same second takes a suffix",
       0,
       3,
       milliseconds(100),
       -1,
       {{"live_20240310_201500.mp4", 0},
        {"live_20240310_201500_2.mp4", 1},
        {"live_20240310_201500_3.mp4", 1},
        {"live_20240310_201500_4.mp4", 1}},
       4},
      {"wall clock set back into a used second takes a suffix",
       2,
       10,
       milliseconds(500),
       8,
       {{"live_20240310_201500.mp4", 4},
        {"live_20240310_201502.mp4", 4},
        {"live_20240310_201502_2.mp4", 2}},
       3,
       milliseconds(0),
       std::chrono::seconds(2)},
      {"first frame later than a segment's length: no empty segment",
       2,
       6,
       milliseconds(500),
       -1,
       {{"live_20240310_201500.mp4", 4}, {"live_20240310_201505.mp4", 2}},
       2,
       milliseconds(3000)},
  };
  ScopedTimeZone zone("Asia/Jakarta");
  for (const Case& c : cases) {
    for (const bool threaded : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (threaded ? ", on an output thread" : ", inline"));
      TempDir dir;
      const std::string outputDir = (dir.path() / "segments").string();
      FakeClock clock;
      ConsoleCapture console;

      auto recorder =
          newSegmentWriter(outputDir + "/", kWidth, kHeight, 15.9, c.segmentSec, clock.clock());
      // The output thread starts writing only once every frame is handed
      // over and the clocks have moved on to the end.
      auto output = OutputThread::Start(c.frames + 1);
      std::promise<void> allHandedOver;
      output->Submit([ready = allHandedOver.get_future().share()] { ready.wait(); });
      clock.advance(c.firstFrameAfter);
      for (int i = 0; i < c.frames; ++i) {
        if (i > 0) {
          clock.advance(c.step, i == c.jumpAtFrame ? -c.jump : milliseconds(0));
        }
        if (threaded) {
          auto frame = std::make_shared<const cv::Mat>(testFrame(i));
          const SegmentTime handedOver = recorder->clock().now();
          output->Submit([&recorder, frame, handedOver] { recorder->writeAt(*frame, handedOver); });
        } else {
          recorder->write(testFrame(i));
        }
      }
      allHandedOver.set_value();
      output->Finish();
      recorder->release();

      Strings expectedNames;
      for (const Segment& s : c.segments) {
        expectedNames.push_back(s.name);
        const auto probe = support::ProbeVideo(outputDir + "/" + s.name);
        ASSERT_TRUE(probe.has_value()) << s.name;
        EXPECT_EQ(probe->codec, "h264") << s.name;
        EXPECT_EQ(probe->width, kWidth) << s.name;
        EXPECT_EQ(probe->height, kHeight) << s.name;
        EXPECT_EQ(probe->frames, s.frames) << s.name;
      }
      EXPECT_EQ(support::FilesIn(outputDir), expectedNames);
      const Strings lines = Lines(console.out());
      EXPECT_EQ(static_cast<int>(lines.size()), c.openings);
      for (const std::string& line : lines) {
        EXPECT_TRUE(line.starts_with("Recording segment: " + outputDir + "/live_")) << line;
      }
      EXPECT_EQ(console.err(), "");
    }
  }
}

TEST(SegmentWriterTest, PathJoinsDirectoryWithoutDoubleSeparators) {
  ScopedTimeZone zone("Asia/Jakarta");
  TempDir dir;
  const std::string base = dir.path().string();
  struct Case {
    std::string outputDir;
    std::string path;
  };
  const Case cases[] = {
      {base + "/rec", base + "/rec/live_20240310_201500.mp4"},
      {base + "/rec/", base + "/rec/live_20240310_201500.mp4"},
      {base + "//rec//", base + "/rec/live_20240310_201500.mp4"},
      {base + "/rec/./x/../y", base + "/rec/y/live_20240310_201500.mp4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outputDir);
    FakeClock clock;
    ConsoleCapture console;  // the size 0 keeps it from writing files
    auto recorder = newSegmentWriter(c.outputDir, 0, 0, 15, 60, clock.clock());
    EXPECT_EQ(recorder->segmentPath(), c.path);
  }
}

// Without a rate or a size nothing can be recorded; the error is printed at
// creation and again on every frame, since every frame tries again.
TEST(SegmentWriterTest, ZeroParameterIsReportedOnEveryFrame) {
  struct Case {
    const char* name;
    int64_t w;
    int64_t h;
    double fps;
    const char* message;
  };
  const Case cases[] = {
      {"width 0", 0, 240, 15, "FPS: 15.000000, width: 0, height: 240"},
      {"height 0", 320, 0, 25.5, "FPS: 25.000000, width: 320, height: 0"},
      {"rate below one frame", 320, 240, 0.5, "FPS: 0.000000, width: 320, height: 240"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeClock clock;
    ConsoleCapture console;
    auto recorder = newSegmentWriter(dir.path().string(), c.w, c.h, c.fps, 3600, clock.clock());
    for (int i = 0; i < 3; ++i) {
      clock.advance(milliseconds(100));
      recorder->write(testFrame(i));
    }
    recorder->release();

    const std::string line = std::string(
                                 "Failed to create video writer: one of the numerical "
                                 "parameters is equal to zero: ") +
                             c.message;
    EXPECT_EQ(Lines(console.err()), Strings(4, line));
    EXPECT_EQ(console.out(), "");
    EXPECT_TRUE(support::FilesIn(dir.path().string()).empty());
  }
}

// After a reconnect at another resolution the recorder keeps its size: the
// frames that do not fit are left out and the file stays playable.
TEST(SegmentWriterTest, FramesOfAnotherSizeAreLeftOut) {
  TempDir dir;
  FakeClock clock;
  ConsoleCapture console;
  auto recorder = newSegmentWriter(dir.path().string(), kWidth, kHeight, 15, 3600, clock.clock());
  for (int i = 0; i < 3; ++i) {
    recorder->write(testFrame(i));
  }
  for (int i = 0; i < 2; ++i) {
    recorder->write(testFrame(i, 640, 360));
  }
  for (int i = 3; i < 6; ++i) {
    recorder->write(testFrame(i));
  }
  const std::string path = recorder->currentSegment();
  recorder.reset();  // destruction finishes the file like release()

  const auto probe = support::ProbeVideo(path);
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ(probe->width, kWidth);
  EXPECT_EQ(probe->frames, 6);
}

// A segment that cannot be opened is reported beside its recording line,
// and the frames given to it are dropped without harm.
TEST(SegmentWriterTest, SegmentThatCannotOpenIsReported) {
  ScopedTimeZone zone("Asia/Jakarta");
  TempDir dir;
  const std::string blocker = dir.File("not-a-directory");
  std::ofstream(blocker) << "x";
  FakeClock clock;
  ConsoleCapture console;
  auto recorder = newSegmentWriter(blocker + "/segments", kWidth, kHeight, 15, 3600, clock.clock());
  recorder->write(testFrame(0));
  recorder->release();

  const std::string path = blocker + "/segments/live_20240310_201500.mp4";
  EXPECT_EQ(Lines(console.out()), Strings{"Recording segment: " + path});
  EXPECT_EQ(Lines(console.err()),
            Strings{"Failed to open video segment: " + path + ": create file: Not a directory"});
}

// Every preset, and the default settings, give an MP4 whose video is H.264
// with the "avc1" sample entry at the recorder's size and whole frame rate,
// holding every frame handed over; each write says where its frame landed,
// its time counted as the file's own: from the start time the file has
// (later by the B-frame delay where the preset uses B-frames), as a
// browser's player seeks.
TEST(SegmentWriterTest, EachPresetWritesEveryFrameAsAvc1) {
  struct Case {
    const char* name;
    std::optional<std::string> preset;  // unset: the default settings
    double fps;
    const char* rate;
    double startSec;  // the file's start time: two frames of B-frame delay, or none
  };
  const Case cases[] = {
      {"default settings", std::nullopt, 15.9, "15/1", 2 / 15.0},
      {"medium", "medium", 25, "25/1", 2 / 25.0},
      {"veryfast", "veryfast", 25, "25/1", 2 / 25.0},
      {"ultrafast", "ultrafast", 30, "30/1", 0},
  };
  constexpr int kFrames = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeClock clock;
    ConsoleCapture console;
    RecorderSettings settings;
    if (c.preset) {
      settings.encoder.preset = *c.preset;
    }
    auto recorder = newSegmentWriter(dir.path().string(), kWidth, kHeight, c.fps, 3600,
                                     clock.clock(), settings);
    const std::string path = recorder->currentSegment();
    ASSERT_FALSE(path.empty());
    std::vector<double> offsets;
    for (int i = 0; i < kFrames; ++i) {
      clock.advance(milliseconds(40));
      const std::optional<SegmentPosition> at = recorder->write(testFrame(i));
      ASSERT_TRUE(at.has_value()) << i;
      EXPECT_EQ(at->path, path);
      EXPECT_EQ(at->frame, i);
      offsets.push_back(at->offsetSec);
    }
    recorder->release();
    EXPECT_EQ(recorder->currentSegment(), "");

    const auto probe = support::ProbeVideo(path);
    ASSERT_TRUE(probe.has_value());
    EXPECT_EQ(probe->codec, "h264");
    EXPECT_EQ(probe->tag, "avc1");
    EXPECT_NE(probe->container.find("mp4"), std::string::npos) << probe->container;
    EXPECT_EQ(probe->width, kWidth);
    EXPECT_EQ(probe->height, kHeight);
    EXPECT_EQ(probe->rate, c.rate);
    EXPECT_EQ(probe->frames, kFrames);
    EXPECT_NEAR(probe->startSec, c.startSec, 1e-3);
    const double wholeFps = static_cast<int>(c.fps);
    for (int i = 0; i < kFrames; ++i) {
      EXPECT_NEAR(offsets[i], probe->startSec + i / wholeFps, 1e-3) << "frame " << i;
    }
    EXPECT_EQ(console.err(), "");
  }
}

// A name that is not an H.264 encoder of this FFmpeg (a misspelling, or an
// encoder of another codec), or a preset the encoder does not know, gives
// one line at creation; the recorder then writes nothing and prints nothing
// more (no line of the encoder's own either, segment after segment).
TEST(SegmentWriterTest, UnknownEncoderOrPresetIsReported) {
  struct Case {
    const char* name;
    const char* encoder;
    const char* preset;
    const char* wantErr;  // start of the only standard-error line
  };
  const Case cases[] = {
      {"misspelt encoder", "libx265x", "medium",
       "Unknown video encoder RECORD_ENCODER=libx265x (H.264 encoders here: "},
      {"encoder of another codec", "mpeg4", "medium",
       "Unknown video encoder RECORD_ENCODER=mpeg4 ("},
      {"empty encoder", "", "medium", "Unknown video encoder RECORD_ENCODER= ("},
      {"unknown preset", "libx264", "warpspeed",
       "Unknown preset RECORD_PRESET=warpspeed for the video encoder libx264"},
      {"preset with a typo", "libx264", "superfast2",
       "Unknown preset RECORD_PRESET=superfast2 for the video encoder libx264"},
      {"preset number out of range", "libx264", "10",
       "Unknown preset RECORD_PRESET=10 for the video encoder libx264"},
  };
  ScopedTimeZone zone("Asia/Jakarta");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeClock clock;
    ConsoleCapture console;
    RecorderSettings settings;
    settings.encoder.encoder = c.encoder;
    settings.encoder.preset = c.preset;
    auto recorder =
        newSegmentWriter(dir.path().string(), kWidth, kHeight, 15, 1, clock.clock(), settings);
    for (int i = 0; i < 5; ++i) {
      clock.advance(milliseconds(1000));
      EXPECT_FALSE(recorder->write(testFrame(i)).has_value());
    }
    recorder->release();
    EXPECT_FALSE(recorder->recording());
    const Strings err = Lines(console.err());
    ASSERT_EQ(err.size(), 1u) << console.err();
    EXPECT_TRUE(err[0].starts_with(c.wantErr)) << err[0];
    EXPECT_TRUE(err[0].find("libx264") != std::string::npos) << err[0];
    EXPECT_TRUE(err[0].ends_with("; recording is off")) << err[0];
    EXPECT_EQ(console.out(), "");
    EXPECT_TRUE(support::FilesIn(dir.path().string()).empty());
  }
}

// libx264's presets are taken by name in any case or by number; an empty
// preset leaves the encoder's default.
TEST(SegmentWriterTest, TakesX264PresetsByNameOrNumber) {
  struct Case {
    const char* preset;
    bool taken;
  };
  const Case cases[] = {
      {"ultrafast", true}, {"veryfast", true}, {"VeryFast", true},   {"placebo", true},
      {"0", true},         {"9", true},        {"", true},           {"10", false},
      {"-1", false},       {"fastest", false}, {"veryfast ", false}, {"very", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.preset);
    EncoderSettings settings;
    settings.encoder = "libx264";
    settings.preset = c.preset;
    EXPECT_EQ(takesPreset(settings), c.taken);
  }
}

// A recorder killed without warning (SIGKILL: no release, no trailer)
// leaves a segment that plays up to its last complete fragment: at least
// every frame but the last second and the encoder's look-ahead.
TEST(SegmentWriterTest, SegmentOfAKilledProcessStillPlays) {
  TempDir dir;
  const std::string outputDir = dir.path().string();
  constexpr int kFps = 15;
  constexpr int kFrames = 8 * kFps;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto recorder = newSegmentWriter(outputDir, kWidth, kHeight, kFps, 3600);
    for (int i = 0; i < kFrames; ++i) {
      (void)recorder->write(testFrame(i % 20));
    }
    // Give the encoder's threads a moment with the frames, as a running
    // service would have, then die at once.
    usleep(300 * 1000);
    kill(getpid(), SIGKILL);
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  const Strings files = support::FilesIn(outputDir);
  ASSERT_EQ(files.size(), 1u);
  const auto probe = support::ProbeVideo(outputDir + "/" + files[0]);
  ASSERT_TRUE(probe.has_value()) << files[0] << " does not play";
  EXPECT_EQ(probe->codec, "h264");
  EXPECT_EQ(probe->tag, "avc1");
  EXPECT_GE(probe->frames, kFrames - 5 * kFps) << "frames of the killed segment that play";
  EXPECT_LE(probe->frames, kFrames);
}

}  // namespace
}  // namespace recorder
