// A board's ordinary faults against the real service on a looping live
// stream: a wall clock that steps (libfaketime, the monotonic clock left
// real), a second instance on the same database, the stop signals. Each case
// checks that what the console announced is stored, on the right counting
// day, with no negative duration, no segment name used twice, and a whole
// database.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/service.h"

namespace e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using support::TempDir;

constexpr const char* kFaketimeLib = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

class FaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const nlohmann::json truth =
        Generate(dir_.File("conveyor.mp4"),
                 {"--scenario", "basic", "--size", "640x360", "--batches", "1", "--chickens", "4"});
    ASSERT_TRUE(truth.contains("batches"));
    port_ = FreePort();
    server_ = StartHttpStream(dir_.File("conveyor.mp4"), port_, dir_.path().string());
    ASSERT_NE(server_, nullptr);
  }

  std::map<std::string, std::string> env(const std::string& out) {
    auto e = BaseEnv(out, "http://127.0.0.1:" + std::to_string(port_) + "/live.ts");
    e["WARMUP_FRAMES"] = "0";
    e["RECORD_VIDEO"] = "true";
    e["VIDEO_SEGMENT_SEC"] = "2";
    return e;
  }

  // What every case asserts once the service has stopped: each announced
  // count stored (nothing resumed: the stop stored the open batch), every
  // batch on the counting day of its start, no negative duration, no
  // segment name twice, and a whole database.
  void checkBooks(const std::string& out, const std::string& console) {
    const std::string db = out + "/korvel_counter.db";
    const int announced = CountLines(console, "Counted ayam");
    EXPECT_GT(announced, 0) << console;
    EXPECT_EQ(Query(db, "SELECT COALESCE(SUM(count), 0) FROM batches")[0][0],
              std::to_string(announced))
        << console;
    EXPECT_EQ(Query(db, "SELECT COUNT(*) FROM crossings")[0][0], std::to_string(announced));
    EXPECT_EQ(console.find("duration=-"), std::string::npos) << console;
    EXPECT_EQ(console.find("discarded"), std::string::npos) << console;
    EXPECT_FALSE(std::filesystem::exists(out + "/current_batch.json"));
    // The counting day of each batch is that of its start (cutoff 20:00).
    for (const auto& row : Query(db, "SELECT counting_date, start_time FROM batches")) {
      const bool afterCutoff = row[1].substr(11, 2) >= "20";
      const std::string startDay = row[1].substr(0, 10);
      if (!afterCutoff) {
        EXPECT_EQ(row[0], startDay) << row[1];
      } else {
        EXPECT_GT(row[0], startDay) << row[1];
      }
    }
    const auto names = Query(db, "SELECT file_name FROM segments");
    std::set<std::string> distinct;
    for (const auto& row : names) {
      EXPECT_TRUE(distinct.insert(row[0]).second) << "segment name twice: " << row[0];
    }
    EXPECT_EQ(Query(db, "PRAGMA integrity_check")[0][0], "ok");
  }

  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Process> server_;
};

// The wall clock steps while a batch is open; the monotonic clock runs on.
TEST_F(FaultsTest, ClockStepsLoseNoCount) {
  struct Case {
    const char* name;
    const char* before;  // faketime offsets, as libfaketime reads them
    const char* after;
    const char* stepLine;
  } cases[] = {
      {"steps back 10 min", "+0", "-600", "Wall clock stepped by -600s"},
      {"steps back 45 s with 2 s segments", "+0", "-45", "Wall clock stepped by -45s"},
      {"steps forward 1 h", "+0", "+3600", "Wall clock stepped by +3600s"},
  };
  if (!std::filesystem::exists(kFaketimeLib)) {
    GTEST_SKIP() << "libfaketime is not installed (scripts/setup installs faketime)";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir_.File(c.name);
    std::filesystem::create_directories(out);
    const std::string offsetFile = out + "/faketime.rc";
    std::ofstream(offsetFile) << c.before << "\n";
    auto e = env(out);
    e["LD_PRELOAD"] = kFaketimeLib;
    e["FAKETIME_TIMESTAMP_FILE"] = offsetFile;
    e["FAKETIME_NO_CACHE"] = "1";
    e["DONT_FAKE_MONOTONIC"] = "1";
    Process counter({CounterBin()}, e, out);
    ASSERT_TRUE(
        PollUntil([&] { return CountLines(counter.Stdout(), "Counted ayam") >= 2; }, seconds(180)))
        << counter.Stdout() << counter.Stderr();
    std::ofstream(offsetFile) << c.after << "\n";
    const int before = CountLines(counter.Stdout(), "Counted ayam");
    ASSERT_TRUE(PollUntil(
        [&] { return CountLines(counter.Stdout(), "Counted ayam") >= before + 2; }, seconds(180)))
        << counter.Stdout();
    counter.Signal(SIGTERM);
    ASSERT_EQ(counter.Wait(seconds(30)), 0) << counter.Stderr();
    const std::string console = counter.Stdout();
    EXPECT_NE(console.find(c.stepLine), std::string::npos) << console;
    checkBooks(out, console);
  }
}

