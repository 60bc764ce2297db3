// The recorder beside the counting: an encoder that does not exist, and
// retention on a small file system of its own (a tmpfs mounted by the test)
// where the free-space floor deletes the oldest segments, pauses recording
// and resumes it, while the database, the state file and the crossing log
// stay untouched and writable and every batch is stored.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/service.h"

namespace e2e {
namespace {

using std::chrono::seconds;
using support::TempDir;
using Rows = std::vector<std::vector<std::string>>;

constexpr int64_t kMiB = 1024 * 1024;

std::vector<std::string> segmentNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (std::regex_match(name, std::regex(R"(live_\d{8}_\d{6}\.mp4)"))) {
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

void writeFile(const std::string& path, int64_t bytes, char fill) {
  std::ofstream out(path, std::ios::binary);
  const std::string block(64 * 1024, fill);
  for (int64_t written = 0; written < bytes; written += static_cast<int64_t>(block.size())) {
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

void setAge(const std::string& path, std::chrono::hours age) {
  std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - age);
}

bool waitForStderr(Process& p, const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (p.Stderr().find(text) != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

Rows batches(const std::string& db) {
  return Query(db, "SELECT batch_number, count FROM batches ORDER BY batch_number");
}

Rows expectedBatches(const nlohmann::json& truth) {
  Rows rows;
  int number = 1;
  for (const auto& b : truth["batches"]) {
    rows.push_back({std::to_string(number++), std::to_string(b["crossed"]["rtl"].get<int>())});
  }
  return rows;
}

// An encoder name the linked FFmpeg does not have: one clear line, no
// segment, and the run counts exactly as without recording.
TEST(RecordingTest, UnknownEncoderLeavesCountingAlone) {
  TempDir dir;
  const std::string video = dir.File("conveyor.mp4");
  const nlohmann::json truth = Generate(video, {"--scenario", "basic", "--size", "640x360"});
  auto env = BaseEnv(dir.path().string(), video);
  env["RECORD_VIDEO"] = "true";
  env["RECORD_ENCODER"] = "h264_nonexistent";
  env["EXPORT_CSV"] = "true";
  Process counter({CounterBin()}, env, dir.path().string());
  ASSERT_EQ(counter.Wait(seconds(180)), 0) << counter.Stderr();
  EXPECT_EQ(CountLines(counter.Stderr(), "Unknown video encoder RECORD_ENCODER=h264_nonexistent"),
            1)
      << counter.Stderr();
  EXPECT_EQ(CountLines(counter.Stdout(), "Recording segment"), 0);
  EXPECT_TRUE(segmentNames(dir.path().string()).empty());
  EXPECT_EQ(batches(dir.File("korvel_counter.db")), expectedBatches(truth)) << counter.Stdout();
}

// A file system of 24 MiB with a floor of 8 MiB free. Before the start it
// holds four old segments, two files that only look alike and ballast, so
// the floor is missed: the segment past RECORD_KEEP_DAYS goes, then the
// oldest ones until the floor holds. More ballast while the service runs
// leaves nothing to delete: recording pauses; removing it resumes recording
// in a new segment. Counting never notices.
class RetentionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    disk_ = dir_.File("disk");
    std::filesystem::create_directory(disk_);
    if (::mount("tmpfs", disk_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=24m,mode=0755") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << std::strerror(errno);
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) {
      ::umount2(disk_.c_str(), MNT_DETACH);
    }
  }

  TempDir dir_;
  std::string disk_;
  bool mounted_ = false;
};

TEST_F(RetentionTest, FloorDeletesOldestFirstThenPausesAndResumes) {
  const std::string video = dir_.File("conveyor.mp4");
  const nlohmann::json truth =
      Generate(video, {"--scenario", "basic", "--size", "640x360", "--batches", "1"});
  const auto at = [&](const std::string& name) { return disk_ + "/" + name; };

  // Old segments, oldest first by modification time (not by name).
  writeFile(at("live_20200104_000000.mp4"), 1 * kMiB, 'k');  // past RECORD_KEEP_DAYS
  setAge(at("live_20200104_000000.mp4"), std::chrono::hours(24 * 10));
  writeFile(at("live_20200103_000000.mp4"), 3 * kMiB, 'a');
  setAge(at("live_20200103_000000.mp4"), std::chrono::hours(72));
  writeFile(at("live_20200101_000000.mp4"), 3 * kMiB, 'b');
  setAge(at("live_20200101_000000.mp4"), std::chrono::hours(48));
  writeFile(at("live_20200102_000000.mp4"), 3 * kMiB, 'c');
  setAge(at("live_20200102_000000.mp4"), std::chrono::hours(24));
  // Files that are not segments, and the ballast.
  writeFile(at("notes.txt"), 1 * kMiB, 'n');
  writeFile(at("live_backup.mp4"), 1 * kMiB, 'l');
  std::filesystem::create_directory(at("archive"));
  writeFile(at("archive/live_20190101_000000.mp4"), 64 * 1024, 'o');
  writeFile(at("ballast"), 9 * kMiB, 'x');

  const int port = FreePort();
  Process server({"/usr/bin/python3", ServersDir() + "/http_ts_server.py", "--port",
                  std::to_string(port), "--once", "--no-loop", video},
                 {}, dir_.path().string());
  ASSERT_TRUE(server.WaitForStdout("READY", seconds(60))) << server.Stderr();
  auto env = BaseEnv(disk_, "http://127.0.0.1:" + std::to_string(port) + "/live.ts");
  env["LIVE_STREAM_FRAME_PATH"] = dir_.File("live/live_frame.jpg");
  env["WARMUP_FRAMES"] = "0";
  env["MAX_RECONNECT_ATTEMPTS"] = "1";
  // Room to stop the service while it waits to reopen the ended stream, so
  // that the stop closes and stores the batch (giving up would keep it open
  // for the next start).
  env["RECONNECT_DELAY_SEC"] = "10";
  env["RECORD_VIDEO"] = "true";
  env["RECORD_MIN_FREE_MB"] = "8";
  env["RECORD_KEEP_DAYS"] = "5";
  env["EXPORT_CSV"] = "true";
  Process counter({CounterBin()}, env, dir_.path().string());

  // Phase 1: at start the aged segment and then the two oldest go.
  ASSERT_TRUE(counter.WaitForStdout("Recording segment: " + disk_, seconds(60)))
      << counter.Stdout() << counter.Stderr();
  const std::string out = counter.Stdout();
  const size_t aged = out.find("Deleted segment " + at("live_20200104_000000.mp4") +
                               " (older than RECORD_KEEP_DAYS)");
  const size_t oldest = out.find("Deleted segment " + at("live_20200103_000000.mp4") +
                                 " (free space below RECORD_MIN_FREE_MB)");
  const size_t second = out.find("Deleted segment " + at("live_20200101_000000.mp4") +
                                 " (free space below RECORD_MIN_FREE_MB)");
  ASSERT_NE(aged, std::string::npos) << out;
  ASSERT_NE(oldest, std::string::npos) << out;
  ASSERT_NE(second, std::string::npos) << out;
  EXPECT_LT(aged, oldest);
  EXPECT_LT(oldest, second);
  EXPECT_TRUE(std::filesystem::exists(at("live_20200102_000000.mp4"))) << out;

  // Phase 2: no room left even without the last old segment: a pause.
  writeFile(at("ballast2"), 6 * kMiB, 'y');
  ASSERT_TRUE(waitForStderr(counter, "Recording paused: ", seconds(30)))
      << counter.Stdout() << counter.Stderr();
  EXPECT_NE(counter.Stdout().find("Deleted segment " + at("live_20200102_000000.mp4")),
            std::string::npos);
  EXPECT_NE(counter.Stderr().find("below RECORD_MIN_FREE_MB=8, and no older segment left to "
                                  "delete"),
            std::string::npos)
      << counter.Stderr();

  // Phase 3: space comes back: recording resumes in a new segment.
  const int openedBefore = CountLines(counter.Stdout(), "Recording segment: ");
  std::filesystem::remove(at("ballast2"));
  ASSERT_TRUE(counter.WaitForStdout("Recording resumed: ", seconds(30)))
      << counter.Stdout() << counter.Stderr();
  ASSERT_TRUE(counter.WaitForStdout("Stream dropped", seconds(120)))
      << counter.Stdout() << counter.Stderr();
  counter.Signal(SIGTERM);
  ASSERT_EQ(counter.Wait(seconds(60)), 0) << counter.Stderr();
  EXPECT_EQ(CountLines(counter.Stdout(), "Recording resumed: "), 1);
  EXPECT_EQ(CountLines(counter.Stderr(), "Recording paused: "), 1);
  EXPECT_GT(CountLines(counter.Stdout(), "Recording segment: "), openedBefore) << counter.Stdout();

  // Only segments were deleted, and of those only finished ones: what the
  // service recorded this run is there and plays.
  EXPECT_EQ(ReadFile(at("notes.txt")), std::string(1 * kMiB, 'n'));
  EXPECT_EQ(ReadFile(at("live_backup.mp4")), std::string(1 * kMiB, 'l'));
  EXPECT_TRUE(std::filesystem::exists(at("archive/live_20190101_000000.mp4")));
  EXPECT_TRUE(std::filesystem::exists(at("ballast")));
  const std::vector<std::string> left = segmentNames(disk_);
  ASSERT_GE(left.size(), 2u) << counter.Stdout();
  for (const std::string& name : left) {
    EXPECT_FALSE(name.starts_with("live_2020")) << name;
    const std::string probe = Shell(
        "ffprobe -v error -count_frames -select_streams v:0 "
        "-show_entries stream=codec_tag_string,nb_read_frames "
        "-of csv=p=0 '" +
        at(name) + "'");
    EXPECT_TRUE(probe.starts_with("avc1,")) << name << ": " << probe;
  }

  // Counting never stopped: every batch stored, one crossing-log row per
  // counted chicken, the state file gone with the closed batch, and the
  // database still takes writes.
  const std::string db = at("korvel_counter.db");
  EXPECT_EQ(batches(db), expectedBatches(truth)) << counter.Stdout();
  const std::string csv = ReadFile(at("batch_crossings.csv"));
  EXPECT_EQ(static_cast<int>(std::count(csv.begin(), csv.end(), '\n')) - 1,
            truth["batches"][0]["crossed"]["rtl"].get<int>());
  EXPECT_FALSE(std::filesystem::exists(at("current_batch.json")));
  int status = -1;
  Shell("sqlite3 '" + db + "' 'CREATE TABLE probe(x); DROP TABLE probe;'", &status);
  EXPECT_EQ(status, 0);
  std::ofstream(at("current_batch.json.probe")) << "{}";
  EXPECT_EQ(ReadFile(at("current_batch.json.probe")), "{}");
}

}  // namespace
}  // namespace e2e
