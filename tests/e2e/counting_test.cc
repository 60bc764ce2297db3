// The counter run end to end on generated conveyor videos: the batches and
// daily totals it stores must be exactly the videos' ground truth.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "e2e/service.h"

namespace e2e {
namespace {

using support::TempDir;

struct Case {
  const char* name;
  std::vector<std::string> generatorArgs;
  const char* direction;  // CROSS_DIRECTION
  const char* truthKey;   // which crossing count of the ground truth the counter must match
  std::map<std::string, std::string> extraEnv = {};
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class CountingTest : public ::testing::TestWithParam<Case> {};

TEST_P(CountingTest, StoredBatchesEqualGroundTruth) {
  const Case& c = GetParam();
  TempDir dir;
  const std::string video = dir.File("conveyor.mp4");
  const nlohmann::json truth = Generate(video, c.generatorArgs);
  ASSERT_TRUE(truth.contains("batches"));

  auto env = BaseEnv(dir.path().string(), video);
  env["CROSS_DIRECTION"] = c.direction;
  env["EXPORT_CSV"] = "true";
  for (const auto& [name, value] : c.extraEnv) env[name] = value;
  Process counter({CounterBin()}, env, dir.path().string());
  const auto status = counter.Wait(std::chrono::minutes(3));
  ASSERT_TRUE(status.has_value()) << "counter did not finish";
  EXPECT_EQ(*status, 0) << counter.Stderr();

  // One stored batch per ground-truth batch, numbered 1, 2, ... in order,
  // with exactly the chickens that crossed in the counted direction.
  std::vector<std::vector<std::string>> want;
  long long total = 0;
  for (const auto& b : truth["batches"]) {
    const long long crossed = b["crossed"][c.truthKey].get<long long>();
    if (crossed == 0) continue;
    total += crossed;
    want.push_back({std::to_string(want.size() + 1), std::to_string(crossed)});
  }
  const std::string db = dir.File("korvel_counter.db");
  EXPECT_EQ(Query(db, "SELECT batch_number, count FROM batches ORDER BY id"), want)
      << counter.Stdout();
  EXPECT_EQ(Query(db, "SELECT total_count, total_batches FROM daily_summaries"),
            (std::vector<std::vector<std::string>>{
                {std::to_string(total), std::to_string(want.size())}}));
  // The crossing log has a row for every counted chicken.
  EXPECT_EQ(CountLines(ReadFile(dir.File("batch_crossings.csv")), ","), total + 1);
  EXPECT_EQ(CountLines(counter.Stdout(), "Counted ayam"), total);
  // The tracker follows every chicken here: no word of broken tracks.
  EXPECT_EQ(CountLines(counter.Stdout(), "Tracking check:"), 0) << counter.Stdout();
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, CountingTest,
    ::testing::Values(
        Case{"basic_rtl", {"--scenario", "basic", "--size", "640x360"}, "rtl", "rtl"},
        Case{"basic_ltr",
             {"--scenario", "basic", "--direction", "ltr", "--size", "640x360"},
             "ltr",
             "ltr"},
        Case{"occlusion", {"--scenario", "occlusion", "--size", "640x360"}, "rtl", "rtl"},
        Case{"back_and_forth_both",
             {"--scenario", "backforth", "--size", "640x360"},
             "both",
             "both"},
        Case{"back_and_forth_rtl", {"--scenario", "backforth", "--size", "640x360"}, "rtl", "rtl"},
        Case{"side_by_side", {"--scenario", "sidebyside", "--size", "640x360"}, "rtl", "rtl"},
        Case{"stop_on_line", {"--scenario", "stop", "--size", "640x360"}, "rtl", "rtl"},
        Case{"mixed_720p",
             {"--scenario", "mixed", "--size", "720p", "--batches", "3", "--jitter", "0"},
             "rtl",
             "rtl"},
        // Shaking objects that turn on the belt sit at the edge of the default
        // match threshold (0.8): one of a shaking pair may lose its track while
        // it turns and be counted again. A slightly lower threshold follows it.
        Case{"mixed_jitter_720p",
             {"--scenario", "mixed", "--size", "720p", "--batches", "3"},
             "rtl",
             "rtl",
             {{"TRACK_MATCH_THRESH", "0.75"}}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Above about a tenth of the object's width per frame the tracker cannot
// follow a chicken (IoU at or below TRACK_MATCH_THRESH): the chickens are then
// undercounted. Lowering the threshold lets it follow them again.
TEST(FastConveyorTest, TooFastForTheMatchThresholdUndercountsUnlessLowered) {
  TempDir dir;
  const std::string video = dir.File("fast.mp4");
  // 20 % of the chicken width per frame.
  const nlohmann::json truth =
      Generate(video, {"--scenario", "basic", "--size", "640x360", "--speed", "13"});
  ASSERT_TRUE(truth.contains("total"));
  const long long crossed = truth["total"]["crossed"]["rtl"].get<long long>();
  ASSERT_GT(crossed, 0);

  std::map<std::string, int> checkLines;
  const auto countedWith = [&](const char* matchThresh) {
    auto env = BaseEnv(dir.path().string(), video);
    env["TRACK_MATCH_THRESH"] = matchThresh;
    env["DB_PATH"] = dir.File(std::string("m") + matchThresh + ".db");
    env["STATE_FILE"] = dir.File(std::string("m") + matchThresh + ".json");
    Process counter({CounterBin()}, env, dir.path().string());
    EXPECT_EQ(counter.Wait(std::chrono::minutes(2)), 0);
    checkLines[matchThresh] = CountLines(counter.Stdout(), "Tracking check:");
    return CountLines(counter.Stdout(), "Counted ayam");
  };
  EXPECT_LT(countedWith("0.8"), crossed);
  EXPECT_EQ(countedWith("0.3"), crossed);
  // The tracking check speaks up for the first and keeps quiet for the second.
  EXPECT_EQ(checkLines["0.8"], 1);
  EXPECT_EQ(checkLines["0.3"], 0);
}

}  // namespace
}  // namespace e2e
