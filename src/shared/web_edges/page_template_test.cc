// The template filler and the embedded shared stylesheet.
#include "shared/web_edges/page_template.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace web {
namespace {

// Each case fills the same two values. The one for body itself contains "{{x}}", so a second
// search over the output would show up as a difference.
TEST(PageTemplateTest, FillsNamedHolesOnce) {
  struct Case {
    const char* name;
    std::string_view templ;
    std::string want;
  };
  const Case cases[] = {
      {"every hole, some twice", "<t>{{title}}</t>{{body}}<h>{{title}}</h>",
       "<t>T</t>B{{x}}<h>T</h>"},
      {"a value is not searched again", "[{{body}}]", "[B{{x}}]"},
      {"an unknown name stays", "a{{other}}b{{title}}", "a{{other}}bT"},
      {"a hole without its end stays", "a{{title", "a{{title"},
      {"an unknown name before a known one", "{{nope{{title}}", "{{nopeT"},
      {"braces alone", "{ } }} {", "{ } }} {"},
      {"empty", "", ""},
      {"holes side by side at the ends", "{{title}}{{body}}", "TB{{x}}"},
  };
  // c.name is printed on failure, since several templates look alike.
  for (const Case& c : cases) {
    EXPECT_EQ(FillTemplate(c.templ, {{"title", "T"}, {"body", "B{{x}}"}}), c.want) << c.name;
  }
}

// The binary carries the file's bytes exactly (no run-time read).
TEST(PageTemplateTest, TheSharedStylesheetIsTheFileInTheTree) {
  // Binary mode keeps line ends as they are in the file; the path is that of the source tree, so
  // the test needs the tree at hand.
  std::ifstream file(KORVEL_SOURCE_DIR "/src/shared/web_edges/assets/base.css", std::ios::binary);
  ASSERT_TRUE(file.is_open());
  std::stringstream bytes;
  bytes << file.rdbuf();
  EXPECT_EQ(assets::kBaseCss, bytes.str());
  // A string_view promises no terminator, so the byte just past the end is checked by itself.
  EXPECT_EQ(assets::kBaseCss.data()[assets::kBaseCss.size()], '\0');
}

}  // namespace
}  // namespace web
