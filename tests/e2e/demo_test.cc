// The built-in demo (scripts/demo) as a newcomer runs it, on this build's
// binaries: the settings given in the environment win over the demo's and
// every setting the demo makes is printed with its reason; the counter's
// summary is followed by the stored batches and nothing else of the
// counter; one last line says whether the stored batches equal the ground
// truth, and the exit status says the same; SIGINT to the demo's own pid
// ends a kept page.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/service.h"

namespace e2e {
namespace {

using std::chrono::seconds;
using support::TempDir;

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// The demo with --no-build on the binaries of this build, in DEMO_DIR
// dir/demo, with the web page on a free port and `env` on top.
std::unique_ptr<Process> startDemo(const TempDir& dir, std::map<std::string, std::string> env,
                                   const std::vector<std::string>& args) {
  env["DEMO_DIR"] = dir.File("demo");
  env["BUILD_DIR"] = std::filesystem::path(CounterBin()).parent_path().parent_path().string();
  env["HTTP_LISTEN"] = "127.0.0.1:" + std::to_string(FreePort());
  std::vector<std::string> argv = {"/bin/bash", KORVEL_SOURCE_DIR "/scripts/demo", "--no-build"};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<Process>(argv, env, dir.path().string());
}

// The lines after the counter's summary header, up to the verdict.
std::vector<std::string> afterSummary(const std::vector<std::string>& lines) {
  auto at = std::find(lines.begin(), lines.end(), "=== Batch Summary (SQLite) ===");
  return at == lines.end() ? std::vector<std::string>{}
                           : std::vector<std::string>(at + 1, lines.end());
}

// Settings of the environment win (no recording, no crossing log, both
// directions counted); the demo's own are printed with their reasons; the
// page kept up ends on SIGINT to the demo's pid; the summary shows the
// stored batches, and the verdict says they equal the ground truth.
TEST(DemoTest, SettingsOfTheEnvironmentWinAndTheVerdictSaysThatTheBatchesMatch) {
  TempDir dir;
  auto demo = startDemo(dir,
                        {{"RECORD_VIDEO", "false"},
                         {"EXPORT_CSV", "false"},
                         {"CROSS_DIRECTION", "both"},
                         {"TZ", "Asia/Jakarta"}},
                        {"--keep-page"});
  ASSERT_TRUE(demo->WaitForStdout("Source ended; the web page stays up", seconds(240)))
      << demo->Stdout() << demo->Stderr();
  demo->Signal(SIGINT);  // the demo's own pid, not its group
  EXPECT_EQ(demo->Wait(seconds(60)), 0) << demo->Stdout() << demo->Stderr();
  const std::string out = demo->Stdout();
  const std::vector<std::string> lines = linesOf(out);

  // 1. The environment's settings, and the demo's with their reasons.
  for (const char* given : {"RECORD_VIDEO=false", "EXPORT_CSV=false"}) {
    SCOPED_TRACE(given);
    EXPECT_TRUE(std::regex_search(
        out, std::regex("\n   " + std::string(given) + " +\\(given in the environment\\)\n")));
  }
  for (const char* set :
       {"MIN_OBJECT_PER_BATCH=3 +batches of 6: the default 60 would discard",
        "MIN_DURATION_PER_BATCH=0 +batches of seconds: the default 60 s would",
        "IGNORE_BATCH_LABEL_TIMEOUT_SECONDS=0 +no board cooldown \\(default 30 s\\)",
        "HTTP_STAY_AFTER_END=true +--keep-page"}) {
    SCOPED_TRACE(set);
    EXPECT_TRUE(std::regex_search(out, std::regex("\n   " + std::string(set))));
  }
  EXPECT_NE(out.find("| cross=both\n"), std::string::npos);
  EXPECT_EQ(CountLines(out, "chickens cross the line (either way), then a cutting board"), 3);
  EXPECT_EQ(out.find("right to left"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.File("demo/batch_crossings.csv")));
  std::vector<std::string> videos;  // the rendered one, and no recording
  for (const auto& f : std::filesystem::directory_iterator(dir.File("demo"))) {
    if (f.path().extension() == ".mp4") {
      videos.push_back(f.path().filename().string());
    }
  }
  EXPECT_EQ(videos, std::vector<std::string>{"conveyor.mp4"});

  // 2. The summary: the database, then the stored batches; no line of the
  //    counter after it (no cooldown ending after the summary).
  const std::vector<std::string> summary = afterSummary(lines);
  ASSERT_GE(summary.size(), 6u) << out;
  EXPECT_EQ(summary[0].rfind("Database: ", 0), 0u) << summary[0];
  EXPECT_EQ(summary[2], "Stored batches (this run's):");
  EXPECT_EQ(std::count_if(summary.begin(), summary.end(),
                          [](const std::string& l) {
                            return std::regex_match(l, std::regex(R"([123] +\d{4}-.* 6 +.*)"));
                          }),
            3);
  for (const std::string& l : summary) {
    EXPECT_EQ(l.find("] "), std::string::npos) << "a line of the counter after the summary: " << l;
  }
  const auto stored = Query(dir.File("demo/korvel_counter.db"),
                            "SELECT group_concat(count, ',') FROM batches ORDER BY id");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0][0], "6,6,6");

  // 3. One verdict, the last line.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            "Verdict: PASS: the 3 stored batch(es) equal the ground truth (counts 6, 6, 6, "
            "CROSS_DIRECTION=both)");
  EXPECT_EQ(CountLines(out, "Verdict: "), 1);
}

}  // namespace
}  // namespace e2e
