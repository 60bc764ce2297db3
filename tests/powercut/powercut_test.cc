// Power cuts at every point of a run: the service's file operations are
// recorded (recorder.cc), the disk that a cut after each of them leaves is
// rebuilt under both models (replay.h), and the service is started on each
// distinct disk. Whatever it had announced before the cut must be there:
// every ended batch stored (or still open to be resumed), every count
// resumed or stored, the database whole, the day totals the sums of the
// batches, and no batch stored twice.
//
// KORVEL_POWERCUT_BATCHES and KORVEL_POWERCUT_CHICKENS set a longer scene
// (bench/powercut_bench.sh).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "e2e/service.h"
#include "powercut/replay.h"

namespace powercut {
namespace {

using std::chrono::seconds;
using support::TempDir;

std::string sceneSetting(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && std::atoi(value) > 0 ? value : fallback;
}

// The largest number announced per batch by the lines that match pattern
// (groups: batch, number).
std::map<long long, long long> announced(const std::string& text, const std::regex& pattern) {
  std::map<long long, long long> byBatch;
  for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) {
    const long long batch = std::stoll((*it)[1].str());
    const long long number = std::stoll((*it)[2].str());
    auto [at, fresh] = byBatch.emplace(batch, number);
    if (!fresh && at->second < number) at->second = number;
  }
  return byBatch;
}

const std::regex kEnded(R"(Batch #(\d+) ended \| count=(\d+))");
const std::regex kCounted(R"(Counted ayam \(track \d+\) \| batch #(\d+) total: (\d+))");
const char* const kBatchRows =
    "SELECT batch_number, count, start_time, end_time FROM batches ORDER BY batch_number";
const std::regex kResumed(R"(Resumed batch #(\d+) from \S+ with count=(\d+))");

// The settings of every run: the counting day changes twelve hours from now
// (in the tests' zone, Asia/Jakarta, UTC+7 all year), so that no start after
// a cut closes a batch of an ended day.
std::map<std::string, std::string> runEnv(const std::string& dir, const std::string& source) {
  auto env = e2e::BaseEnv(dir, source);
  const auto hours = std::chrono::duration_cast<std::chrono::hours>(
      std::chrono::system_clock::now().time_since_epoch());
  char cutoff[8];
  std::snprintf(cutoff, sizeof cutoff, "%02d:00", static_cast<int>((hours.count() + 7 + 12) % 24));
  env["DAILY_CUTOFF_TIME"] = cutoff;
  env["EXPORT_CSV"] = "true";
  return env;
}

// What a start on one cut's disk found wrong; empty when nothing.
struct Findings {
  std::vector<std::string> lostBatches, lostCounts, faults;
  bool Clean() const { return lostBatches.empty() && lostCounts.empty() && faults.empty(); }
};

void writeImage(const Image& image, const std::string& dir) {
  for (const auto& [name, content] : image) {
    std::ofstream(dir + "/" + name, std::ios::binary) << content;
  }
}

std::vector<std::string> rowsAsText(const support::Rows& rows) {
  std::vector<std::string> lines;
  for (const auto& row : rows) {
    std::string line;
    for (const auto& value : row) line += value + "|";
    lines.push_back(line);
  }
  return lines;
}

// Starts the service on the disk a cut left (with no camera: it takes up the
// store's books, fails to open the source once and ends) and checks the
// books against what the console had announced before the cut.
Findings startAfterCut(const Cut& cut, const std::vector<std::string>& reference) {
  TempDir dir;
  writeImage(cut.image, dir.path().string());
  auto env = runEnv(dir.path().string(), dir.File("no-camera.mp4"));
  env["MAX_RECONNECT_ATTEMPTS"] = "1";
  e2e::Process counter({e2e::CounterBin()}, env, dir.path().string());
  Findings found;
  if (!counter.Wait(seconds(60))) {
    found.faults.push_back("the start did not end");
    return found;
  }
  const std::string out = counter.Stdout();
  const std::map<long long, long long> resumed = announced(out, kResumed);
  const std::string db = dir.File("korvel_counter.db");
  const auto stored = support::TryQuery(db, "SELECT batch_number, count FROM batches");
  if (!stored) {
    found.faults.push_back("database: " + stored.error().message);
    return found;
  }
  std::map<long long, long long> count;
  for (const auto& row : *stored) count[std::stoll(row[0])] = std::stoll(row[1]);
  const auto kept = [&](long long batch, long long atLeast, bool exact) {
    const auto s = count.find(batch);
    if (s != count.end() && (exact ? s->second == atLeast : s->second >= atLeast)) return true;
    const auto r = resumed.find(batch);
    return r != resumed.end() && r->second >= atLeast;
  };
  for (const auto& [batch, total] : announced(cut.console, kEnded)) {
    if (!kept(batch, total, true)) {
      found.lostBatches.push_back("batch #" + std::to_string(batch) + " (" + std::to_string(total) +
                                  ") ended, but neither stored nor resumed");
    }
  }
  for (const auto& [batch, total] : announced(cut.console, kCounted)) {
    if (!kept(batch, total, false)) {
      found.lostCounts.push_back("batch #" + std::to_string(batch) + " counted " +
                                 std::to_string(total) + ", neither stored nor resumed as many");
    }
  }
  const auto integrity = support::TryQuery(db, "PRAGMA integrity_check");
  if (!integrity || rowsAsText(*integrity) != std::vector<std::string>{"ok|"}) {
    found.faults.push_back("integrity_check is not ok");
  }
  const char* kDayTotals =
      "SELECT counting_date, camera_name, object_label, total_count, total_batches"
      " FROM daily_summaries WHERE total_batches > 0";
  const char* kBatchSums =
      "SELECT counting_date, camera_name, object_label, SUM(count), COUNT(*)"
      " FROM batches GROUP BY counting_date, camera_name, object_label";
  const auto totals = support::TryQuery(db, std::string(kDayTotals) + " EXCEPT " + kBatchSums +
                                                " UNION ALL SELECT * FROM (" + kBatchSums +
                                                " EXCEPT " + kDayTotals + ")");
  if (!totals || !totals->empty()) {
    found.faults.push_back("daily_summaries differ from the sums of the batches");
  }
  // A batch stored twice (under another number, or closed again) is not a
  // row of the uninterrupted run; a chicken stored twice repeats its track id.
  const auto batches = support::TryQuery(db, kBatchRows);
  for (const std::string& row : rowsAsText(batches.value_or(support::Rows{}))) {
    if (std::find(reference.begin(), reference.end(), row) == reference.end()) {
      found.faults.push_back("batch row " + row + " is not one of the uninterrupted run");
    }
  }
  const auto twice = support::TryQuery(db,
                                       "SELECT track_id FROM crossings GROUP BY counting_date,"
                                       " camera_name, track_id HAVING COUNT(*) > 1");
  if (!batches || !twice || !twice->empty()) {
    found.faults.push_back("a crossing stored twice, or the rows unreadable");
  }
  if (!found.Clean()) {
    found.faults.push_back("start after the cut printed:\n" + out + counter.Stderr());
  }
  return found;
}

TEST(PowerCutTest, NothingAnnouncedIsLostAtAnyCutPoint) {
  TempDir work;
  const std::string video = work.File("belt.mp4");
  e2e::Generate(video, {"--scenario", "basic", "--size", "320x180", "--batches",
                        sceneSetting("KORVEL_POWERCUT_BATCHES", "2"), "--chickens",
                        sceneSetting("KORVEL_POWERCUT_CHICKENS", "5")});
  const std::string data = work.File("data");
  std::filesystem::create_directory(data);
  auto env = runEnv(data, video);
  env["LD_PRELOAD"] = KORVEL_POWERCUT_RECORDER;
  env["POWERCUT_DIR"] = data;
  env["POWERCUT_LOG"] = work.File("record.bin");
  {
    e2e::Process counter({e2e::CounterBin()}, env, work.path().string());
    ASSERT_EQ(counter.Wait(seconds(120)), 0) << counter.Stderr();
    ASSERT_GE(e2e::CountLines(counter.Stdout(), "ended |"), 1) << counter.Stdout();
  }
  // The batches as the run without a cut stored them.
  const std::vector<std::string> reference =
      rowsAsText(support::Query(data + "/korvel_counter.db", kBatchRows));
  const auto events = ReadRecord(work.File("record.bin"));
  ASSERT_TRUE(events.has_value());

  for (const Model model : {Model::kStrict, Model::kJournaled}) {
    SCOPED_TRACE(ModelName(model));
    const std::vector<Cut> cuts = DistinctCuts(*events, model);
    int lostBatch = 0, lostCount = 0, faulty = 0;
    for (const Cut& cut : cuts) {
      const Findings found = startAfterCut(cut, reference);
      lostBatch += !found.lostBatches.empty();
      lostCount += !found.lostCounts.empty();
      faulty += !found.Clean();
      if (!found.Clean()) {
        std::string report = "cut after event " + std::to_string(cut.after) + " of " +
                             std::to_string(events->size()) + ":";
        for (const auto* list : {&found.lostBatches, &found.lostCounts, &found.faults}) {
          for (const std::string& line : *list) report += "\n  " + line;
        }
        ADD_FAILURE() << report;
      }
    }
    std::printf(
        "power cut, %s model: %zu events, %zu distinct cut states, %d lost an ended batch, "
        "%d lost an announced count, %d with any fault\n",
        ModelName(model), events->size(), cuts.size(), lostBatch, lostCount, faulty);
  }
}

}  // namespace
}  // namespace powercut
