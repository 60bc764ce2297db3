// The counter's pages are made of the asset files in the tree: the frame,
// the shared and the counter's stylesheet, the scripts, embedded exactly.
#include "line/web/assets.h"

#include <gtest/gtest.h>

#include "line/web/accuracy_page.h"
#include "line/web/batch_page.h"
#include "line/web/pages.h"
#include "shared/web_edges/page_template.h"
#include "support/process.h"

namespace web {
namespace {

std::string fileText(const std::string& relative) {
  return support::ReadFile(KORVEL_SOURCE_DIR "/" + relative);
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

TEST(AssetsTest, TheEmbeddedAssetsAreTheFilesInTheTree) {
  const struct {
    const char* file;
    std::string_view embedded;
  } cases[] = {
      {"src/line/web/assets/layout.html", assets::kLayoutHtml},
      {"src/line/web/assets/line.css", assets::kLineCss},
      {"src/line/web/assets/dashboard.js", assets::kDashboardJs},
      {"src/line/web/assets/batch.js", assets::kBatchJs},
  };
  for (const auto& c : cases) {
    const std::string text = fileText(c.file);
    ASSERT_FALSE(text.empty()) << c.file;
    EXPECT_EQ(c.embedded, text) << c.file;
  }
}

// Every page has the frame, the shared stylesheet then the counter's, and
// only the pages with a script carry theirs; the body is the page's own.
TEST(AssetsTest, EveryPageIsTheFrameWithTheStylesheetsAndItsScript) {
  const std::string style =
      "<style>\n" + std::string(assets::kBaseCss) + std::string(assets::kLineCss) + "</style>";
  const std::string dashboardScript =
      "<script>\n" + std::string(assets::kDashboardJs) + "</script>";
  const std::string batchScript = "<script>\n" + std::string(assets::kBatchJs) + "</script>";
  status::Snapshot s;
  s.cameraName = "CC1 {{body}}";
  const Now now{common::Clock::now(), std::chrono::steady_clock::now()};
  batchstore::BatchEvidence evidence;
  evidence.counting_date = "2026-12-20";
  evidence.batch_number = 1;
  const struct {
    const char* name;
    std::string page;
    const std::string* script;
  } cases[] = {
      {"dashboard", DashboardPage(s, DayRow{}, {}, 0, now, 20), &dashboardScript},
      {"days", DaysPage(s.cameraName, {"2026-12-01", "2026-12-20"}, {}), nullptr},
      {"day", DayPage(s.cameraName, "2026-12-20", {}, 20), nullptr},
      {"batch", BatchPage(s.cameraName, evidence, {}), &batchScript},
      {"accuracy", AccuracyPage(s.cameraName, accuracy::Report{}, std::nullopt), nullptr},
      {"login", LoginPage(false), nullptr},
      {"error", ErrorPage(404, "no such page"), nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.page.starts_with("<!DOCTYPE html>\n<html lang=\"en\"><head>")) << c.name;
    // The dashboard's script follows the page's main part; the batch page's is in it.
    const std::string after = c.script == &dashboardScript ? dashboardScript : "";
    EXPECT_TRUE(c.page.ends_with("</main>" + after + "</body></html>\n")) << c.name;
    EXPECT_NE(c.page.find(style), std::string::npos) << c.name;
    EXPECT_EQ(c.page.find("<script>") != std::string::npos, c.script != nullptr) << c.name;
    if (c.script) {
      EXPECT_NE(c.page.find(*c.script), std::string::npos) << c.name;
    }
    // A camera name's braces are text, not a hole of the frame.
    EXPECT_EQ(occurrences(c.page, "{{"), occurrences(c.page, "CC1 {{body}}")) << c.name;
  }
}

}  // namespace
}  // namespace web
