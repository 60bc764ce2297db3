// The tracking check of the running service: boxes that wander more than
// the default TRACK_MATCH_THRESH follows break tracks at the line, chickens
// are missed, and the service says so once, with the setting that fixes it.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

#include "e2e/service.h"

namespace e2e {
namespace {

using support::TempDir;

struct CounterRun {
  std::string output;
  long long counted = 0;  // "Counted ayam" lines
};

CounterRun runCounter(TempDir& dir, const std::string& video, const char* matchThresh) {
  auto env = BaseEnv(dir.path().string(), video);
  const std::string tag = matchThresh == nullptr ? "default" : matchThresh;
  if (matchThresh != nullptr) env["TRACK_MATCH_THRESH"] = matchThresh;
  env["EXPORT_CSV"] = "true";
  env["DB_PATH"] = dir.File(tag + ".db");
  env["STATE_FILE"] = dir.File(tag + ".json");
  env["CROSS_CSV"] = dir.File(tag + ".csv");
  Process counter({CounterBin()}, env, dir.path().string());
  const auto status = counter.Wait(std::chrono::minutes(2));
  EXPECT_EQ(status, 0) << counter.Stderr();
  CounterRun run{counter.Stdout(), CountLines(counter.Stdout(), "Counted ayam")};
  // The check changes no output: the database and the crossing log hold
  // exactly the counted chickens.
  EXPECT_EQ(Query(dir.File(tag + ".db"), "SELECT COALESCE(SUM(count), 0) FROM batches"),
            (std::vector<std::vector<std::string>>{{std::to_string(run.counted)}}));
  EXPECT_EQ(CountLines(ReadFile(dir.File(tag + ".csv")), ","), run.counted + 1);
  return run;
}

TEST(TrackingCheckE2ETest, WanderingBoxesRaiseTheLineAndItsSuggestionCountsExactly) {
  TempDir dir;
  const std::string video = dir.File("wander.mp4");
  // 10 chickens 96 px wide at 6 px per frame whose boxes wander by +/- 4 px.
  const nlohmann::json truth =
      Generate(video, {"--size", "640x360", "--chicken-size", "0.15", "--chickens", "10",
                       "--batches", "1", "--speed", "6", "--wander", "4"});
  ASSERT_TRUE(truth.contains("total"));
  const long long crossed = truth["total"]["crossed"]["rtl"].get<long long>();
  ASSERT_EQ(crossed, 10);

  const CounterRun atDefault = runCounter(dir, video, nullptr);
  EXPECT_LT(atDefault.counted, crossed) << "the scene no longer breaks tracks at 0.8";
  ASSERT_EQ(CountLines(atDefault.output, "Tracking check:"), 1) << atDefault.output;
  const std::regex lineFormat(
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] Tracking check: (\d+) chicken tracks ended near )"
      R"(the line uncounted, (\d+) began just past it, (\d+) chickens counted in the last )"
      R"(10 min; tracks break at the line, so chickens may be missed or counted twice: )"
      R"(try TRACK_MATCH_THRESH=0\.70 \(now 0\.80\))");
  std::istringstream lines(atDefault.output);
  long long countedBefore = 0;
  bool found = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Counted ayam") != std::string::npos) ++countedBefore;
    std::smatch m;
    if (line.find("Tracking check:") == std::string::npos) continue;
    ASSERT_TRUE(std::regex_match(line, m, lineFormat)) << line;
    const long long ended = std::stoll(m[1]), begun = std::stoll(m[2]);
    // The chickens counted so far, and broken tracks past the alarm level.
    EXPECT_EQ(std::stoll(m[3]), countedBefore);
    EXPECT_GE(std::max(ended, begun), 5);
    EXPECT_GT(static_cast<double>(std::max(ended, begun)), 0.05 * countedBefore);
    found = true;
  }
  EXPECT_TRUE(found);

  // The suggested setting follows every chicken: exact, and no line.
  const CounterRun atSuggestion = runCounter(dir, video, "0.70");
  EXPECT_EQ(atSuggestion.counted, crossed);
  EXPECT_EQ(CountLines(atSuggestion.output, "Tracking check:"), 0) << atSuggestion.output;
}

}  // namespace
}  // namespace e2e
