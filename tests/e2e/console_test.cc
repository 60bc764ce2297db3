// What an operator sees of the counter: its console lines, exit codes,
// shutdown on a signal, and resuming after a crash.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "e2e/service.h"

namespace e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using support::TempDir;

// Runs the real counter as a child process on generated videos and judges it from outside:
// standard output and error, exit status, and the files it leaves behind. The suite renders its
// videos once, and each test then starts the counter with its own environment and output folder.
// Normal runs and failed starts are simply waited for; the signal and crash tests first wait for a
// known console line, so that the signal arrives at a known stage. Expected line counts are worked
// out from the frame count that the generator reports.
class ConsoleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Has to come first: video() and longVideo() build their paths from suiteDir_, so calling
    // either before this would dereference null.
    suiteDir_ = new TempDir();
    // Two batches of five chickens, 640x360 at 15 fps.
    truth_ = new nlohmann::json(
        Generate(video(), {"--scenario", "basic", "--size", "640x360", "--tail", "8"}));
    // A long video for signals: 8 batches.
    Generate(longVideo(), {"--scenario", "basic", "--size", "640x360", "--batches", "8"});
  }
  static void TearDownTestSuite() {
    delete truth_;
    delete suiteDir_;
  }
  static std::string video() { return suiteDir_->File("basic.mp4"); }
  static std::string longVideo() { return suiteDir_->File("long.mp4"); }

  // Settings for one run, returned by value, so a test can change its copy without touching
  // another run.
  std::map<std::string, std::string> env(const std::string& source) {
    return BaseEnv(dir_.path().string(), source);
  }

  // GoogleTest builds a new fixture object for each test, so no test finds the database, state
  // file or crossing log of another.
  TempDir dir_;
  // Shared by the whole suite, because rendering the videos again for each test would be slow.
  // Tests must treat the videos and the ground truth as read-only.
  static TempDir* suiteDir_;
  static nlohmann::json* truth_;
};

TempDir* ConsoleTest::suiteDir_ = nullptr;
nlohmann::json* ConsoleTest::truth_ = nullptr;

TEST_F(ConsoleTest, FileRunPrintsStartupProgressAndSummary) {
  auto e = env(video());
  e["CAMERA_NAME"] = "LINE2";
  Process counter({CounterBin()}, e, dir_.path().string());
  ASSERT_EQ(counter.Wait(seconds(120)), 0) << counter.Stderr();
  const std::string out = counter.Stdout();
  const std::string dir = dir_.path().string();
  const std::string startup =
      "RKNN+Korvel counter | 640x360 @ 15.0fps | line x=320 | cross=rtl\n"
      "Model: " +
      ModelPath() +
      " | imgsz=320 | core_mask=1\n"
      "ByteTrack: high=0.50 low=0.10 match=0.80 buffer=30\n"
      "DB: " +
      dir +
      "/korvel_counter.db\n"
      "State: " +
      dir + "/current_batch.json\n";
  // Position 0, not merely found: nothing may be printed ahead of the startup block, and its lines
  // must follow each other without a gap.
  EXPECT_EQ(out.find(startup), 0u) << out;
  // A progress line after every 100th frame, showing the frame count.
  const int frames = (*truth_)["frames"].get<int>();
  // Integer division drops the unfinished hundred: 470 frames would give 4 progress lines.
  EXPECT_EQ(CountLines(out, "] Frame "), frames / 100);
  EXPECT_TRUE(std::regex_search(
      out, std::regex(R"(\n\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] Frame 100 \| Batch \d+: \d+ \| )"
                      R"(Total: \d+ \| Uptime 0\.00h\n)")))
      << out;
  // A file that ends: no message about the end, then the summary, then the store closing.
  const std::string summary =
      "\n=== Batch Summary (SQLite) ===\nDatabase: " + dir + "/korvel_counter.db\n";
  const size_t summaryAt = out.find(summary);
  ASSERT_NE(summaryAt, std::string::npos) << out;
  EXPECT_EQ(out.find("Shutdown requested"), std::string::npos);
  // Both batches closed by their boards; the store's lines carry a timestamp.
  EXPECT_EQ(CountLines(out, "closed_by=talenan"), 2) << out;
  // The 19 characters are a date, a space and a time, as in "2024-03-10 14:05:31".
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\[[-0-9: ]{19}\] Started batch #1 for )")));
  EXPECT_EQ(counter.Stderr(), "");
}