// A second counter on the same database and state file stops at start with
// one line naming the first one's pid, touching nothing; the first counts on.
TEST_F(FaultsTest, SecondInstanceStopsNamingTheHolder) {
  const std::string out = dir_.File("line");
  std::filesystem::create_directories(out);
  Process first({CounterBin()}, env(out), out);
  ASSERT_TRUE(
      PollUntil([&] { return CountLines(first.Stdout(), "Counted ayam") >= 1; }, seconds(180)))
      << first.Stdout() << first.Stderr();
  const std::string secondDir = dir_.File("second");
  std::filesystem::create_directories(secondDir);
  Process second({CounterBin()}, env(out), secondDir);
  EXPECT_EQ(second.Wait(seconds(30)), 1);
  EXPECT_EQ(second.Stderr(), "Failed to init batch store: another counter (pid " +
                                 std::to_string(first.Pid()) + ") is running on " + out +
                                 "/korvel_counter.db\n");
  EXPECT_EQ(second.Stdout(), "");
  const int before = CountLines(first.Stdout(), "Counted ayam");
  ASSERT_TRUE(
      PollUntil([&] { return CountLines(first.Stdout(), "Counted ayam") > before; }, seconds(180)));
  first.Signal(SIGTERM);
  ASSERT_EQ(first.Wait(seconds(30)), 0) << first.Stderr();
  checkBooks(out, first.Stdout());
}

