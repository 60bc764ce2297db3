// The raw footage by copy: segments made of the source's own packets,
// rotated on key frames near the segment boundary, playable by ffprobe and
// OpenCV, holding exactly the source's packets, and the position of every
// frame landing on that frame; sources whose video cannot be copied refused.
#include "line/recorder/copy_recorder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <vector>

#include "line/recorder_names/segment_name.h"
#include "support/stream_fixtures.h"
#include "support/testing.h"

namespace recorder {
namespace {

namespace fs = std::filesystem;
using support::TempDir;

constexpr int kFps = 15;

// An H.264 file with B-frames (so frames are reordered) and a key frame every
// `keyInterval` frames exactly, made by the ffmpeg tool.
std::string makeSource(const TempDir& dir, int frames, int keyInterval,
                       const std::string& codec = "libx264", int bframes = 2) {
  const std::string path =
      (dir.path() / ("source_" + codec + std::to_string(bframes) + ".mp4")).string();
  const std::string x264 = codec == "libx264"
                               ? " -preset veryfast -bf " + std::to_string(bframes) +
                                     " -x264-params keyint=" + std::to_string(keyInterval) +
                                     ":min-keyint=" + std::to_string(keyInterval) + ":scenecut=0"
                               : "";
  const std::string cmd =
      "ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=" + std::to_string(kFps) +
      " -frames:v " + std::to_string(frames) + " -pix_fmt yuv420p -c:v " + codec + x264 + " " +
      path;
  return std::system(cmd.c_str()) == 0 ? path : "";
}

// Every packet's bytes of a file, in decoding order.
std::vector<std::vector<uint8_t>> packetsOf(const std::string& path) {
  std::vector<std::vector<uint8_t>> out;
  auto source = PacketSource::Open(path, "");
  if (!source) {
    ADD_FAILURE() << path << ": " << source.error().message;
    return out;
  }
  CopiedPacket p;
  while ((*source)->next(p).value_or(false)) {
    out.emplace_back(p.data(), p.data() + p.size());
  }
  return out;
}

std::vector<cv::Mat> framesOf(const std::string& path) {
  std::vector<cv::Mat> frames;
  cv::VideoCapture capture(path, cv::CAP_FFMPEG);
  cv::Mat frame;
  while (capture.read(frame)) {
    frames.push_back(frame.clone());
  }
  return frames;
}

// The clocks of a run at exactly the source's rate: frame n is handed over
// n / kFps seconds after the start.
struct PacedClock {
  std::chrono::steady_clock::time_point mono0 = std::chrono::steady_clock::now();
  std::chrono::system_clock::time_point wall0 =
      std::chrono::system_clock::from_time_t(1710057600);  // 2024-03-10 08:00:00 UTC
  SegmentTime at(int frame) const {
    const auto since = std::chrono::microseconds(int64_t{1000000} * frame / kFps);
    return SegmentTime{
        mono0 + since,
        wall0 + std::chrono::duration_cast<std::chrono::system_clock::duration>(since)};
  }
};

struct Copied {
  std::vector<std::string> console;
  std::vector<std::optional<SegmentPosition>> positions;  // per frame
};

Copied copyAll(const std::string& source, const std::string& out, int frames, int segmentSec,
               const PacedClock& clock, double startSeconds = 0) {
  Copied result;
  support::ConsoleCapture capture;
  RecorderSettings settings;
  settings.firstOpening = clock.at(0);
  auto copy = CopyRecorder::Open(source, "", out, kFps, segmentSec, startSeconds, settings);
  if (!copy) {
    ADD_FAILURE() << copy.error().message;
    return result;
  }
  for (int n = 0; n < frames; ++n) {
    result.positions.push_back((*copy)->copyUpTo(static_cast<double>(n) / kFps, clock.at(n)));
  }
  (*copy)->release();
  result.console = support::Lines(capture.out());
  EXPECT_EQ(capture.err(), "");
  return result;
}

TEST(CopyRecorderTest, SegmentsOfTheSourcesOwnPacketsRotateOnKeyFramesNearTheBoundary) {
  // Key frames every 20 frames; 2-second segments (30 frames) become due at
  // frames 30 and 60 and begin at the key frames 40 and 60.
  TempDir dir;
  const int kFrames = 90;
  const std::string source = makeSource(dir, kFrames, 20);
  ASSERT_FALSE(source.empty());
  const std::string out = (dir.path() / "raw").string();
  const PacedClock clock;
  const Copied copied = copyAll(source, out, kFrames, 2, clock);

  // Named after the moments they became due, as the annotated recorder names its own.
  const std::vector<std::string> names = {SegmentName(clock.at(0).wall),
                                          SegmentName(clock.at(30).wall),
                                          SegmentName(clock.at(60).wall)};
  std::vector<std::string> lines;
  for (const std::string& n : names) {
    lines.push_back("Recording segment: " + (fs::path(out) / n).string());
  }
  EXPECT_EQ(copied.console, lines);

  const std::vector<int> firstFrames = {0, 40, 60, kFrames};
  std::vector<std::vector<uint8_t>> joined;
  const std::vector<cv::Mat> sourceFrames = framesOf(source);
  ASSERT_EQ(sourceFrames.size(), static_cast<size_t>(kFrames));
  for (size_t s = 0; s < names.size(); ++s) {
    SCOPED_TRACE(names[s]);
    const std::string path = (fs::path(out) / names[s]).string();
    const int expected = firstFrames[s + 1] - firstFrames[s];
    // Playable by ffprobe: H.264 in "avc1", every frame there.
    const std::optional<support::Probe> probe = support::ProbeVideo(path);
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->codec, "h264");
    EXPECT_EQ(probe->tag, "avc1");
    EXPECT_EQ(probe->frames, expected);
    // Playable by OpenCV, and the frames are the source's, pixel for pixel.
    const std::vector<cv::Mat> frames = framesOf(path);
    ASSERT_EQ(frames.size(), static_cast<size_t>(expected));
    for (int i = 0; i < expected; ++i) {
      EXPECT_EQ(cv::norm(frames[i], sourceFrames[firstFrames[s] + i], cv::NORM_INF), 0)
          << "frame " << i;
    }
    for (auto& p : packetsOf(path)) {
      joined.push_back(std::move(p));
    }
  }
  // Together the segments hold the source's packets, byte for byte, none twice.
  EXPECT_EQ(joined, packetsOf(source));

