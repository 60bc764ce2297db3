// More of a board's ordinary faults against the real service on a looping
// live stream: a card whose writes fail with EIO (a preload library,
// fault_shim.cc), standard output into a pipe whose reader went away, and a
// board that boots at 1970 with the state file and database of 2027 until
// the clock is set (libfaketime, the monotonic clock left real). Each case
// checks that every announced count is stored or resumed, no duration is
// negative and the database is whole. They wait for console lines and rows,
// never on wall time alone.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "e2e/service.h"
#include "support/http_client.h"

namespace e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using support::TempDir;

constexpr const char* kFaketimeLib = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
// Generous: a loaded 2-core machine.
constexpr seconds kDeadline{240};
constexpr const char* kFaultShim = KORVEL_FAULT_SHIM;  // fault_shim.cc, built beside the tests

bool waitLong(const std::function<bool()>& done) {
  return PollUntil(done, kDeadline, milliseconds(100));
}

int64_t number(const std::string& db, const std::string& sql) {
  const auto rows = TryQuery(db, sql);
  return rows && !rows->empty() && !(*rows)[0].empty() ? std::stoll((*rows)[0][0]) : -1;
}

class BoardFaultsTest : public ::testing::Test {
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

  // The database and state file in out/data, the live frame outside out.
  std::map<std::string, std::string> env(const std::string& out) {
    auto e = BaseEnv(out, "http://127.0.0.1:" + std::to_string(port_) + "/live.ts");
    e["WARMUP_FRAMES"] = "0";
    e["DB_PATH"] = out + "/data/korvel_counter.db";
    e["STATE_FILE"] = out + "/data/current_batch.json";
    e["LIVE_STREAM_FRAME_PATH"] = out + "-live/live_frame.jpg";
    return e;
  }

  // Once the service has stopped: announced = stored + resumed (the
  // resumed being the state file's count), a crossing row per announced
  // count but those whose insert failed (each said on the console), no
  // negative duration, a whole database.
  static void checkBooks(const std::string& out, int64_t announced, const std::string& console) {
    const std::string db = out + "/data/korvel_counter.db";
    const std::string state = out + "/data/current_batch.json";
    int64_t resumed = 0;
    if (std::filesystem::exists(state)) {
      const auto s = nlohmann::json::parse(ReadFile(state), nullptr, false);
      resumed = s.is_object() ? s.value("count", int64_t{0}) : -1;
    }
    EXPECT_GT(announced, 0) << console;
    EXPECT_EQ(number(db, "SELECT COALESCE(SUM(count), 0) FROM batches") + resumed, announced)
        << console;
    EXPECT_EQ(number(db, "SELECT COUNT(*) FROM crossings"),
              announced - CountLines(console, "Failed to record crossing: "));
    EXPECT_EQ(number(db,
                     "SELECT COUNT(*) FROM batches WHERE julianday(end_time) < "
                     "julianday(start_time)"),
              0);
    EXPECT_EQ(console.find("duration=-"), std::string::npos) << console;
    EXPECT_EQ(console.find("discarded"), std::string::npos) << console;
    EXPECT_EQ(Query(db, "PRAGMA integrity_check")[0][0], "ok");
  }

  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Process> server_;
};

