// The real counter with the generated ONNX models (tests/onnx/
// colour_marker_onnx.py, run by OpenCV's DNN module on the CPU) on conveyor
// videos: it stores the ground truth's batches, and its crossing log is the
// one the stand-in runtime's colour-marker model gives on the same video.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/service.h"

namespace e2e {
namespace {

using support::TempDir;

// One conveyor scene paired with the model that must count it. The generator arguments make the
// video, and the start-up note shows which output layout the counter recognised in the model.
struct Case {
  // Becomes the test's name suffix, so it must be unique in the suite and hold only letters,
  // digits and underscores, as gtest requires.
  const char* name;
  std::vector<std::string> generatorArgs;
  const char* model;      // in KORVEL_ONNX_MODEL_DIR
  const char* startLine;  // the start of its start-up note
};

// gtest finds this by argument-dependent lookup, so it has to stay in the same namespace as Case;
// without it a failing case is printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The crossing log without its timestamps (wall-clock times of the run):
// batch, frame and track id of every counted chicken.
std::vector<std::string> crossings(const std::string& csv) {
  std::vector<std::string> rows;
  std::istringstream in(csv);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    std::stringstream fields(line);
    std::string cell;
    while (std::getline(fields, cell, ',')) cells.push_back(cell);
    // Four cells are needed before cells[3] is read. A blank line or one with an empty last field
    // splits into fewer, so it is reported and skipped, and the remaining rows are still parsed.
    if (cells.size() != 4) {
      ADD_FAILURE() << "crossing log row: " << line;
      continue;
    }
    // Drops the third cell, the timestamp: "1,57,<time>,4" becomes "1,57,4".
    rows.push_back(cells[0] + "," + cells[1] + "," + cells[3]);
  }
  return rows;
}

struct CounterRun {
  std::string stdout_text;
  std::vector<std::vector<std::string>> batches;
  std::vector<std::string> crossingLog;
};

// The tag names the database, state file and crossing log, so two runs in one directory start
// without each other's data. Checks here are EXPECT, since gtest's ASSERT macros only work in
// functions returning void; after a failure the run is still returned.
CounterRun runCounter(const TempDir& dir, const std::string& video, const std::string& model,
                      const std::string& tag) {
  auto env = BaseEnv(dir.path().string(), video);
  env["MODEL_PATH"] = model;
  env["INFERENCE_THREADS"] = "2";
  env["EXPORT_CSV"] = "true";
  env["DB_PATH"] = dir.File(tag + ".db");
  env["STATE_FILE"] = dir.File(tag + ".json");
  env["CROSS_CSV"] = dir.File(tag + ".csv");
  Process counter({CounterBin()}, env, dir.path().string());
  const auto status = counter.Wait(std::chrono::minutes(5));
  EXPECT_TRUE(status.has_value()) << tag << ": the counter did not finish";
  // A run that did not finish has no status; -1 makes this check fail too, which prints the
  // counter's stderr.
  EXPECT_EQ(status.value_or(-1), 0) << tag << ": " << counter.Stderr();
  CounterRun run;
  run.stdout_text = counter.Stdout();
  // The order matters, because the caller compares the rows as a list, position by position.
  run.batches = Query(dir.File(tag + ".db"), "SELECT batch_number, count FROM batches ORDER BY id");
  run.crossingLog = crossings(ReadFile(dir.File(tag + ".csv")));
  return run;
}

// The parameterised tests register under the prefix "Scenes/", so the plain TEST below with the
// same suite name stays a separate suite.
class OnnxCountingTest : public ::testing::TestWithParam<Case> {};

TEST_P(OnnxCountingTest, StoresTheGroundTruthAndTheStandInsCrossings) {
  const Case& c = GetParam();
  TempDir dir;
  const std::string video = dir.File("conveyor.mp4");
  const nlohmann::json truth = Generate(video, c.generatorArgs);
  ASSERT_TRUE(truth.contains("batches"));
  std::vector<std::vector<std::string>> want;
  for (const auto& b : truth["batches"]) {
    const long long crossed = b["crossed"]["rtl"].get<long long>();
    // Batches in which nothing crossed are left out and the rest are numbered without gaps:
    // crossings of 5, 0 and 3 give {1, 5} and {2, 3}.
    if (crossed > 0) want.push_back({std::to_string(want.size() + 1), std::to_string(crossed)});
  }
  // With an empty list, a counter that stored nothing would pass.
  ASSERT_FALSE(want.empty());

  const CounterRun onnx =
      runCounter(dir, video, std::string(KORVEL_ONNX_MODEL_DIR) + "/" + c.model, "onnx");
  EXPECT_EQ(onnx.batches, want) << onnx.stdout_text;
  EXPECT_EQ(CountLines(onnx.stdout_text, c.startLine), 1) << onnx.stdout_text;
  EXPECT_EQ(CountLines(onnx.stdout_text, "Tracking check:"), 0) << onnx.stdout_text;

  // Same video and settings as the first run; only the model and the output file names differ.
  const CounterRun standIn = runCounter(dir, video, ModelPath(), "standin");
  EXPECT_EQ(standIn.batches, want);
  ASSERT_FALSE(standIn.crossingLog.empty());
  // Stricter than the batch totals: the same chickens must cross in the same order, at the same
  // frames and with the same track ids.
  EXPECT_EQ(onnx.crossingLog, standIn.crossingLog);
  EXPECT_EQ(CountLines(standIn.stdout_text, "ONNX model:"), 0);
}

// "threads 2" in the expected notes comes from INFERENCE_THREADS in runCounter, so the two change
// together. YOLOv8 gives four box values plus one score per class, 6 for two classes; YOLOv5 adds
// an objectness value, making 7.
INSTANTIATE_TEST_SUITE_P(
    Scenes, OnnxCountingTest,
    ::testing::Values(Case{"basic_v8",
                           {"--scenario", "basic", "--size", "640x360"},
                           "colour_markers_v8.onnx",
                           "ONNX model: YOLOv8 output 1x6x102400 | 2 classes: 0 chicken, 1 "
                           "cutting_board | input 320 | threads 2"},
                      Case{"side_by_side_v5",
                           {"--scenario", "sidebyside", "--size", "640x360"},
                           "colour_markers_v5.onnx",
                           "ONNX model: YOLOv5 output 1x102400x7 | 2 classes: 0 chicken, 1 "
                           "cutting_board | input 320 | threads 2"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A refused ONNX file: one clear line, exit status 1, nothing stored.
TEST(OnnxCountingTest, RefusedFileEndsTheServiceWithItsReason) {
  TempDir dir;
  const std::string video = dir.File("conveyor.mp4");
  Generate(video, {"--scenario", "basic", "--size", "640x360", "--batches", "1"});
  auto env = BaseEnv(dir.path().string(), video);
  env["MODEL_PATH"] = std::string(KORVEL_ONNX_MODEL_DIR) + "/colour_markers_one.onnx";
  Process counter({CounterBin()}, env, dir.path().string());
  // A timeout leaves the optional empty, which is unequal to 1, so a hanging counter fails here as
  // well.
  EXPECT_EQ(counter.Wait(std::chrono::minutes(1)), 1);
  EXPECT_EQ(CountLines(counter.Stderr(),
                       "Failed to init YOLO detector: onnx: the model's output 1x5x102400 holds 1 "
                       "class; the counter needs two (0 chickens, 1 cutting boards)"),
            1)
      << counter.Stderr();
}

// The lines of `counter tune`'s table and its verdict line.
std::vector<std::string> tuningTable(const std::string& output) {
  // A mark column holding "*" or a space, three numbers with two decimals, then six whole numbers.
  // The whole line has to match, so a change in the table's format drops its rows.
  const std::regex row(R"([* ] +\d\.\d\d +\d\.\d\d +\d\.\d\d( +\d+){6})");
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    // rfind with position 0 tests only the start of the line, so it acts as a prefix check.
    if (std::regex_match(line, row) || line.rfind("Best: ", 0) == 0) lines.push_back(line);
  }
  return lines;
}

// `counter tune` replays the verified batches' raw footage with an ONNX
// MODEL_PATH; its table is the one the stand-in's model gives.
TEST(OnnxTuningTest, TuneReplaysWithAnOnnxModelAsWithTheStandIn) {
  namespace fs = std::filesystem;
  TempDir dir;
  const std::string out = dir.File("line");
  fs::create_directories(out);
  const std::string video = dir.File("wander.mp4");
  const nlohmann::json truth = Generate(
      video, {"--size", "640x360", "--chicken-size", "0.15", "--chickens", "4", "--batches", "1",
              "--speed", "6", "--wander", "4", "--lead", "0.5", "--tail", "0.5"});
  ASSERT_EQ(truth["batches"].size(), 1u);
  auto env = BaseEnv(out, video);
  env["RECORD_VIDEO"] = "true";
  env["RECORD_RAW"] = "true";
  env["RECORD_PRESET"] = "ultrafast";
  Process counter({CounterBin()}, env, dir.path().string());
  ASSERT_EQ(counter.Wait(std::chrono::minutes(2)), 0) << counter.Stderr();
  const std::string db = out + "/korvel_counter.db";
  const auto batches = Query(db, "SELECT counting_date, batch_number FROM batches");
  // Guards the batches[0] reads in the statement below.
  ASSERT_EQ(batches.size(), 1u);
  // The verdict marks the batch as verified, with the generator's true count rather than the count
  // the counter stored.
  support::Exec(db,
                "INSERT INTO verdicts (counting_date, batch_number, true_count, verified_at) "
                "VALUES ('" +
                    batches[0][0] + "', " + batches[0][1] + ", " +
                    std::to_string(truth["batches"][0]["crossed"]["rtl"].get<long long>()) +
                    ", '2026-12-20T08:00:00Z');");

  // Both calls read the same recordings and verdict under out, so only the model differs between
  // them. The video source is a placeholder, as the footage comes from the recording made above.
  const auto tune = [&](const std::string& model) {
    auto tuneEnv = BaseEnv(out, "rtsp://127.0.0.1:1/unused");
    tuneEnv["MODEL_PATH"] = model;
    tuneEnv["INFERENCE_THREADS"] = "1";
    tuneEnv["TMPDIR"] = dir.path().string();
    Process run({CounterBin(), "tune", "--match", "0.6,0.7", "-j", "3"}, tuneEnv,
                dir.path().string());
    EXPECT_EQ(run.Wait(std::chrono::minutes(4)), 0) << run.Stdout() << run.Stderr();
    return run.Stdout();
  };
  const std::string withStandIn = tune(ModelPath());
  const std::string withOnnx = tune(std::string(KORVEL_ONNX_MODEL_DIR) + "/colour_markers_v8.onnx");
  const std::vector<std::string> table = tuningTable(withStandIn);
  // Checked before the comparison, since two outputs with no recognised lines would compare equal.
  ASSERT_EQ(table.size(), 4u) << withStandIn;  // three settings and the verdict
  EXPECT_EQ(tuningTable(withOnnx), table) << withOnnx;
}

}  // namespace
}  // namespace e2e
