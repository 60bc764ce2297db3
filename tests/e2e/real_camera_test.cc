// Counting on a real camera's picture: the real counter on degraded conveyor
// scenes (fragments from noise and blur, dropped frames with timestamp gaps,
// a slow frame rate, missed detections with false blobs) with the
// recommended settings of packaging/robust-tracking.env, against the clean
// scene's ground truth; and a slanted counting line on a clean scene.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "e2e/service.h"

namespace e2e {
namespace {

using support::TempDir;

// KEY=VALUE lines of packaging/robust-tracking.env.
std::map<std::string, std::string> recommendedSettings() {
  std::map<std::string, std::string> settings;
  std::ifstream in(std::string(KORVEL_SOURCE_DIR) + "/packaging/robust-tracking.env");
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    settings[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return settings;
}

// Chickens counted by the counter on video with settings: the crossing
// log's rows, which must agree with the database.
long long countedChickens(TempDir& dir, const std::string& tag, const std::string& video,
                          const std::map<std::string, std::string>& settings) {
  auto env = BaseEnv(dir.path().string(), video);
  env["IMGSZ"] = "640";  // the detector sees the frame pixel for pixel, as in the benchmark
  env["EXPORT_CSV"] = "true";
  env["DB_PATH"] = dir.File(tag + ".db");
  env["STATE_FILE"] = dir.File(tag + ".json");
  env["CROSS_CSV"] = dir.File(tag + ".csv");
  for (const auto& [key, value] : settings) env[key] = value;
  Process counter({CounterBin()}, env, dir.path().string());
  EXPECT_EQ(counter.Wait(std::chrono::minutes(3)), 0) << counter.Stderr();
  const long long rows = CountLines(ReadFile(dir.File(tag + ".csv")), ",") - 1;
  EXPECT_EQ(Query(dir.File(tag + ".db"), "SELECT COALESCE(SUM(count), 0) FROM batches"),
            (std::vector<std::vector<std::string>>{{std::to_string(rows)}}));
  return rows;
}

TEST(RealCameraE2ETest, RecommendedSettingsCountDegradedScenesExactly) {
  const std::map<std::string, std::string> recommended = recommendedSettings();
  ASSERT_EQ(recommended.count("TRACK_CONFIRM_FRAMES"), 1u);
  const std::vector<std::string> base = {"--size",     "640x360", "--chicken-size", "0.15",
                                         "--chickens", "20",      "--batches",      "1"};
  struct Case {
    const char* name;
    std::vector<std::string> options;
    bool defaultsErr;  // the scene defeats the default settings
  } cases[] = {
      {"noise and blur split chickens into fragments",
       {"--speed", "6", "--noise", "80", "--noise-cell", "4", "--blur", "1.4"},
       true},
      {"20 % of frames dropped in bursts",
       {"--speed", "6", "--drop", "0.2", "--drop-burst", "4"},
       true},
      {"dropped frames at 7.5 fps on a fast belt",
       {"--speed", "12", "--fps", "7.5", "--drop", "0.2", "--drop-burst", "3"},
       true},
      {"missed detections and false blobs",
       {"--speed", "6", "--miss", "0.2", "--false-blobs", "0.1"},
       false},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string video = dir.File("scene.mp4");
    std::vector<std::string> args = base;
    args.insert(args.end(), c.options.begin(), c.options.end());
    const nlohmann::json truth = Generate(video, args);
    ASSERT_TRUE(truth.contains("total"));
    const long long crossed = truth["total"]["crossed"]["rtl"].get<long long>();
    ASSERT_EQ(crossed, 20);
    const std::string tag = "case" + std::to_string(index++);
    if (c.defaultsErr) {
      EXPECT_NE(countedChickens(dir, tag + "d", video, {}), crossed)
          << "the scene no longer defeats the defaults";
    }
    EXPECT_EQ(countedChickens(dir, tag, video, recommended), crossed);
  }
}

// A line of any slope across the belt counts every chicken once, in the
// direction of LINE_START/LINE_END's sides, and the start-up line shows it.
TEST(RealCameraE2ETest, SlantedLineCountsEveryChickenOnce) {
  TempDir dir;
  const std::string video = dir.File("clean.mp4");
  const nlohmann::json truth =
      Generate(video, {"--size", "640x360", "--chicken-size", "0.15", "--chickens", "8",
                       "--batches", "1", "--speed", "6"});
  ASSERT_TRUE(truth.contains("total"));
  struct Case {
    const char* name;
    std::map<std::string, std::string> settings;
    long long counted;
  } cases[] = {
      {"top to bottom, leaning right, rtl", {{"LINE_START", "0.4,0"}, {"LINE_END", "0.6,1"}}, 8},
      {"bottom to top: rtl becomes the other way",
       {{"LINE_START", "0.6,1"}, {"LINE_END", "0.4,0"}},
       0},
      {"bottom to top, ltr",
       {{"LINE_START", "0.6,1"}, {"LINE_END", "0.4,0"}, {"CROSS_DIRECTION", "ltr"}},
       8},
      {"the default line as two points", {{"LINE_START", "0.5,0"}, {"LINE_END", "0.5,1"}}, 8},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(countedChickens(dir, "line" + std::to_string(index++), video, c.settings), c.counted);
  }
}

}  // namespace
}  // namespace e2e