// SIGHUP and SIGTERM both stop the service in order: the open batch is
// stored ("shutdown") and the exit status is 0.
TEST_F(FaultsTest, HangUpStopsInOrderLikeTerminate) {
  for (const int sig : {SIGHUP, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    const std::string out = dir_.File(std::string("signal-") + std::to_string(sig));
    std::filesystem::create_directories(out);
    Process counter({CounterBin()}, env(out), out);
    ASSERT_TRUE(
        PollUntil([&] { return CountLines(counter.Stdout(), "Counted ayam") >= 1; }, seconds(180)))
        << counter.Stdout() << counter.Stderr();
    counter.Signal(sig);
    ASSERT_EQ(counter.Wait(seconds(30)), 0) << counter.Stderr();
    EXPECT_NE(counter.Stdout().find("closed_by=shutdown"), std::string::npos) << counter.Stdout();
    checkBooks(out, counter.Stdout());
  }
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// A small tmpfs of its own, unmounted at the end; empty path when this
// machine does not let the test mount one.
class ScratchDisk {
 public:
  ScratchDisk(const std::string& at, const char* size) {
    std::filesystem::create_directories(at);
    int status = 0;
    Shell("mount -t tmpfs -o size=" + std::string(size) + " tmpfs '" + at + "' 2>&1", &status);
    if (status == 0) {
      path_ = at;
    }
  }
  ~ScratchDisk() {
    if (!path_.empty()) {
      Shell("umount -l '" + path_ + "' 2>&1");
    }
  }
  const std::string& path() const { return path_; }
  void remountReadOnly() { Shell("mount -o remount,ro '" + path_ + "' 2>&1"); }

 private:
  std::string path_;
};

// The disk fails under a running service: counts are announced only once
// they are on the device, nothing is lost, and what waited is stored when
// the disk is back.
TEST_F(FaultsTest, FullDiskAndRemovedFolderLoseNoCount) {
  struct Case {
    const char* name;
    bool fill;  // else the state folder is removed
    const char* faultLine;
    const char* backLine;
  } cases[] = {
      {"disk full", true, "Failed to save state: ", "Held counts are on the device again"},
      {"state folder removed", false, "", "Made the state folder of "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDisk disk(dir_.File(std::string("disk-") + c.name), "8m");
    if (disk.path().empty()) {
      GTEST_SKIP() << "this machine does not let the test mount a tmpfs";
    }
    const std::string out = disk.path();
    auto e = env(out);
    e["RECORD_VIDEO"] = "false";
    e["STATE_FILE"] = out + "/state/current_batch.json";
    e["LIVE_STREAM_FRAME_PATH"] = dir_.File(std::string("live-") + c.name + "/live.jpg");
    Process counter({CounterBin()}, e, dir_.path().string());
    ASSERT_TRUE(
        PollUntil([&] { return CountLines(counter.Stdout(), "Counted ayam") >= 2; }, seconds(180)))
        << counter.Stdout() << counter.Stderr();
    if (c.fill) {
      Shell("dd if=/dev/zero of='" + out + "/filler' bs=64k 2>/dev/null");
      ASSERT_TRUE(PollUntil([&] { return counter.Stdout().find(c.faultLine) != std::string::npos; },
                            seconds(180)))
          << counter.Stdout();
      const int held = CountLines(counter.Stdout(), "Counted ayam");
      std::this_thread::sleep_for(seconds(4));
      EXPECT_EQ(CountLines(counter.Stdout(), "Counted ayam"), held) << "announced while full";
      std::filesystem::remove(out + "/filler");
    } else {
      std::filesystem::remove_all(out + "/state");
    }
    ASSERT_TRUE(PollUntil([&] { return counter.Stdout().find(c.backLine) != std::string::npos; },
                          seconds(180)))
        << counter.Stdout();
    const int before = CountLines(counter.Stdout(), "Counted ayam");
    ASSERT_TRUE(PollUntil(
        [&] { return CountLines(counter.Stdout(), "Counted ayam") >= before + 2; }, seconds(180)))
        << counter.Stdout() << counter.Stderr();
    counter.Signal(SIGTERM);
    ASSERT_EQ(counter.Wait(seconds(30)), 0) << counter.Stderr();
    const std::string console = counter.Stdout();
    EXPECT_LE(CountLines(console, "Failed to save state"), 2) << console;  // said once per fault
    const std::string db = out + "/korvel_counter.db";
    const int announced = CountLines(console, "Counted ayam");
    EXPECT_EQ(Query(db, "SELECT COALESCE(SUM(count), 0) FROM batches")[0][0],
              std::to_string(announced))
        << console;
    EXPECT_EQ(console.find("duration=-"), std::string::npos);
    EXPECT_EQ(Query(db, "PRAGMA integrity_check")[0][0], "ok");
  }
}

// A read-only database folder at start is a setting to mend: one line, exit 1.
TEST_F(FaultsTest, ReadOnlyDatabaseFolderIsRefusedAtStart) {
  ScratchDisk disk(dir_.File("ro"), "1m");
  if (disk.path().empty()) {
    GTEST_SKIP() << "this machine does not let the test mount a tmpfs";
  }
  disk.remountReadOnly();
  auto e = env(dir_.File("out"));
  e["DB_PATH"] = disk.path() + "/korvel_counter.db";
  Process counter({CounterBin()}, e, dir_.path().string());
  EXPECT_EQ(counter.Wait(seconds(30)), 1);
  EXPECT_EQ(counter.Stderr(), "Failed to init batch store: database folder " + disk.path() +
                                  " is read-only: Read-only file system\n");
  EXPECT_EQ(counter.Stdout(), "");
}

}  // namespace
}  // namespace e2e
