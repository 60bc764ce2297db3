// The evidence behind the counts, on the running service with a live HTTP
// stream from a real local server: the camera away at start-up and dropped
// in the middle of a batch shows as outages of the right length, marked on
// the batch; every counted chicken has its crossing row; an outage left open
// by a killed service is closed at the next start.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "e2e/service.h"

namespace e2e {
namespace {

using common::testing::TempDir;
using std::chrono::milliseconds;
using std::chrono::seconds;
using SteadyTime = std::chrono::steady_clock::time_point;

double secondsBetween(SteadyTime from, SteadyTime to) {
  return std::chrono::duration<double>(to - from).count();
}

// Polls until `done` holds (true) or `timeout` passes (false); every 20 ms,
// so that the moment it returns is within that of the event.
bool pollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) {
      return true;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  return done();
}

// The track ids of the "Counted ayam (track N)" lines.
std::set<std::string> countedTracks(const std::string& out) {
  std::set<std::string> ids;
  const std::regex line(R"(Counted ayam \(track (\d+)\))");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator();
       ++it) {
    ids.insert((*it)[1].str());
  }
  return ids;
}

class EvidenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto truth = Generate(dir_.File("conveyor.mp4"),
                                {"--scenario", "basic", "--size", "640x360", "--batches", "1",
                                 "--chickens", "12", "--no-final-board"});
    ASSERT_TRUE(truth.contains("batches"));
  }

  std::unique_ptr<Process> startServer(int port) {
    auto server = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/python3", ServersDir() + "/http_ts_server.py",
                                 "--port", std::to_string(port), dir_.File("conveyor.mp4")},
        std::map<std::string, std::string>{}, dir_.path().string());
    EXPECT_TRUE(server->WaitForStdout("READY", seconds(60))) << server->Stderr();
    return server;
  }

  std::map<std::string, std::string> env(int port) {
    auto e = BaseEnv(dir_.path().string(), "http://127.0.0.1:" + std::to_string(port) + "/live.ts");
    e["WARMUP_FRAMES"] = "0";
    e["FLUSH_EVERY_N_FRAMES"] = "1";  // a console line per frame: the test sees frames return
    return e;
  }

  std::string db() { return dir_.File("korvel_counter.db"); }

  TempDir dir_;
};

