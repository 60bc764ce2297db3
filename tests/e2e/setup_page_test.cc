// The setup page in headless Chromium (tests/browser/setup_check.py): the
// line dragged with the mouse gives settings lines that, given to the
// counter, put its counting line where it was dragged; a slanted line gives
// LINE_START and LINE_END; the page asks the view guard for a reference;
// it fits a phone's screen and takes a touch. Then a live camera covered
// part-way: the line-screen view's band says the view changed. The
// screenshots (setup.png, setup-phone.png, view-changed.png) land in the
// test output folder; docs/ shows them.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "e2e/service.h"

namespace e2e {
namespace {

using std::chrono::seconds;
using support::TempDir;

constexpr const char* kToken = "setup-token";

// The JSON after "SETUP " in the check's output; null when there is none.
nlohmann::json setupReport(const std::string& out) {
  const size_t at = out.find("SETUP ");
  if (at == std::string::npos) {
    return nullptr;
  }
  return nlohmann::json::parse(out.substr(at + 6, out.find('\n', at) - at - 6), nullptr, false);
}

std::string shot(const std::string& name) {
  std::filesystem::create_directories(KORVEL_TEST_OUTPUT_DIR);
  return std::string(KORVEL_TEST_OUTPUT_DIR) + "/" + name;
}

TEST(SetupPageTest, TheDraggedLineIsWhereTheSettingsPutIt) {
  TempDir dir;
  const std::string video = dir.File("conveyor.mp4");
  Generate(video, {"--scenario", "basic", "--size", "640x360", "--batches", "1"});
  const int port = FreePort();
  auto env = BaseEnv(dir.path().string(), video);
  env["HTTP_LISTEN"] = "127.0.0.1:" + std::to_string(port);
  env["HTTP_TOKEN"] = kToken;
  env["HTTP_STAY_AFTER_END"] = "true";
  Process counter({CounterBin()}, env, dir.path().string());
  ASSERT_TRUE(counter.WaitForStdout("Source ended; the web page stays up", seconds(120)))
      << counter.Stdout() << counter.Stderr();

  Process browser(
      {"/usr/bin/python3", KORVEL_SOURCE_DIR "/tests/browser/setup_check.py",
       "http://127.0.0.1:" + std::to_string(port), kToken, "--drag-to", "0.3", "--slant-to",
       "0.7,0.9", "--shot", shot("setup.png"), "--phone-shot", shot("setup-phone.png")},
      {}, dir.path().string());
  ASSERT_EQ(browser.Wait(seconds(180)), 0) << browser.Stdout() << browser.Stderr();
  const nlohmann::json seen = setupReport(browser.Stdout());
  ASSERT_TRUE(seen.is_object()) << browser.Stdout();
  EXPECT_EQ(seen["first"], "LINE_X_FRAC=0.500\nCROSS_DIRECTION=rtl");
  EXPECT_NE(seen["note"].get<std::string>().find("This page changes no setting"),
            std::string::npos);
  std::smatch m;
  const std::string vertical = seen["vertical"];
  ASSERT_TRUE(
      std::regex_match(vertical, m, std::regex(R"(LINE_X_FRAC=(0\.\d{3})\nCROSS_DIRECTION=ltr)")))
      << vertical;
  const double frac = std::stod(m[1]);
  EXPECT_NEAR(frac, 0.3, 0.01);
  EXPECT_EQ(seen["slanted"], "LINE_START=" + std::string(m[1]) +
                                 ",0.000\nLINE_END=0.700,0.900\nCROSS_DIRECTION=ltr");
  EXPECT_EQ(seen["reference_page"], "/setup?reference=asked");
  EXPECT_EQ(seen["reference_asked"], true);
  EXPECT_LE(seen["phone_overflow"].get<int>(), 0);
  EXPECT_EQ(seen["phone"], "LINE_X_FRAC=0.600\nCROSS_DIRECTION=rtl");
  counter.Signal(SIGTERM);
  ASSERT_EQ(counter.Wait(seconds(60)), 0);

  // The lines as the installer pastes them: the counter draws and counts
  // at the dragged place, in the chosen direction.
  TempDir again;
  auto used = BaseEnv(again.path().string(), video);
  used["LINE_X_FRAC"] = m[1];
  used["CROSS_DIRECTION"] = "ltr";
  Process second({CounterBin()}, used, again.path().string());
  ASSERT_EQ(second.Wait(seconds(120)), 0) << second.Stderr();
  std::smatch line;
  const std::string out = second.Stdout();
  ASSERT_TRUE(std::regex_search(out, line, std::regex(R"(\| line x=(\d+) \| cross=ltr)"))) << out;
  EXPECT_NEAR(std::stoi(line[1]), 0.3 * 640, 0.01 * 640);
}

TEST(SetupPageTest, TheBandSaysTheViewChangedWhileALiveCameraIsCovered) {
  TempDir dir;
  const std::string video = dir.File("covered.mp4");
  Generate(video, {"--scenario", "basic", "--size", "640x360", "--batches", "2", "--duration", "40",
                   "--disturb", "cover", "--disturb-from", "7"});
  const int serverPort = FreePort();
  Process server({"/usr/bin/python3", ServersDir() + "/http_ts_server.py", "--port",
                  std::to_string(serverPort), "--once", "--no-loop", video},
                 {}, dir.path().string());
  ASSERT_TRUE(server.WaitForStdout("READY", seconds(60))) << server.Stderr();
  const int port = FreePort();
  auto env =
      BaseEnv(dir.path().string(), "http://127.0.0.1:" + std::to_string(serverPort) + "/live.ts");
  env["WARMUP_FRAMES"] = "0";
  env["HTTP_LISTEN"] = "127.0.0.1:" + std::to_string(port);
  env["HTTP_TOKEN"] = kToken;
  env["MAX_RECONNECT_ATTEMPTS"] = "1";
  Process counter({CounterBin()}, env, dir.path().string());
  // A live stream's cover can also move the fitted tiles a little, so the
  // line may name a small shift beside the cover; the cover must be named.
  ASSERT_TRUE(counter.WaitForStdout("] View changed: ", seconds(60)))
      << counter.Stdout() << counter.Stderr();
  {
    const std::string out = counter.Stdout();
    const size_t at = out.find("] View changed: ");
    const std::string line = out.substr(at, out.find('\n', at) - at);
    EXPECT_NE(line.find("covered "), std::string::npos) << line;
  }
  Process browser(
      {"/usr/bin/python3", KORVEL_SOURCE_DIR "/tests/browser/setup_check.py",
       "http://127.0.0.1:" + std::to_string(port), kToken, "--band-shot", shot("view-changed.png")},
      {}, dir.path().string());
  ASSERT_EQ(browser.Wait(seconds(120)), 0) << browser.Stdout() << browser.Stderr();
  const nlohmann::json seen = setupReport(browser.Stdout());
  ASSERT_TRUE(seen.is_object()) << browser.Stdout();
  EXPECT_NE(seen["band"].get<std::string>().find("counting, view changed since "),
            std::string::npos)
      << seen;
  counter.Signal(SIGTERM);
  counter.Wait(seconds(60));
}

}  // namespace
}  // namespace e2e
