// The two recordings of RECORD_RAW side by side: the raw footage in
// OUTPUT_DIR/raw under the same segment names as the annotated view, the
// same retention in both folders (only segment files, the oldest first),
// and RECORD_MAX_GB shared between them.
#include "line/pipeline/recording.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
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

}  // namespace
}  // namespace pipeline
