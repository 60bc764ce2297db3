// The two recordings of RECORD_RAW side by side: the raw footage in
// OUTPUT_DIR/raw under the same segment names as the annotated view, the
// same retention in both folders (only segment files, the oldest first),
// and RECORD_MAX_GB shared between them.
#include "line/pipeline/recording.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <opencv2/videoio.hpp>
#include <string>
#include <vector>

#include "line/recorder_names/segment_name.h"
#include "support/stream_fixtures.h"
#include "support/testing.h"

namespace pipeline {
namespace {

namespace fs = std::filesystem;
using support::FilesIn;
using support::TempDir;

config::Config recordingConfig(const std::string& outputDir) {
  config::Config cfg;
  cfg.OutputDir = outputDir;
  cfg.RecordVideo = true;
  cfg.RecordRaw = true;
  cfg.RecordEncoder = "libx264";
  cfg.RecordPreset = "ultrafast";
  cfg.RecordCRF = 23;
  cfg.RecordBitrateKbps = 4000;
  cfg.VideoSegmentSec = 3600;
  cfg.RecordKeepDays = 1;
  return cfg;
}

// A file last written `daysAgo` days ago.
void oldFile(const std::string& path, int daysAgo) {
  std::ofstream(path) << "old video";
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(24 * daysAgo));
}

TEST(RawRecordingTest, RawFootageBesideTheAnnotatedViewUnderTheSameNamesAndRetention) {
  TempDir dir;
  const std::string out = dir.path().string();
  const std::string raw = recorder::RawSegmentDir(out);
  fs::create_directories(raw);
  // Old segments in both folders, and files that are not segments.
  const std::string oldName = "live_20200101_080000.mp4";
  oldFile(out + "/" + oldName, 10);
  oldFile(raw + "/" + oldName, 10);
  oldFile(raw + "/notes.txt", 10);
  oldFile(raw + "/live_20200101_080000.mp4.bak", 10);

  const config::Config cfg = recordingConfig(out);
  std::string console;
  {
    support::ConsoleCapture capture;
    const recorder::SegmentTime opening = recorder::SegmentClock::System().now();
    auto annotated = Recording::Open(cfg, Footage::kAnnotated, 64, 48, 15, opening, nullptr);
    auto rawFootage = Recording::Open(cfg, Footage::kRaw, 64, 48, 15, opening, nullptr);
    ASSERT_TRUE(annotated && rawFootage);
    for (int i = 0; i < 20; ++i) {
      auto drawn = std::make_shared<cv::Mat>(48, 64, CV_8UC3, cv::Scalar(i * 10, 0, 0));
      auto asRead = std::make_shared<cv::Mat>(48, 64, CV_8UC3, cv::Scalar(0, i * 10, 0));
      const recorder::SegmentTime at = recorder::SegmentClock::System().now();
      annotated->Hand(drawn, {}, at);
      rawFootage->Hand(asRead, {}, at);
    }
    rawFootage->Release();
    annotated->Release();
    console = capture.out();
  }

  // One new segment in each folder, of one name: the raw footage of the
  // annotated one. Retention deleted the old segment of each folder and
  // nothing else.
  const std::vector<std::string> inOut = FilesIn(out);
  ASSERT_EQ(inOut.size(), 2u) << console;  // the new segment and the raw folder
  const std::string newName = inOut[0];
  EXPECT_TRUE(recorder::IsSegmentName(newName)) << newName;
  EXPECT_NE(newName, oldName);
  EXPECT_EQ(inOut[1], "raw");
  EXPECT_EQ(FilesIn(raw),
            (std::vector<std::string>{"live_20200101_080000.mp4.bak", newName, "notes.txt"}));
  EXPECT_NE(
      console.find("Deleted segment " + raw + "/" + oldName + " (older than RECORD_KEEP_DAYS)"),
      std::string::npos)
      << console;
  EXPECT_NE(
      console.find("Deleted segment " + out + "/" + oldName + " (older than RECORD_KEEP_DAYS)"),
      std::string::npos)
      << console;
  EXPECT_NE(console.find("Recording segment: " + raw + "/" + newName), std::string::npos)
      << console;
  EXPECT_GT(fs::file_size(raw + "/" + newName), 0u);
}

TEST(RawRecordingTest, BothFoldersShareTheTotalSizeLimit) {
  struct Case {
    const char* name;
    bool video, raw;
    int64_t maxBytes;
  } cases[] = {
      {"annotated only", true, false, 4'000'000'000},
      {"raw only", false, true, 4'000'000'000},
      {"both: half each", true, true, 2'000'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = recordingConfig("/tmp");
    cfg.RecordVideo = c.video;
    cfg.RecordRaw = c.raw;
    cfg.RecordMaxGB = 4;
    EXPECT_EQ(RecorderSettingsFrom(cfg).retention.maxBytes, c.maxBytes);
  }
}

// The raw footage copied from the source beside the annotated view: the
// annotated segments rotate on the frame where the copy can begin its
// segment (a key frame), under the same name, and both show their frames at
// the same times, so the rows of one hold for the other.
TEST(RawCopyTest, AnnotatedSegmentsRotateOnTheCopysKeyFramesUnderTheSameNames) {
  TempDir dir;
  const std::string out = dir.path().string();
  const std::string source = out + "/camera.mp4";
  // 15 fps, a key frame every 20 frames, B-frames.
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=15 "
                         "-frames:v 90 -pix_fmt yuv420p -c:v libx264 -preset veryfast -bf 2 "
                         "-x264-params keyint=20:min-keyint=20:scenecut=0 " +
                         source)
                            .c_str()),
            0);
  config::Config cfg = recordingConfig(out + "/rec");
  cfg.Source = source;
  cfg.VideoSegmentSec = 2;
  cfg.RecordPreset = "veryfast";  // shows its frames 2 frames in, as the camera's file does
  const auto mono0 = std::chrono::steady_clock::now();
  const auto wall0 = std::chrono::system_clock::now();
  const auto at = [&](int n) {
    const auto since = std::chrono::microseconds(int64_t{1000000} * n / 15);
    return recorder::SegmentTime{
        mono0 + since,
        wall0 + std::chrono::duration_cast<std::chrono::system_clock::duration>(since)};
  };
  std::string console;
  {
    support::ConsoleCapture capture;
    auto annotated = Recording::Open(cfg, Footage::kAnnotated, 320, 240, 15, at(0), nullptr);
    ASSERT_TRUE(annotated);
    auto copy = OpenRawCopy(cfg, 15, at(0), annotated->StartSeconds());
    ASSERT_TRUE(copy) << capture.out();
    annotated->AttachRawCopy(std::move(copy));
    cv::VideoCapture frames(source, cv::CAP_FFMPEG);
    cv::Mat frame;
    for (int n = 0; frames.read(frame); ++n) {
      annotated->Hand(std::make_shared<cv::Mat>(frame.clone()), {}, at(n), n / 15.0);
    }
    annotated->Release();
    console = capture.out();
  }
  // Due at frames 30 and 60, begun at the key frames 40 and 60, named after
  // the moments they became due, in both folders.
  const std::vector<std::string> names = {recorder::SegmentName(at(0).wall),
                                          recorder::SegmentName(at(30).wall),
                                          recorder::SegmentName(at(60).wall)};
  std::vector<std::string> annotatedFiles = FilesIn(cfg.OutputDir);
  std::erase(annotatedFiles, "raw");
  EXPECT_EQ(annotatedFiles, names) << console;
  EXPECT_EQ(FilesIn(recorder::RawSegmentDir(cfg.OutputDir)), names) << console;
  const int frameCounts[] = {40, 20, 30};
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const auto drawn = support::ProbeVideo(cfg.OutputDir + "/" + names[i]);
    const auto raw = support::ProbeVideo(recorder::RawSegmentDir(cfg.OutputDir) + "/" + names[i]);
    ASSERT_TRUE(drawn && raw);
    EXPECT_EQ(drawn->frames, frameCounts[i]);
    EXPECT_EQ(raw->frames, frameCounts[i]);
    EXPECT_NEAR(raw->startSec, drawn->startSec, 1e-6);
  }
}

TEST(RawCopyTest, ASourceThatCannotBeCopiedIsEncodedAndSaysSoOnce) {
  TempDir dir;
  config::Config cfg = recordingConfig(dir.path().string());
  cfg.Source = "0";  // a capture device
  support::ConsoleCapture capture;
  EXPECT_EQ(OpenRawCopy(cfg, 15, recorder::SegmentClock::System().now(), 0), nullptr);
  EXPECT_EQ(capture.out(),
            "Raw footage is encoded again: a capture device has no packets to copy\n");
  EXPECT_EQ(capture.err(), "");
}

}  // namespace
}  // namespace pipeline
