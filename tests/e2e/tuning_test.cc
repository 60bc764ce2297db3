// Tuning from the line's own footage, end to end: a wandering scene counted
// at the default TRACK_MATCH_THRESH (which misses chickens) with the raw
// footage recorded beside the annotated view; supervisors' verdicts with
// the true counts; `counter tune` over the raw segments names a setting
// that counts those batches exactly, its table's errors are those of
// separate runs of the counter over the same footage, a batch recorded
// without raw footage is named as not replayable, and nothing of the
// service's own changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/service.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using support::TempDir;

// The counts of the stored batches, by number.
std::vector<long long> batchCounts(const std::string& db) {
  std::vector<long long> counts;
  for (const auto& row :
       Query(db, "SELECT count FROM batches ORDER BY counting_date, batch_number")) {
    counts.push_back(std::stoll(row[0]));
  }
  return counts;
}

// The files under `root` with their sizes, but SQLite's shared-memory
// files, which any reader of the database opens beside it.
std::vector<std::string> listing(const std::string& root) {
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string path = e.path().string();
    if (path.ends_with("-wal") || path.ends_with("-shm")) continue;
    files.push_back(path + " " + std::to_string(e.is_regular_file() ? e.file_size() : 0));
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Runs the counter on `video` at TRACK_MATCH_THRESH=matchThresh (null: the
// default), its outputs in `outputDir`.
void runCounter(const std::string& video, const std::string& outputDir, const char* matchThresh,
                std::map<std::string, std::string> extra = {}) {
  auto env = BaseEnv(outputDir, video);
  if (matchThresh != nullptr) env["TRACK_MATCH_THRESH"] = matchThresh;
  for (const auto& [k, v] : extra) env[k] = v;
  Process counter({CounterBin()}, env, fs::path(outputDir).parent_path().string());
  ASSERT_EQ(counter.Wait(std::chrono::minutes(2)), 0) << counter.Stderr();
}

// Sum of |counted - true| over the batches.
long long totalError(const std::vector<long long>& counted, const std::vector<long long>& truth) {
  long long error = 0;
  for (size_t i = 0; i < truth.size() && i < counted.size(); ++i) {
    error += std::llabs(counted[i] - truth[i]);
  }
  return error;
}

// One row of the tuning table.
struct Row {
  bool inUse = false;
  long long counted = 0, missed = 0, extra = 0, error = 0;
};

std::map<std::string, Row> tableRows(const std::string& output) {
  const std::regex row(R"(([* ]) +(\d\.\d\d) +0\.50 +0\.30 +(\d+) +(\d+) +(\d+) +(\d+) +\d+ +\d+)");
  std::map<std::string, Row> rows;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, row)) {
      rows[m[2]] =
          Row{m[1] == "*", std::stoll(m[3]), std::stoll(m[4]), std::stoll(m[5]), std::stoll(m[6])};
    }
  }
  return rows;
}