  // Every frame's position: its segment, its index there and its
  // presentation time (the file's start time plus the index over the rate).
  ASSERT_EQ(copied.positions.size(), static_cast<size_t>(kFrames));
  std::vector<double> startSec;
  for (const std::string& n : names) {
    const std::optional<support::Probe> probe = support::ProbeVideo((fs::path(out) / n).string());
    ASSERT_TRUE(probe);
    startSec.push_back(probe->startSec);
  }
  for (int n = 0; n < kFrames; ++n) {
    SCOPED_TRACE("frame " + std::to_string(n));
    const size_t s = n >= 60 ? 2 : n >= 40 ? 1 : 0;
    const std::string path = (fs::path(out) / names[s]).string();
    ASSERT_TRUE(copied.positions[n]);
    EXPECT_EQ(copied.positions[n]->path, path);
    EXPECT_EQ(copied.positions[n]->frame, n - firstFrames[s]);
    EXPECT_NEAR(copied.positions[n]->offsetSec,
                startSec[s] + static_cast<double>(n - firstFrames[s]) / kFps, 1e-6);
  }
}

TEST(CopyRecorderTest, TheFirstFrameIsShownWhereTheAnnotatedSegmentsShowTheirs) {
  // The annotated segments show their first frame 2 frames in (x264's
  // reorder delay); the copied ones too, whether the camera reorders frames
  // (B-frames, up to that delay) or not (most cameras).
  for (const int bframes : {0, 2}) {
    SCOPED_TRACE("B-frames: " + std::to_string(bframes));
    TempDir dir;
    const std::string source = makeSource(dir, 30, 15, "libx264", bframes);
    ASSERT_FALSE(source.empty());
    const std::string out = (dir.path() / "raw").string();
    const PacedClock clock;
    const double start = 2.0 / kFps;
    const Copied copied = copyAll(source, out, 30, 3600, clock, start);
    const std::string path = (fs::path(out) / SegmentName(clock.at(0).wall)).string();
    const std::optional<support::Probe> probe = support::ProbeVideo(path);
    ASSERT_TRUE(probe);
    EXPECT_NEAR(probe->startSec, start, 1e-6);
    EXPECT_EQ(probe->frames, 30);
    ASSERT_EQ(copied.positions.size(), 30u);
    ASSERT_TRUE(copied.positions[10]);
    EXPECT_NEAR(copied.positions[10]->offsetSec, start + 10.0 / kFps, 1e-6);
    EXPECT_EQ(packetsOf(path), packetsOf(source));
  }
}

TEST(CopyRecorderTest, ASegmentNameThatIsTakenGetsTheNextSuffixAndNothingIsWrittenOver) {
  // A segment of the encoded raw footage (or of a run before) begun in the
  // same second already has the name.
  TempDir dir;
  const std::string source = makeSource(dir, 30, 15);
  ASSERT_FALSE(source.empty());
  const std::string out = (dir.path() / "raw").string();
  fs::create_directories(out);
  const PacedClock clock;
  const std::string taken = (fs::path(out) / SegmentName(clock.at(0).wall)).string();
  std::ofstream(taken) << "an earlier segment";
  const Copied copied = copyAll(source, out, 30, 3600, clock);
  EXPECT_EQ(support::ReadFile(taken), "an earlier segment");
  const std::string next = (fs::path(out) / SegmentName(clock.at(0).wall, 2)).string();
  EXPECT_EQ(copied.console, std::vector<std::string>{"Recording segment: " + next});
  EXPECT_EQ(packetsOf(next), packetsOf(source));
  ASSERT_TRUE(copied.positions[5]);
  EXPECT_EQ(copied.positions[5]->path, next);
}

TEST(CopyRecorderTest, VideoThatCannotBeCopiedIsRefusedWithTheReason) {
  TempDir dir;
  const std::string mpeg4 = makeSource(dir, 10, 10, "mpeg4");
  ASSERT_FALSE(mpeg4.empty());
  struct Case {
    std::string source;
    common::ErrorKind kind;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {mpeg4, common::ErrorKind::kInvalid, "the video is mpeg4, neither H.264 nor H.265"},
      {"0", common::ErrorKind::kInvalid, "a capture device has no packets to copy"},
      {(dir.path() / "missing.mp4").string(), common::ErrorKind::kOther, "No such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    auto copy = CopyRecorder::Open(c.source, "", (dir.path() / "raw").string(), kFps, 60, 0);
    ASSERT_FALSE(copy);
    EXPECT_EQ(copy.error().kind, c.kind);
    EXPECT_NE(copy.error().message.find(c.reason), std::string::npos) << copy.error().message;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "raw" / "missing.mp4"));
}

}  // namespace
}  // namespace recorder
