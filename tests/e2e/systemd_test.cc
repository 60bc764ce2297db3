// The counter under systemd's eyes: readiness, watchdog pings that stop
// when the frame loop stops advancing, and exit statuses that make
// Restart=on-failure restart it when it gave up. The notify socket is a
// unix datagram socket of the test's own, as systemd would hand one over.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/service.h"

namespace e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using support::TempDir;
using SteadyClock = std::chrono::steady_clock;

// Collects the messages sent to NOTIFY_SOCKET, each with its arrival time.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  }
  ~NotifySocket() {
    close(fd_);
    unlink(path_.c_str());
  }

  struct Message {
    SteadyClock::time_point at;
    std::string text;
  };

  // Receives for `span` and returns what arrived, in order.
  std::vector<Message> Collect(milliseconds span) {
    std::vector<Message> got;
    const auto deadline = SteadyClock::now() + span;
    for (auto now = SteadyClock::now(); now < deadline; now = SteadyClock::now()) {
      pollfd p{fd_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - now).count();
      if (poll(&p, 1, static_cast<int>(std::max<long long>(left, 1))) <= 0) continue;
      char buffer[512];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) got.push_back({SteadyClock::now(), std::string(buffer, static_cast<size_t>(n))});
    }
    return got;
  }

  // Receives until a message equal to text arrives; false after timeout.
  bool WaitFor(const std::string& text, milliseconds timeout) {
    const auto deadline = SteadyClock::now() + timeout;
    while (SteadyClock::now() < deadline) {
      for (const Message& m : Collect(milliseconds(100))) {
        if (m.text == text) return true;
      }
    }
    return false;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

int countOf(const std::vector<NotifySocket::Message>& messages, const std::string& text) {
  return static_cast<int>(std::count_if(messages.begin(), messages.end(),
                                        [&](const auto& m) { return m.text == text; }));
}

// The longest time between two pings in messages, and from start to the
// first and from the last to end.
milliseconds longestSilence(const std::vector<NotifySocket::Message>& messages,
                            SteadyClock::time_point start, SteadyClock::time_point end) {
  auto previous = start;
  SteadyClock::duration longest{0};
  for (const auto& m : messages) {
    if (m.text != "WATCHDOG=1") continue;
    longest = std::max(longest, m.at - previous);
    previous = m.at;
  }
  longest = std::max(longest, end - previous);
  return std::chrono::duration_cast<milliseconds>(longest);
}

// The watchdog period the tests hand over; the service pings every quarter.
constexpr std::chrono::microseconds kWatchdog{1000000};
constexpr milliseconds kWatchdogMs = std::chrono::duration_cast<milliseconds>(kWatchdog);

class SystemdTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env(const std::string& source) {
    auto e = BaseEnv(dir_.path().string(), source);
    e["NOTIFY_SOCKET"] = notifyPath();
    e["WATCHDOG_USEC"] = std::to_string(kWatchdog.count());
    return e;
  }
  std::string notifyPath() { return dir_.File("notify.sock"); }

  TempDir dir_;
};

TEST_F(SystemdTest, PingsStopWhileTheFrameLoopIsBlockedAndComeBackAfter) {
  Generate(dir_.File("conveyor.mp4"), {"--scenario", "basic", "--size", "320x180"});
  const int port = FreePort();
  Process server({"/usr/bin/python3", ServersDir() + "/http_ts_server.py", "--port",
                  std::to_string(port), dir_.File("conveyor.mp4")},
                 {}, dir_.path().string());
  ASSERT_TRUE(server.WaitForStdout("READY", seconds(60))) << server.Stderr();
  NotifySocket notify(notifyPath());
  auto e = env("http://127.0.0.1:" + std::to_string(port) + "/live.ts");
  e["WARMUP_FRAMES"] = "0";
  e["FLUSH_EVERY_N_FRAMES"] = "10";
  Process counter({CounterBin()}, e, dir_.path().string());
  ASSERT_TRUE(notify.WaitFor("READY=1", seconds(60))) << counter.Stderr();
  // The encoder of the server takes a moment to deliver the first frames.
  ASSERT_TRUE(counter.WaitForStdout("] Frame 10 |", seconds(60))) << counter.Stdout();

  // Frames flow: pings every quarter period, never a whole period without.
  auto start = SteadyClock::now();
  auto running = notify.Collect(milliseconds(2000));
  EXPECT_GE(countOf(running, "WATCHDOG=1"), 5);
  EXPECT_LT(longestSilence(running, start, SteadyClock::now()), kWatchdogMs);

  // The server stalls with the connection open: the frame loop waits in its
  // read, and the pings stop.
  server.SignalGroup(SIGSTOP);
  notify.Collect(milliseconds(1500));  // frames already under way
  const auto blocked = notify.Collect(milliseconds(2500));
  EXPECT_EQ(countOf(blocked, "WATCHDOG=1"), 0);
  EXPECT_EQ(counter.Wait(milliseconds(0)), std::nullopt);

  // Frames again: pings again.
  server.SignalGroup(SIGCONT);
  EXPECT_TRUE(notify.WaitFor("WATCHDOG=1", seconds(30)));
  counter.Signal(SIGTERM);
  EXPECT_TRUE(notify.WaitFor("STOPPING=1", seconds(30)));
  EXPECT_EQ(counter.Wait(seconds(30)), 0);
}

