// The setup page as the server renders it: where the line is first drawn
// (LINE_X over the width wins over LINE_X_FRAC, as in the service), the
// direction checked, the note that the page changes no setting, and the
// reference button only while the view guard runs.
#include "line/web/setup_page.h"

#include <gtest/gtest.h>

#include <cmath>

namespace web {
namespace {

TEST(SetupPageTest, TheLineIsFirstDrawnWhereTheSettingsPutIt) {
  struct Case {
    const char* name;
    std::optional<int64_t> lineX;
    double frac;
    int64_t width;
    double expected;
  } cases[] = {
      {"fraction", std::nullopt, 0.431, 1280, 0.431},
      {"LINE_X wins", 320, 0.5, 1280, 0.25},
      {"LINE_X before the first frame", 320, 0.7, 0, 0.7},
      {"beyond the picture", std::nullopt, 1.7, 1280, 1},
      {"not a number", std::nullopt, std::nan(""), 1280, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SetupLine line{c.lineX, c.frac, "rtl"};
    EXPECT_DOUBLE_EQ(StartingFraction(line, c.width), c.expected);
  }
}

TEST(SetupPageTest, ThePageSaysItChangesNoSettingAndOffersTheReferenceWithTheGuard) {
  const std::string page = SetupPage({std::nullopt, 0.431, "ltr"}, 1920, 1080, true, true);
  EXPECT_NE(page.find("data-x0=\"0.4310\""), std::string::npos);
  EXPECT_NE(page.find("aspect-ratio:1920/1080"), std::string::npos);
  EXPECT_NE(page.find("value=\"ltr\" checked"), std::string::npos);
  EXPECT_NE(page.find("This page changes no setting"), std::string::npos);
  EXPECT_NE(page.find("action=\"/setup/reference\""), std::string::npos);
  EXPECT_NE(page.find("id=\"reference-asked\""), std::string::npos);
  const std::string off = SetupPage({}, 0, 0, false, false);
  EXPECT_EQ(off.find("action=\"/setup/reference\""), std::string::npos);
  EXPECT_NE(off.find("VIEW_GUARD=false"), std::string::npos);
  EXPECT_NE(off.find("aspect-ratio:1280/720"), std::string::npos);
}

}  // namespace
}  // namespace web
