// The plant's pages are made of the asset files in the tree: the frame and
// the shared and the plant's stylesheet, embedded exactly.
#include "plant/plantweb/assets.h"

#include <gtest/gtest.h>

#include "plant/plantweb/pages.h"
#include "shared/web_edges/page_template.h"
#include "support/process.h"

namespace plantweb {
namespace {

std::string fileText(const std::string& relative) {
  return support::ReadFile(KORVEL_SOURCE_DIR "/" + relative);
}

TEST(PlantAssetsTest, TheEmbeddedAssetsAreTheFilesInTheTree) {
  EXPECT_EQ(assets::kLayoutHtml, fileText("src/plant/plantweb/assets/layout.html"));
  EXPECT_EQ(assets::kPlantCss, fileText("src/plant/plantweb/assets/plant.css"));
  EXPECT_FALSE(assets::kPlantCss.empty());
}

// Every page has the frame and the shared stylesheet then the plant's; only
// today's page reloads itself; no page has a script.
TEST(PlantAssetsTest, EveryPageIsTheFrameWithBothStylesheets) {
  const std::string style = "<style>\n" + std::string(web::assets::kBaseCss) +
                            std::string(assets::kPlantCss) + "</style>";
  PlantView today{.date = "2026-12-20", .today = true, .lines = {}};
  PlantView earlier{.date = "2026-12-19", .today = false, .lines = {}};
  HistoryView history{.from = "2026-12-01", .to = "2026-12-20"};
  BatchListView batches{.date = "2026-12-20"};
  const struct {
    const char* name;
    std::string page;
    bool reloads;
  } cases[] = {
      {"today", PlantPage(today), true},        {"an earlier day", PlantPage(earlier), false},
      {"history", HistoryPage(history), false}, {"batches", BatchListPage(batches), false},
      {"login", LoginPage(true), false},        {"error", ErrorPage(500, "{{body}}"), false},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.page.starts_with("<!DOCTYPE html>\n<html lang=\"en\"><head>")) << c.name;
    EXPECT_TRUE(c.page.ends_with("</main></body></html>\n")) << c.name;
    EXPECT_NE(c.page.find(style), std::string::npos) << c.name;
    EXPECT_EQ(c.page.find("<meta http-equiv=\"refresh\" content=\"15\">") != std::string::npos,
              c.reloads)
        << c.name;
    EXPECT_EQ(c.page.find("<script"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace plantweb