// The card answers EIO to every write of the database and the state file
// while the service counts: counts are announced only once they are on the
// device, a batch closed meanwhile waits in memory, and both are stored
// when the writes work again.
TEST_F(BoardFaultsTest, WritesFailingWithEIOLoseNoCount) {
  const std::string out = dir_.File("eio");
  const std::string toggle = dir_.File("eio.on");
  std::filesystem::create_directories(out + "/data");
  auto e = env(out);
  e["LD_PRELOAD"] = kFaultShim;
  e["KORVEL_FAIL_WRITES_DIR"] = out + "/data";
  e["KORVEL_FAIL_WRITES_SWITCH"] = toggle;
  Process counter({CounterBin()}, e, out);
  const auto counted = [&] { return CountLines(counter.Stdout(), "Counted ayam"); };
  ASSERT_TRUE(waitLong([&] { return counted() >= 2; })) << counter.Stdout() << counter.Stderr();

  std::ofstream(toggle) << "on\n";
  ASSERT_TRUE(waitLong([&] {
    return counter.Stdout().find("Failed to save state: ") != std::string::npos &&
           counter.Stdout().find("Failed to persist batch: ") != std::string::npos;
  })) << counter.Stdout();
  EXPECT_NE(counter.Stdout().find("Input/output error"), std::string::npos) << counter.Stdout();
  const int whileFailing = counted();

  std::filesystem::remove(toggle);
  ASSERT_TRUE(waitLong([&] {
    return counter.Stdout().find("Held counts are on the device again") != std::string::npos;
  })) << counter.Stdout();
  ASSERT_TRUE(waitLong([&] { return counted() >= whileFailing + 2; })) << counter.Stdout();
  counter.Signal(SIGTERM);
  ASSERT_EQ(counter.Wait(seconds(60)), 0) << counter.Stderr();
  const std::string console = counter.Stdout();
  // Said once for the state file, however many counts it held.
  EXPECT_EQ(
      CountLines(console, "Failed to save state: write " + out + "/data/current_batch.json.tmp"), 1)
      << console;
  EXPECT_FALSE(std::filesystem::exists(out + "/data/current_batch.json"));
  checkBooks(out, counted(), console);
}

// Standard output goes into a pipe whose reader (`head`) has gone, and no
// web page runs: every later console write fails with EPIPE, and the
// service counts and stores on until it is stopped, then exits 0. Its
// announcements cannot be read, so the counted chickens are its crossing
// rows (each written before its announcement).
TEST_F(BoardFaultsTest, StdoutIntoAClosedPipeNeverEndsTheService) {
  const std::string out = dir_.File("pipe");
  std::filesystem::create_directories(out);
  const std::string pidFile = out + "/counter.pid";
  const std::string rcFile = out + "/counter.rc";
  Process shell({"/bin/sh", "-c",
                 "( \"$0\" & echo $! > '" + pidFile + "'; wait $!; echo $? > '" + rcFile +
                     "' ) | head -n 2 > /dev/null",
                 CounterBin()},
                env(out), out);
  const std::string db = out + "/data/korvel_counter.db";
  ASSERT_TRUE(waitLong([&] {
    return number(db, "SELECT COUNT(*) FROM batches") >= 1 &&
           number(db, "SELECT COUNT(*) FROM crossings") >=
               number(db, "SELECT COALESCE(SUM(count), 0) FROM batches") + 1;
  })) << shell.Stderr();
  ASSERT_TRUE(std::filesystem::exists(pidFile));
  EXPECT_FALSE(std::filesystem::exists(rcFile)) << "the service ended: " << ReadFile(rcFile);
  const pid_t pid = static_cast<pid_t>(std::stol(ReadFile(pidFile)));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(shell.Wait(seconds(60)).has_value());
  ASSERT_TRUE(std::filesystem::exists(rcFile)) << shell.Stderr();
  EXPECT_EQ(ReadFile(rcFile), "0\n") << shell.Stderr();
  EXPECT_FALSE(std::filesystem::exists(out + "/data/current_batch.json"));
  checkBooks(out, number(db, "SELECT COUNT(*) FROM crossings"), shell.Stderr());
}

