// The counter's optional outputs, checked with real tools: MP4 segments with
// ffprobe, the live JPEG with OpenCV, the crossing log against the database.
#include <gtest/gtest.h>

#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <regex>
#include <sstream>
#include <string>

#include "e2e/service.h"

namespace e2e {
namespace {

using std::chrono::seconds;
using support::TempDir;

std::vector<std::string> segments(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (std::regex_match(name, std::regex(R"(live_\d{8}_\d{6}\.mp4)"))) {
      found.push_back(entry.path().string());
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

struct Probe {
  std::string codec;
  int width = 0, height = 0, frames = 0;
};

Probe probe(const std::string& file) {
  const std::string json = Shell(
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
      "stream=codec_name,width,height,nb_read_frames -of json '" +
      file + "'");
  const auto parsed = nlohmann::json::parse(json, nullptr, false);
  Probe p;
  if (parsed.is_discarded() || parsed["streams"].empty()) return p;
  const auto& s = parsed["streams"][0];
  p.codec = s.value("codec_name", "");
  p.width = s.value("width", 0);
  p.height = s.value("height", 0);
  p.frames = std::stoi(s.value("nb_read_frames", "0"));
  return p;
}

TEST(OutputsTest, RecordingLiveFrameAndCrossingLog) {
  TempDir dir;
  const std::string video = dir.File("conveyor.mp4");
  const nlohmann::json truth = Generate(video, {"--scenario", "basic", "--size", "640x360"});
  const int frames = truth["frames"].get<int>();
  auto env = BaseEnv(dir.path().string(), video);
  env["RECORD_VIDEO"] = "true";
  env["LIVE_STREAM_ENABLED"] = "true";
  env["EXPORT_CSV"] = "true";
  Process counter({CounterBin()}, env, dir.path().string());
  ASSERT_EQ(counter.Wait(seconds(180)), 0) << counter.Stderr();

  // One segment holding every processed frame, H.264 at the frame size.
  const auto files = segments(dir.path().string());
  ASSERT_EQ(files.size(), 1u) << counter.Stdout();
  const Probe p = probe(files[0]);
  EXPECT_EQ(p.codec, "h264");
  EXPECT_EQ(p.width, 640);
  EXPECT_EQ(p.height, 360);
  EXPECT_EQ(p.frames, frames);
  EXPECT_NE(counter.Stdout().find("Recording segment: " + files[0] + "\n"), std::string::npos);

  // The live frame is a complete JPEG at the frame size.
  const cv::Mat live = cv::imread(dir.File("live/live_frame.jpg"));
  ASSERT_FALSE(live.empty());
  EXPECT_EQ(live.cols, 640);
  EXPECT_EQ(live.rows, 360);

  // The crossing log: a header and one row per counted chicken, each row
  // naming a stored batch, the frame and the track.
  std::istringstream csv(ReadFile(dir.File("batch_crossings.csv")));
  std::string line;
  std::getline(csv, line);
  EXPECT_EQ(line, "batch,frame,timestamp,chicken_id");
  std::map<std::string, int> rowsPerBatch;
  int lastFrame = -1;
  while (std::getline(csv, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        line, m, std::regex(R"((\d+),(\d+),(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+07:00),(\d+))")))
        << line;
    ++rowsPerBatch[m[1]];
    EXPECT_GE(std::stoi(m[2]), lastFrame);
    lastFrame = std::stoi(m[2]);
  }
  std::map<std::string, int> stored;
  for (const auto& row :
       Query(dir.File("korvel_counter.db"), "SELECT batch_number, count FROM batches")) {
    stored[row[0]] = std::stoi(row[1]);
  }
  EXPECT_EQ(rowsPerBatch, stored);
}

TEST(OutputsTest, SegmentsRotateAndEachOneIsPlayable) {
  TempDir dir;
  const std::string video = dir.File("conveyor.mp4");
  Generate(video, {"--scenario", "basic", "--size", "640x360", "--batches", "3"});
  auto env = BaseEnv(dir.path().string(), video);
  env["RECORD_VIDEO"] = "true";
  env["VIDEO_SEGMENT_SEC"] = "1";
  Process counter({CounterBin()}, env, dir.path().string());
  ASSERT_EQ(counter.Wait(seconds(180)), 0);
  const int opened = CountLines(counter.Stdout(), "Recording segment: ");
  const auto files = segments(dir.path().string());
  // Segments opened within the same second share a name; at least two remain.
  ASSERT_GE(files.size(), 2u) << counter.Stdout();
  EXPECT_GE(opened, static_cast<int>(files.size()));
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    const Probe p = probe(f);
    EXPECT_EQ(p.codec, "h264");
    EXPECT_EQ(p.width, 640);
    EXPECT_GT(p.frames, 0);
  }
}

}  // namespace
}  // namespace e2e