TEST(TuningE2ETest, TuneOnTheRawFootageNamesTheSettingThatCountsTheVerifiedBatchesExactly) {
  TempDir dir;
  const std::string out = dir.File("line");
  const std::string db = out + "/korvel_counter.db";
  fs::create_directories(out);

  // Three batches of 6 chickens 96 px wide at 6 px per frame whose boxes
  // wander by +/- 4 px: 0.8 breaks their tracks at the line.
  const std::string video = dir.File("wander.mp4");
  const nlohmann::json truthJSON = Generate(
      video, {"--size", "640x360", "--chicken-size", "0.15", "--chickens", "6", "--batches", "3",
              "--speed", "6", "--wander", "4", "--lead", "0.5", "--tail", "0.5"});
  ASSERT_EQ(truthJSON["batches"].size(), 3u);
  std::vector<long long> truth;
  for (const auto& b : truthJSON["batches"]) truth.push_back(b["crossed"]["rtl"].get<long long>());

  // Step 1: the line counts at the default, recording both views.
  const std::map<std::string, std::string> recording = {
      {"RECORD_VIDEO", "true"}, {"RECORD_RAW", "true"}, {"RECORD_PRESET", "ultrafast"}};
  ASSERT_NO_FATAL_FAILURE(runCounter(video, out, nullptr, recording));
  const std::vector<long long> atTheLine = batchCounts(db);
  ASSERT_EQ(atTheLine.size(), 3u);
  ASSERT_GT(totalError(atTheLine, truth), 0) << "the scene no longer undercounts at 0.8";
  std::vector<std::string> segments;
  for (const auto& e : fs::directory_iterator(out)) {
    if (e.path().extension() == ".mp4") segments.push_back(e.path().filename().string());
  }
  ASSERT_EQ(segments.size(), 1u);
  const std::string rawSegment = out + "/raw/" + segments[0];
  ASSERT_TRUE(fs::is_regular_file(rawSegment)) << "no raw footage beside " << segments[0];

  // A fourth batch recorded without raw footage (annotated view only).
  const std::string plain = dir.File("plain.mp4");
  Generate(plain, {"--size", "640x360", "--chicken-size", "0.15", "--chickens", "2", "--batches",
                   "1", "--lead", "0.5", "--tail", "0.5"});
  ASSERT_NO_FATAL_FAILURE(runCounter(plain, out, nullptr, {{"RECORD_VIDEO", "true"}}));
  const auto batches = Query(db, "SELECT counting_date, batch_number FROM batches ORDER BY id");
  ASSERT_EQ(batches.size(), 4u);

  // Step 2: the supervisors' verdicts, the true counts (an older, wrong one first).
  std::string verdicts;  // the service's database has the table
  for (size_t i = 0; i < batches.size(); ++i) {
    const long long count = i < truth.size() ? truth[i] : 2;
    for (const long long c : {count + 3, count}) {
      verdicts +=
          "INSERT INTO verdicts (counting_date, batch_number, true_count, verified_at) "
          "VALUES ('" +
          batches[i][0] + "', " + batches[i][1] + ", " + std::to_string(c) +
          ", '2026-12-20T08:00:00Z');";
    }
  }
  support::Exec(db, verdicts);

  // Step 3: separate runs of the counter over the same footage at two settings.
  std::map<std::string, std::vector<long long>> separate;
  for (const char* m : {"0.70", "0.80"}) {
    const std::string sepDir = dir.File(std::string("separate_") + m);
    fs::create_directories(sepDir);
    ASSERT_NO_FATAL_FAILURE(runCounter(rawSegment, sepDir, m));
    separate[m] = batchCounts(sepDir + "/korvel_counter.db");
    ASSERT_EQ(separate[m].size(), 3u) << m;
  }

  // Step 4: tuning, with the line's settings (TRACK_MATCH_THRESH in use: 0.80).
  const std::vector<std::string> before = listing(out);
  auto env = BaseEnv(out, "rtsp://127.0.0.1:1/unused");
  env["TMPDIR"] = dir.path().string();
  Process tune({CounterBin(), "tune", "--match", "0.6,0.7", "-j", "3"}, env, dir.path().string());
  ASSERT_EQ(tune.Wait(std::chrono::minutes(2)), 0) << tune.Stdout() << tune.Stderr();
  const std::string output = tune.Stdout();
  SCOPED_TRACE(output);

  const std::map<std::string, Row> rows = tableRows(output);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(rows.at("0.80").inUse);
  EXPECT_FALSE(rows.at("0.70").inUse);
  for (const char* m : {"0.70", "0.80"}) {
    SCOPED_TRACE(m);
    long long counted = 0;
    for (const long long c : separate[m]) counted += c;
    EXPECT_EQ(rows.at(m).counted, counted);
    EXPECT_EQ(rows.at(m).error, totalError(separate[m], truth));
    EXPECT_EQ(rows.at(m).missed + rows.at(m).extra, rows.at(m).error);
  }
  // (The line's own counts came from the camera's frames before encoding,
  // so they may differ a little from any count of the recorded footage.)
  EXPECT_EQ(rows.at("0.70").error, 0);
  const std::regex best(R"(Best: TRACK_MATCH_THRESH=(0\.\d\d) TRACK_HIGH_THRESH=0\.50 CONF=0\.30: )"
                        R"(total error 0 over (\d+) verified chickens \(in use: (\d+)\))");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(output, m, best));
  EXPECT_EQ(rows.at(m[1]).error, 0);
  EXPECT_EQ(std::stoll(m[2]), truth[0] + truth[1] + truth[2]);
  EXPECT_EQ(std::stoll(m[3]), rows.at("0.80").error);
  EXPECT_NE(output.find("Not replayed: " + batches[3][0] + " #4: no raw footage left"),
            std::string::npos);
  EXPECT_EQ(CountLines(output, "Not replayed:"), 1);
  // The progress, one line per replay off a terminal.
  EXPECT_EQ(CountLines(tune.Stderr(), "Replayed "), 9) << tune.Stderr();

  // Nothing of the service's own changed; the replays' folder is gone.
  EXPECT_EQ(listing(out), before);
  EXPECT_EQ(batchCounts(db), (std::vector<long long>{atTheLine[0], atTheLine[1], atTheLine[2], 2}));
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename().string().rfind("korvel-tune-", 0), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace e2e
