// Counts that survive a hard kill: whatever the service has announced on
// its console, a restart still has.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "e2e/service.h"

namespace e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using support::TempDir;

// The counter with its standard output on a pipe, read line by line as it
// comes, so that the test can act within microseconds of a line.
class PipedCounter {
 public:
  PipedCounter(const std::map<std::string, std::string>& env, const std::string& workDir) {
    int fds[2];
    if (pipe(fds) != 0) {
      return;
    }
    std::vector<std::string> envStrings;
    std::map<std::string, std::string> full = env;
    for (const char* inherited :
         {"PATH", "LD_LIBRARY_PATH", "ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (const char* v = std::getenv(inherited); v != nullptr && !full.count(inherited)) {
        full[inherited] = v;
      }
    }
    for (const auto& [k, v] : full) envStrings.push_back(k + "=" + v);
    const std::string errPath = workDir + "/stderr.piped.txt";
    const std::string bin = CounterBin();
    pid_ = fork();
    if (pid_ == 0) {
      const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      const int in = open("/dev/null", O_RDONLY);
      dup2(in, 0);
      dup2(fds[1], 1);
      dup2(err, 2);
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> envp;
      for (auto& e : envStrings) envp.push_back(e.data());
      envp.push_back(nullptr);
      char* argv[] = {const_cast<char*>(bin.c_str()), nullptr};
      execve(argv[0], argv, envp.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
  }
  ~PipedCounter() {
    Kill();
    if (out_ >= 0) close(out_);
  }
  PipedCounter(const PipedCounter&) = delete;
  PipedCounter& operator=(const PipedCounter&) = delete;

  // The next whole line without its line end; nullopt at the end of output
  // or after the timeout.
  std::optional<std::string> NextLine(milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      if (const size_t nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        all_ += line + "\n";
        return line;
      }
      const auto left =
          std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  void Kill() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

  const std::string& Output() const { return all_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::string all_;
};

// Cycles of the kill test; KORVEL_KILL_CYCLES sets more for a long measurement.
int killCycles() {
  if (const char* v = std::getenv("KORVEL_KILL_CYCLES"); v != nullptr && std::atoi(v) > 0) {
    return std::atoi(v);
  }
  return 15;
}

// Killed with SIGKILL right after a "Counted ayam" line, again and again:
// every restart resumes a count at least as large as the last one printed,
// and every printed count has its row in the crossing log.
TEST(DurabilityTest, EveryPrintedCountSurvivesSigkill) {
  TempDir dir;
  const std::string video = dir.File("belt.mp4");
  // One long batch without cutting boards: each run counts from the start.
  Generate(video, {"--scenario", "basic", "--size", "320x180", "--batches", "1", "--chickens", "40",
                   "--no-final-board"});
  auto env = BaseEnv(dir.path().string(), video);
  env["EXPORT_CSV"] = "true";
  env["BATCH_TIMEOUT_SECONDS"] = "3600";

  const std::regex counted(R"(Counted ayam \(track (\d+)\) \| batch #(\d+) total: (\d+))");
  const std::regex resumed(R"(Resumed batch #(\d+) from \S+ with count=(\d+))");
  struct Printed {
    long long batch, total;
  };
  std::optional<Printed> lastPrinted;
  std::set<std::pair<std::string, std::string>> printedRows;  // (batch, track)
  int cycles = 0, resumedLower = 0, noResume = 0, printedLines = 0;
  const int wanted = killCycles();
  for (int cycle = 0; cycle < wanted; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    PipedCounter counter(env, dir.path().string());
    // Kill after the first to third count of this run, in turn.
    const int killAfter = 1 + cycle % 3;
    int seen = 0;
    bool sawResume = false;
    while (seen < killAfter) {
      const auto line = counter.NextLine(seconds(60));
      if (!line) break;
      std::smatch m;
      if (std::regex_search(*line, m, counted)) {
        ++seen;
        if (seen == killAfter) counter.Kill();
        ++printedLines;
        printedRows.insert({m[2].str(), m[1].str()});
        lastPrinted = Printed{std::stoll(m[2].str()), std::stoll(m[3].str())};
      } else if (std::regex_search(*line, m, resumed)) {
        sawResume = true;
        if (lastPrinted) {
          EXPECT_EQ(std::stoll(m[1].str()), lastPrinted->batch) << *line;
          if (std::stoll(m[2].str()) < lastPrinted->total) {
            ++resumedLower;
            ADD_FAILURE() << "printed total " << lastPrinted->total << ", resumed: " << *line;
          }
        }
      }
    }
    ASSERT_EQ(seen, killAfter) << counter.Output();
    if (cycle > 0 && !sawResume) {
      ++noResume;
      ADD_FAILURE() << "no batch resumed after a kill:\n" << counter.Output();
    }
    ++cycles;
  }
  // Every printed count has its crossing-log row.
  std::set<std::pair<std::string, std::string>> rows;
  const std::string csv = ReadFile(dir.File("batch_crossings.csv"));
  const std::regex row(R"((\d+),\d+,[^,]+,(\d+))");
  for (std::sregex_iterator it(csv.begin(), csv.end(), row), end; it != end; ++it) {
    rows.insert({(*it)[1].str(), (*it)[2].str()});
  }
  int missingRows = 0;
  for (const auto& printed : printedRows) {
    missingRows += rows.count(printed) == 0;
  }
  EXPECT_EQ(missingRows, 0) << "of " << printedRows.size() << " printed counts";
  std::printf(
      "kill cycles %d, %d \"Counted\" lines: %d restarts resumed lower than printed, "
      "%d without resume, %d of %zu printed (batch, track) without a crossing-log row\n",
      cycles, printedLines, resumedLower, noResume, missingRows, printedRows.size());
}

// A start that fails after the store has resumed a batch (no detector)
// leaves the batch exactly as it was, for the next good start.
TEST(DurabilityTest, FailedStartLeavesTheResumedBatchByteForByte) {
  TempDir dir;
  const std::string video = dir.File("belt.mp4");
  Generate(video,
           {"--scenario", "basic", "--size", "320x180", "--batches", "1", "--no-final-board"});
  std::ofstream(dir.File("not_a_model.rknn")) << "garbage";
  auto env = BaseEnv(dir.path().string(), video);
  const std::string stateFile = dir.File("current_batch.json");
  const std::string db = dir.File("korvel_counter.db");
  {
    PipedCounter first(env, dir.path().string());
    int counted = 0;
    while (counted < 2) {
      const auto line = first.NextLine(seconds(60));
      ASSERT_TRUE(line.has_value()) << first.Output();
      counted += line->find("Counted ayam") != std::string::npos;
    }
    first.Kill();
  }
  const std::string before = ReadFile(stateFile);
  ASSERT_NE(before.find("\"count\": 2"), std::string::npos) << before;
  const auto rowsBefore = Query(db, "SELECT * FROM batches");

  struct Case {
    const char* name;
    std::string modelPath;
  } cases[] = {
      {"model missing", dir.File("missing.rknn")},
      {"model not recognised", dir.File("not_a_model.rknn")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = env;
    e["MODEL_PATH"] = c.modelPath;
    Process failed({CounterBin()}, e, dir.path().string());
    ASSERT_EQ(failed.Wait(seconds(60)), 1);
    EXPECT_NE(failed.Stdout().find("Resumed batch #1 from "), std::string::npos) << failed.Stdout();
    EXPECT_NE(failed.Stderr().find("Failed to init YOLO detector: "), std::string::npos);
    EXPECT_EQ(failed.Stdout().find("discarded"), std::string::npos) << failed.Stdout();
    EXPECT_EQ(failed.Stdout().find("ended"), std::string::npos) << failed.Stdout();
    EXPECT_TRUE(ReadFile(stateFile) == before) << ReadFile(stateFile);
    EXPECT_EQ(Query(db, "SELECT * FROM batches"), rowsBefore);
  }
  // The next good start takes the batch up where it was.
  PipedCounter again(env, dir.path().string());
  std::optional<std::string> line;
  while ((line = again.NextLine(seconds(60))) && line->find("Resumed batch") == std::string::npos) {
  }
  ASSERT_TRUE(line.has_value()) << again.Output();
  EXPECT_TRUE(std::regex_search(*line, std::regex(R"(Resumed batch #1 from \S+ with count=2$)")))
      << *line;
}

}  // namespace
}  // namespace e2e
