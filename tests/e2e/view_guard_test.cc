// The view guard end to end: the real counter on conveyor videos whose
// camera is knocked (shift), turned (rotation), blurred, darkened or
// covered in part for ten seconds of the video. Each raises "View changed"
// naming what changed, ends with "View restored", leaves one row in
// view_changes and marks the batches counted meanwhile; a long clean run
// with the generator's shake and the detector's box noise raises nothing.
// A video file is checked by its own time, so these runs take a few seconds.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "e2e/service.h"

namespace e2e {
namespace {

using std::chrono::seconds;
using support::TempDir;

std::vector<std::string> linesWith(const std::string& text, const std::string& needle) {
  std::vector<std::string> found;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(needle) != std::string::npos) {
      found.push_back(line);
    }
  }
  return found;
}

TEST(ViewGuardTest, EachDisturbanceRaisesTheStateAndClearsWhenTheViewReturns) {
  struct Case {
    const char* kind;
    const char* change;  // what the line names first
  } cases[] = {
      {"shift", "shift "},        {"rotate", "rotation "}, {"blur", "sharpness -"},
      {"darken", "brightness -"}, {"cover", "covered "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    TempDir dir;
    const std::string video = dir.File("conveyor.mp4");
    Generate(video, {"--scenario", "basic", "--size", "640x360", "--batches", "4", "--chickens",
                     "6", "--duration", "32", "--jitter", "1.5", "--disturb", c.kind,
                     "--disturb-from", "8", "--disturb-to", "18"});
    Process counter({CounterBin()}, BaseEnv(dir.path().string(), video), dir.path().string());
    ASSERT_EQ(counter.Wait(seconds(180)), 0) << counter.Stderr();
    const std::string out = counter.Stdout();
    EXPECT_EQ(CountLines(out, "] View reference taken: " + dir.File("view_reference.png")), 1)
        << out;
    const auto changed = linesWith(out, "] View changed: ");
    ASSERT_EQ(changed.size(), 1U) << out;
    EXPECT_NE(changed[0].find("View changed: " + std::string(c.change)), std::string::npos)
        << changed[0];
    // Raised and cleared a few seconds after the view changed and returned:
    // the ten seconds of the disturbance, give or take the checks.
    const auto restored = linesWith(out, "] View restored after ");
    ASSERT_EQ(restored.size(), 1U) << out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(restored[0], m, std::regex(R"(after (\d+)s$)")));
    EXPECT_GE(std::stoi(m[1]), 7);
    EXPECT_LE(std::stoi(m[1]), 13);

    const std::string db = dir.File("korvel_counter.db");
    const auto rows =
        Query(db, "SELECT changes, closed_by, end_time IS NOT NULL FROM view_changes");
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0][0].rfind(c.change, 0), 0U) << rows[0][0];
    EXPECT_EQ(rows[0][1], "view");
    EXPECT_EQ(rows[0][2], "1");
    // The batches counted meanwhile carry it. A file is counted in a
    // moment of wall time, so which batches those are is not told apart
    // here (batchstore's store_view_changes_test does, to the second).
    const auto marked = Query(db,
                              "SELECT batch_number, view_changed_seconds > 0 FROM "
                              "batch_view_changes ORDER BY batch_number");
    ASSERT_GE(marked.size(), 1U);
    int markedBatches = 0;
    for (const auto& row : marked) {
      markedBatches += row[1] == "1";
    }
    EXPECT_GE(markedBatches, 1);
  }
}

TEST(ViewGuardTest, ALongCleanRunWithShakeAndBoxNoiseRaisesNothing) {
  TempDir dir;
  const std::string video = dir.File("conveyor.mp4");
  Generate(video, {"--scenario", "mixed", "--size", "640x360", "--batches", "8", "--wander", "2",
                   "--breathe", "0.05", "--seed", "7"});
  Process counter({CounterBin()}, BaseEnv(dir.path().string(), video), dir.path().string());
  ASSERT_EQ(counter.Wait(seconds(300)), 0) << counter.Stderr();
  const std::string out = counter.Stdout();
  EXPECT_EQ(CountLines(out, "] View reference taken"), 1) << out;
  EXPECT_EQ(CountLines(out, "] View changed"), 0) << out;
  EXPECT_EQ(Query(dir.File("korvel_counter.db"), "SELECT COUNT(*) FROM view_changes")[0][0], "0");
}

}  // namespace
}  // namespace e2e