// A board that boots at 1970 with the state file and database that it
// wrote before a power cut (today, 2027 on this machine): the file is kept, the service waits for
// the clock (the health says so) and counts on; once NTP sets the clock every batch is stored on
// the right counting day, none under 1970.
TEST_F(BoardFaultsTest, BootAt1970KeepsTheStateUntilTheClockIsSet) {
  if (!std::filesystem::exists(kFaketimeLib)) {
    GTEST_SKIP() << "libfaketime is not installed (scripts/setup installs faketime)";
  }
  const std::string out = dir_.File("boot");
  std::filesystem::create_directories(out);
  const std::string state = out + "/data/current_batch.json";
  // The run of 2027, killed with a batch open.
  Process first({CounterBin()}, env(out), out);
  ASSERT_TRUE(waitLong([&] {
    const std::string console = first.Stdout();
    const size_t last = console.rfind("\n", console.size() >= 2 ? console.size() - 2 : 0);
    const std::string lastLine = console.substr(last == std::string::npos ? 0 : last + 1);
    return std::filesystem::exists(state) && lastLine.find("Counted ayam") != std::string::npos;
  })) << first.Stdout()
      << first.Stderr();
  first.Signal(SIGKILL);
  first.Wait(seconds(30));
  ASSERT_TRUE(std::filesystem::exists(state)) << first.Stdout();
  const int announcedFirst = CountLines(first.Stdout(), "Counted ayam");
  const std::string fileBefore = ReadFile(state);

  // The same board after a power cut, at 1970, its kernel not synchronised.
  const std::string offsetFile = out + "/faketime.rc";
  const int64_t sinceEpoch =
      std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::ofstream(offsetFile) << "-" << (sinceEpoch - 3600) << "\n";  // 1970-01-01 01:00 UTC
  auto e = env(out);
  e["LD_PRELOAD"] = std::string(kFaketimeLib) + ":" + kFaultShim;
  e["FAKETIME_TIMESTAMP_FILE"] = offsetFile;
  e["FAKETIME_NO_CACHE"] = "1";
  e["DONT_FAKE_MONOTONIC"] = "1";
  e["KORVEL_KERNEL_UNSYNCED"] = "1";
  const int webPort = FreePort();
  e["HTTP_LISTEN"] = "127.0.0.1:" + std::to_string(webPort);
  Process second({CounterBin()}, e, out);
  const auto counted = [&] { return CountLines(second.Stdout(), "Counted ayam"); };
  ASSERT_TRUE(second.WaitForStdout("Waiting for the clock: 1970-01-01", kDeadline))
      << second.Stdout() << second.Stderr();
  ASSERT_TRUE(second.WaitForStdout("Resumed batch #", kDeadline)) << second.Stdout();
  EXPECT_EQ(second.Stdout().find("Moved the state file aside"), std::string::npos);
  ASSERT_TRUE(waitLong([&] { return counted() >= 2; })) << second.Stdout();
  const auto health = [&] {
    return support::Fetch(webPort, support::HttpRequest{"GET", "/healthz", "", ""}, seconds(10))
        .body;
  };
  EXPECT_NE(health().find("waiting for the clock"), std::string::npos) << health();
  EXPECT_EQ(number(out + "/data/korvel_counter.db",
                   "SELECT COUNT(*) FROM batches WHERE counting_date < '2000'"),
            0);

  // NTP sets the clock.
  std::ofstream(offsetFile) << "+0\n";
  ASSERT_TRUE(second.WaitForStdout("Wall clock set: 20", kDeadline)) << second.Stdout();
  const int atSet = counted();
  ASSERT_TRUE(waitLong([&] { return counted() >= atSet + 2; })) << second.Stdout();
  EXPECT_EQ(health().find("waiting for the clock"), std::string::npos) << health();
  second.Signal(SIGTERM);
  ASSERT_EQ(second.Wait(seconds(60)), 0) << second.Stderr();
  const std::string console = second.Stdout();
  EXPECT_FALSE(fileBefore.empty());
  checkBooks(out, announcedFirst + counted(), first.Stdout() + console);
  // Every batch on the counting day of its start (cutoff 20:00), none under 1970.
  for (const auto& row : Query(out + "/data/korvel_counter.db",
                               "SELECT counting_date, start_time, times_estimated FROM batches")) {
    EXPECT_GT(row[0], "2000") << row[1];
    EXPECT_EQ(row[2], "0") << row[1];
    const std::string startDay = row[1].substr(0, 10);
    if (row[1].substr(11, 2) < "20") {
      EXPECT_EQ(row[0], startDay) << row[1];
    } else {
      EXPECT_GT(row[0], startDay) << row[1];
    }
  }
}

}  // namespace
}  // namespace e2e