TEST_F(EvidenceTest, OutagesAtStartAndInTheMiddleOfABatchAreMarkedOnIt) {
  const int port = FreePort();
  // 1. The camera is not there when the service starts.
  Process counter({CounterBin()}, env(port), dir_.path().string());
  ASSERT_TRUE(counter.WaitForStdout("Cannot open source, retry in 1s...", seconds(30)));
  std::this_thread::sleep_for(seconds(1));
  auto server = startServer(port);
  ASSERT_TRUE(counter.WaitForStdout("Counted ayam", seconds(60))) << counter.Stdout();
  ASSERT_TRUE(pollUntil([&] { return CountLines(counter.Stdout(), "Counted ayam") >= 2; },
                        seconds(30)));

  // 2. The stream drops in the middle of the batch for about 3 s.
  const int framesBefore = CountLines(counter.Stdout(), "] Frame ");
  const SteadyTime dropped = std::chrono::steady_clock::now();
  server->SignalGroup(SIGKILL);
  server->Wait(seconds(5));
  ASSERT_TRUE(counter.WaitForStdout("Stream dropped (attempt 1)", seconds(30)));
  std::this_thread::sleep_for(seconds(2));
  server = startServer(port);
  int framesAtRestart = CountLines(counter.Stdout(), "] Frame ");
  ASSERT_TRUE(pollUntil([&] { return CountLines(counter.Stdout(), "] Frame ") > framesAtRestart; },
                        seconds(30)));
  const SteadyTime back = std::chrono::steady_clock::now();
  const double drop = secondsBetween(dropped, back);
  EXPECT_GT(framesAtRestart, framesBefore);  // frames the reader had before the drop

  // 3. Counting goes on in the same batch; a shutdown stores it.
  const int countedBeforeEnd = CountLines(counter.Stdout(), "Counted ayam");
  ASSERT_TRUE(pollUntil(
      [&] { return CountLines(counter.Stdout(), "Counted ayam") >= countedBeforeEnd + 2; },
      seconds(60)))
      << counter.Stdout();
  counter.Signal(SIGTERM);
  ASSERT_EQ(counter.Wait(seconds(30)), 0) << counter.Stderr();
  const std::string out = counter.Stdout();
  ASSERT_NE(out.find("Batch #1 ended | count="), std::string::npos) << out;

  // The outages: one at start-up (closed by the first frame), the drop.
  const auto outages = Query(db(), "SELECT reason, closed_by, "
                                   "(julianday(end_time) - julianday(start_time)) * 86400 "
                                   "FROM outages ORDER BY id");
  ASSERT_EQ(outages.size(), 2u) << out;
  EXPECT_EQ(outages[0][0], "startup");
  EXPECT_EQ(outages[0][1], "frames");
  EXPECT_GT(std::stod(outages[0][2]), 1.0);
  EXPECT_EQ(outages[1][0], "dropped");
  EXPECT_EQ(outages[1][1], "frames");
  EXPECT_NEAR(std::stod(outages[1][2]), drop, 1.0) << "the test saw " << drop << " s";
  std::printf("drop seen by the test: %.2f s; recorded outage: %s s\n", drop,
              outages[1][2].c_str());

  // The batch knows its outage: the drop, all of it inside the batch.
  const auto batch = Query(db(), "SELECT b.count, o.outage_seconds, o.outages FROM batches b "
                                 "JOIN batch_outages o ON o.batch_id = b.id");
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_NEAR(std::stod(batch[0][1]), drop, 1.0);
  EXPECT_EQ(batch[0][2], "1");

  // Every counted chicken has its row in the batch, with its frame.
  const std::set<std::string> counted = countedTracks(out);
  EXPECT_EQ(std::to_string(counted.size()), batch[0][0]);
  std::set<std::string> rows;
  for (const auto& row : Query(db(), "SELECT c.track_id, c.frame_number FROM crossings c "
                                     "JOIN batches b ON c.counting_date = b.counting_date "
                                     "AND c.batch_number = b.batch_number "
                                     "AND c.batch_start_time = b.start_time")) {
    rows.insert(row[0]);
    EXPECT_NE(row[1], "NULL");
  }
  EXPECT_EQ(rows, counted);
  // The console's batch line is as it always was.
  EXPECT_TRUE(std::regex_search(
      out, std::regex(R"(Batch #1 ended \| count=\d+ \| duration=\d+s \| cps=[0-9.]+ \| )"
                      R"(closed_by=shutdown\n)")))
      << out;
}

TEST_F(EvidenceTest, AnOutageOfAKilledServiceEndsAtItsLastSightingOnTheNextStart) {
  const int port = FreePort();  // nothing listens there
  auto e = env(port);
  {
    Process counter({CounterBin()}, e, dir_.path().string());
    ASSERT_TRUE(counter.WaitForStdout("Cannot open source, retry in 1s...", seconds(30)));
    std::this_thread::sleep_for(milliseconds(3500));
    counter.Signal(SIGKILL);
    counter.Wait(seconds(10));
  }
  const auto open = Query(db(), "SELECT reason, end_time, "
                                "(julianday(last_seen) - julianday(start_time)) * 86400 "
                                "FROM outages");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0][0], "startup");
  EXPECT_EQ(open[0][1], "NULL");
  EXPECT_GT(std::stod(open[0][2]), 1.5);  // seen going on, about once a second

  e["MAX_RECONNECT_ATTEMPTS"] = "1";
  Process next({CounterBin()}, e, dir_.path().string());
  EXPECT_EQ(next.Wait(seconds(30)), 2);
  EXPECT_NE(next.Stdout().find(
                "Closed 1 outage(s) left open by the previous run at their last sighting"),
            std::string::npos)
      << next.Stdout();
  // The killed run's outage ends where it was last seen; the new run's own
  // outage ends when it stops.
  EXPECT_EQ(Query(db(), "SELECT reason, closed_by, end_time = last_seen FROM outages ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"startup", "restart", "1"},
                                                   {"startup", "shutdown", "1"}}));
}

}  // namespace
}  // namespace e2e
