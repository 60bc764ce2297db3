// Both binaries answer --help and --version and start nothing: the counter
// would fail on its missing model (exit status 1) and korvel-plant would
// wait for its broker, were either started.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/service.h"
#include "support/testing.h"

namespace e2e {
namespace {

std::string plantBin() { return std::string(KORVEL_BIN_DIR) + "/korvel-plant"; }

// Runs each case as a separate process in its own temporary folder, then compares the exit status,
// the expected fragments on standard output and the content of standard error.
TEST(CommandLineTest, HelpAndVersionAnswerAndStartNothing) {
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::vector<std::string> stdoutHas;
    // An empty string demands a silent standard error; other text need only occur somewhere in it.
    const char* stderrHas;
  };
  const std::string counter = CounterBin();
  const Case cases[] = {
      {{counter, "--help"},
       0,
       {"counter tune", "Further subcommands may be added", "docs/configuration.md",
        "/etc/default/korvel-counter"},
       ""},
      {{counter, "-h"}, 0, {"counter tune"}, ""},
      {{counter, "--version"}, 0, {"counter 0."}, ""},
      {{counter, "--nosuch"}, 2, {}, "counter: unknown argument \"--nosuch\""},
      {{counter, "tunes"}, 2, {}, "counter: unknown argument \"tunes\""},
      {{plantBin(), "--help"}, 0, {"korvel-plant --version", "docs/plant.md"}, ""},
      {{plantBin(), "--version"}, 0, {"korvel-plant 0."}, ""},
      {{plantBin(), "start"}, 2, {}, "korvel-plant: unknown argument \"start\""},
  };
  for (const Case& c : cases) {
    support::TempDir dir;
    // OUTPUT_DIR is the folder created for this case, so the database check at the end cannot be
    // upset by a file from an earlier case.
    Process program(c.argv,
                    {{"MODEL_PATH", dir.File("no_model.rknn")},
                     {"OUTPUT_DIR", dir.path().string()},
                     {"PLANT_MQTT_URL", "mqtt://127.0.0.1:9"}},
                    dir.path().string());
    const std::optional<int> status = program.Wait(std::chrono::seconds(10));
    // Reads argv[1], so a case needs at least one argument after the binary.
    const std::string name = c.argv[0] + " " + c.argv[1];
    // An empty optional equals no int, so a missing status fails too. ASSERT ends the whole test,
    // leaving later cases unrun.
    ASSERT_EQ(status, c.status) << name << "\n" << program.Stdout() << program.Stderr();
    // The cases with status 2 list no fragments, so their standard output is not checked here.
    for (const std::string& text : c.stdoutHas) {
      EXPECT_NE(program.Stdout().find(text), std::string::npos) << name << ": " << text;
    }
    if (*c.stderrHas == '\0') {
      EXPECT_EQ(program.Stderr(), "") << name;
    } else {
      EXPECT_NE(program.Stderr().find(c.stderrHas), std::string::npos) << name;
    }
    // Nothing was started: no database, no state file.
    EXPECT_FALSE(std::filesystem::exists(dir.File("korvel_counter.db"))) << name;
  }
}

}  // namespace
}  // namespace e2e