TEST_F(SystemdTest, RetriesOnAnUnreachableSourceKeepPinging) {
  NotifySocket notify(notifyPath());
  auto e = env("rtsp://127.0.0.1:" + std::to_string(FreePort()) + "/cam");
  e["RECONNECT_DELAY_SEC"] = "1";
  e["MAX_RECONNECT_ATTEMPTS"] = "0";
  Process counter({CounterBin()}, e, dir_.path().string());
  // Ready before the source opens: retrying a camera is running, not starting.
  ASSERT_TRUE(notify.WaitFor("READY=1", seconds(60))) << counter.Stderr();
  const auto start = SteadyClock::now();
  const auto retrying = notify.Collect(milliseconds(2500));
  EXPECT_GE(countOf(retrying, "WATCHDOG=1"), 6);
  EXPECT_LT(longestSilence(retrying, start, SteadyClock::now()), kWatchdogMs);
  EXPECT_GE(CountLines(counter.Stdout(), "Cannot open source, retry in 1s..."), 2);
  counter.Signal(SIGTERM);
  EXPECT_EQ(counter.Wait(seconds(10)), 0);
}

TEST_F(SystemdTest, WithoutAWatchdogOnlyReadinessIsSent) {
  Generate(dir_.File("short.mp4"), {"--scenario", "basic", "--size", "320x180", "--batches", "1"});
  NotifySocket notify(notifyPath());
  auto e = env(dir_.File("short.mp4"));
  e.erase("WATCHDOG_USEC");
  Process counter({CounterBin()}, e, dir_.path().string());
  std::vector<NotifySocket::Message> all;
  while (!counter.Wait(milliseconds(0))) {
    const auto got = notify.Collect(milliseconds(200));
    all.insert(all.end(), got.begin(), got.end());
  }
  const auto rest = notify.Collect(milliseconds(100));
  all.insert(all.end(), rest.begin(), rest.end());
  EXPECT_EQ(counter.Wait(seconds(1)), 0);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].text, "READY=1");
  EXPECT_EQ(all[1].text, "STOPPING=1");
}

// Exit statuses as systemd's Restart=on-failure reads them: 0 only when the
// service was asked to stop or its file ended.
TEST_F(SystemdTest, GivingUpOnTheSourceAtStartExitsNonZero) {
  auto e = env("rtsp://127.0.0.1:" + std::to_string(FreePort()) + "/cam");
  e["MAX_RECONNECT_ATTEMPTS"] = "2";
  e["RECONNECT_DELAY_SEC"] = "0";
  Process counter({CounterBin()}, e, dir_.path().string());
  EXPECT_EQ(counter.Wait(seconds(60)), 2);
  EXPECT_NE(counter.Stderr().find("Cannot open source after 2 attempts: "), std::string::npos)
      << counter.Stderr();
  // FFmpeg's own "[tcp @ 0x...] Connection ... failed" lines are not printed.
  EXPECT_EQ(counter.Stderr().find("[tcp @"), std::string::npos) << counter.Stderr();
  EXPECT_EQ(CountLines(counter.Stderr(), ""), 1) << counter.Stderr();
}

// A live stream that ends with a batch open and cannot be reopened: exit
// status 2, and the batch waits in its state file for the restart.
TEST_F(SystemdTest, GivingUpOnALostStreamKeepsTheOpenBatchForTheRestart) {
  Generate(dir_.File("open.mp4"), {"--scenario", "basic", "--size", "320x180", "--batches", "1",
                                   "--chickens", "3", "--no-final-board", "--tail", "1"});
  const int port = FreePort();
  Process server({"/usr/bin/python3", ServersDir() + "/http_ts_server.py", "--port",
                  std::to_string(port), "--once", "--no-loop", dir_.File("open.mp4")},
                 {}, dir_.path().string());
  ASSERT_TRUE(server.WaitForStdout("READY", seconds(60))) << server.Stderr();
  auto e = env("http://127.0.0.1:" + std::to_string(port) + "/live.ts");
  e["WARMUP_FRAMES"] = "0";
  e["MAX_RECONNECT_ATTEMPTS"] = "1";
  Process counter({CounterBin()}, e, dir_.path().string());
  ASSERT_EQ(counter.Wait(seconds(120)), 2) << counter.Stdout();
  const std::string out = counter.Stdout();
  EXPECT_NE(out.find("Stream dropped (attempt 1)"), std::string::npos) << out;
  EXPECT_NE(out.find("] Keeping batch #1 open for the next start\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("closed_by="), std::string::npos) << out;
  EXPECT_EQ(out.find("discarded"), std::string::npos) << out;
  const std::string state = ReadFile(dir_.File("current_batch.json"));
  EXPECT_NE(state.find("\"count\": 3"), std::string::npos) << state;
  EXPECT_EQ(Query(dir_.File("korvel_counter.db"), "SELECT count(*) FROM batches"),
            (std::vector<std::vector<std::string>>{{"0"}}));
}

}  // namespace
}  // namespace e2e