TEST_F(ConsoleTest, StartupFailuresAndTheirExitCodes) {
  std::ofstream(dir_.File("not_a_model.rknn")) << "garbage";
  // A plain file, used below as if it were a folder, so the crossing log's path under it cannot be
  // opened.
  std::ofstream(dir_.File("a_file")) << "x";
  struct Case {
    const char* name;
    std::map<std::string, std::string> overrides;
    int wantStatus;
    const char* wantErr;
  } cases[] = {
      {"database path is a directory",
       {{"DB_PATH", dir_.path().string()}},
       1,
       "Failed to init batch store: open db: "},
      {"model missing",
       {{"MODEL_PATH", dir_.File("missing.rknn")}},
       1,
       "Failed to init YOLO detector: rknn: read model file: "},
      {"model not recognised",
       {{"MODEL_PATH", dir_.File("not_a_model.rknn")}},
       1,
       "Failed to init YOLO detector: rknn_init: error "},
      {"model output of another NUM_CLASSES",
       {{"NUM_CLASSES", "3"}},
       1,
       "Failed to init YOLO detector: yolo: model output of shape 1x6x2100 does not fit "
       "NUM_CLASSES 3: expected N x 7 (candidate-major) or 7 x N (attribute-major), other "
       "dimensions 1\n"},
      {"crossing log cannot be opened",
       {{"EXPORT_CSV", "true"}, {"CROSS_CSV", dir_.File("a_file") + "/log.csv"}},
       0,
       "Failed to init CSV logger: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so one case's overrides do not reach the next. The output folder,
    // however, is the same for all of them.
    auto e = env(video());
    // Assignment through [] replaces a value that BaseEnv already set; insert() would keep the old
    // one.
    for (const auto& [k, v] : c.overrides) e[k] = v;
    Process counter({CounterBin()}, e, dir_.path().string());
    ASSERT_EQ(counter.Wait(seconds(120)), c.wantStatus);
    EXPECT_NE(counter.Stderr().find(c.wantErr), std::string::npos) << counter.Stderr();
    // Status 0 marks the case where the failure costs a feature but not the run. The startup block
    // and the summary must then both appear, and in the fatal cases neither may.
    const bool ran = c.wantStatus == 0;
    EXPECT_EQ(counter.Stdout().find("RKNN+Korvel counter") != std::string::npos, ran);
    EXPECT_EQ(counter.Stdout().find("=== Batch Summary") != std::string::npos, ran);
  }
}

TEST_F(ConsoleTest, DetectionErrorsAreReportedAndTheLoopGoesOn) {
  std::ifstream in(ModelPath());
  nlohmann::json model = nlohmann::json::parse(in);
  // Makes the model fail on a fixed schedule, so the number of errors can be calculated: 470
  // frames would give 9.
  model["fail_every_n_runs"] = 50;
  std::ofstream(dir_.File("flaky.json")) << model.dump();
  auto e = env(video());
  e["MODEL_PATH"] = dir_.File("flaky.json");
  Process counter({CounterBin()}, e, dir_.path().string());
  ASSERT_EQ(counter.Wait(seconds(120)), 0);
  const int frames = (*truth_)["frames"].get<int>();
  EXPECT_EQ(CountLines(counter.Stderr(), "Detection error: rknn_run: error"), frames / 50)
      << counter.Stderr();
  // Every frame was still processed.
  EXPECT_EQ(CountLines(counter.Stdout(), "] Frame "), frames / 100);
}

TEST_F(ConsoleTest, SigtermFinishesTheFrameClosesTheBatchAndExitsZero) {
  auto e = env(longVideo());
  Process counter({CounterBin()}, e, dir_.path().string());
  // Wait until a batch is open, then ask for shutdown twice in a row.
  ASSERT_TRUE(counter.WaitForStdout("Counted ayam", seconds(60))) << counter.Stdout();
  counter.Signal(SIGTERM);
  // The second signal must neither kill the process nor repeat the message; the count of 1 below
  // checks that.
  counter.Signal(SIGTERM);
  ASSERT_EQ(counter.Wait(seconds(30)), 0) << counter.Stderr();
  const std::string out = counter.Stdout();
  const size_t requested = out.find("\nShutdown requested -- finishing current frame...\n");
  const size_t summary = out.find("\n=== Batch Summary (SQLite) ===\n");
  const size_t closed = out.find("closed_by=shutdown");
  ASSERT_NE(requested, std::string::npos) << out;
  ASSERT_NE(summary, std::string::npos);
  ASSERT_NE(closed, std::string::npos) << out;
  EXPECT_LT(requested, summary);
  // The open batch is closed after the summary has been printed, so its closing line comes last of
  // the three.
  EXPECT_LT(summary, closed);
  EXPECT_EQ(CountLines(out, "Shutdown requested"), 1);
  // A batch closed in an orderly way leaves nothing to resume, so its state file must be gone.
  EXPECT_FALSE(std::filesystem::exists(dir_.File("current_batch.json")));
  const auto stored = Query(dir_.File("korvel_counter.db"),
                            "SELECT count(*) FROM batches WHERE end_time IS NOT NULL");
  // At least 1, not exactly 1, since earlier batches may have closed before the signal took
  // effect. count(*) always yields one row, so the indexing holds.
  EXPECT_GE(std::stoi(stored[0][0]), 1);
}

TEST_F(ConsoleTest, SigtermWhileTheSourceIsUnreachableShutsDownPromptly) {
  auto e = env("rtsp://127.0.0.1:" + std::to_string(FreePort()) + "/cam");
  // Far longer than the 5 seconds allowed below, so the test passes only if the signal cuts the
  // retry wait short.
  e["RECONNECT_DELAY_SEC"] = "30";
  Process counter({CounterBin()}, e, dir_.path().string());
  ASSERT_TRUE(counter.WaitForStdout("Cannot open source, retry in 30s...", seconds(30)))
      << counter.Stdout();
  const auto asked = std::chrono::steady_clock::now();
  counter.Signal(SIGTERM);
  ASSERT_EQ(counter.Wait(seconds(10)), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, seconds(5));
  EXPECT_EQ(counter.Stdout().find("RKNN+Korvel counter"), std::string::npos);
}

TEST_F(ConsoleTest, UnreachableSourceGivesUpAfterMaxAttempts) {
  const std::string source = "rtsp://127.0.0.1:" + std::to_string(FreePort()) + "/cam";
  auto e = env(source);
  e["MAX_RECONNECT_ATTEMPTS"] = "2";
  Process counter({CounterBin()}, e, dir_.path().string());
  ASSERT_EQ(counter.Wait(seconds(60)), 2);
  // Two attempts have one wait between them, and the last failure is not followed by another retry
  // line.
  EXPECT_EQ(CountLines(counter.Stdout(), "Cannot open source, retry in 1s..."), 1);
  EXPECT_NE(counter.Stderr().find("Cannot open source after 2 attempts: " + source + "\n"),
            std::string::npos)
      << counter.Stderr();
  EXPECT_EQ(counter.Stdout().find("RKNN+Korvel counter"), std::string::npos);
  EXPECT_EQ(counter.Stdout().find("=== Batch Summary"), std::string::npos);
}

TEST_F(ConsoleTest, KilledWithABatchOpenResumesItAndGoesOnCounting) {
  auto e = env(longVideo());
  e["EXPORT_CSV"] = "true";
  {
    Process first({CounterBin()}, e, dir_.path().string());
    ASSERT_TRUE(first.WaitForStdout("| batch #1 total: 3", seconds(60))) << first.Stdout();
    // The crossing-log row follows the store's console line; kill once it is there.
    const auto deadline = std::chrono::steady_clock::now() + seconds(10);
    // The header also contains a comma, hence the minus 1: three crossings make four matching
    // lines. If the deadline passes first, the loop just ends and the ASSERT_GE below reports the
    // shortfall.
    while (CountLines(ReadFile(dir_.File("batch_crossings.csv")), ",") - 1 < 3 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // SIGKILL cannot be caught, so the process gets no chance to save anything; whatever the
    // second run resumes from was already on disk.
    first.Signal(SIGKILL);
    first.Wait(seconds(10));
  }
  ASSERT_TRUE(std::filesystem::exists(dir_.File("current_batch.json")));
  const int countedBefore = CountLines(ReadFile(dir_.File("batch_crossings.csv")), ",") - 1;
  ASSERT_GE(countedBefore, 3);

  // Same environment and folder as the first run, which is how it finds the state file and the
  // crossing log left there.
  Process second({CounterBin()}, e, dir_.path().string());
  ASSERT_TRUE(second.WaitForStdout("Counted ayam", seconds(60))) << second.Stdout();
  second.Signal(SIGTERM);
  ASSERT_EQ(second.Wait(seconds(30)), 0);
  const std::string out = second.Stdout();
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(Resumed batch #1 from \S+ with count=\d+)")))
      << out;
  // New tracks are numbered above the ids the resumed batch holds, so the
  // first chicken after the restart is counted into batch 1.
  EXPECT_TRUE(
      std::regex_search(out, std::regex(R"(Counted ayam \(track \d+\) \| batch #1 total: )")))
      << out;
  // One header across both runs.
  const std::string csv = ReadFile(dir_.File("batch_crossings.csv"));
  // The second run adds to the existing log and must not write the header again.
  EXPECT_EQ(CountLines(csv, "batch,frame,timestamp,chicken_id"), 1);
}

}  // namespace
}  // namespace e2e
