// The loader's rules on declarations of each kind, apart from any program.
#include "shared/settings/settings.h"

#include <gtest/gtest.h>

#include <map>

#include "shared/settings/parse.h"

namespace settings {
namespace {

// Only the upper bound is set, so the minimum stays unlimited. With outside left at kUseAsGiven, a
// number above 10 is named and still used.
constexpr Declaration kCount{
    .name = "COUNT", .kind = Kind::kWhole, .defaultText = "7", .meaning = "m", .max = 10};
// A valid range, unlike the one above: a number outside 0 to 1 is named and replaced by the
// default.
constexpr Declaration kRatio{.name = "RATIO",
                             .kind = Kind::kDecimal,
                             .defaultText = "0.5",
                             .meaning = "m",
                             .min = 0,
                             .max = 1,
                             .outside = Outside::kUseDefault};
// The kind stays kText. The default text "unset" stands for no value, so reading it gives an empty
// string and not that word.
constexpr Declaration kName{.name = "NAME", .defaultText = "unset", .meaning = "m"};

TEST(SettingsLoaderTest, EachKindReadsByItsRule) {
  // COUNT and RATIO each break their range, one of each sort, and the spaces around x show that
  // text is not trimmed.
  Loader env(LookupIn({{"COUNT", "12"}, {"RATIO", "-0.1"}, {"NAME", " x "}}));
  EXPECT_EQ(env.Whole(kCount), 12);
  EXPECT_EQ(env.Decimal(kRatio), 0.5);
  EXPECT_EQ(env.Text(kName), " x ");
  EXPECT_TRUE(env.IsSet(kName));
  // The warnings must come in the order of the reads above, COUNT before RATIO; NAME adds none.
  const std::vector<std::string> want = {
      "Setting COUNT=12 is above its sensible maximum 10; using it as given",
      "Setting RATIO=-0.1 is outside 0 to 1; using the default 0.5"};
  EXPECT_EQ(env.Warnings(), want);

  // COUNT is present but empty and NAME is missing. Both count as unset, which gives the default
  // without a warning.
  Loader empty(LookupIn({{"COUNT", ""}}));
  EXPECT_EQ(empty.Whole(kCount), 7);
  EXPECT_EQ(empty.Text(kName), "");
  EXPECT_FALSE(empty.IsSet(kCount));
  EXPECT_TRUE(empty.Warnings().empty());
}

TEST(SettingsLoaderTest, ShownValuesKeepTheLineOneLineOfText) {
  EXPECT_EQ(Shown("6O"), "6O");
  EXPECT_EQ(Shown("a\"b"), "a\"b");
  // The backslash is printable but is written as \x5c too, so an escape in the output cannot be
  // confused with text that was in the value.
  EXPECT_EQ(Shown("a\\b\r\n\x1b\xff"), "a\\x5cb\\x0d\\x0a\\x1b\\xff");
}

TEST(SettingsParseTest, TimesOfDay) {
  const struct {
    const char* text;
    std::optional<int> minutes;
  } cases[] = {{"20:00", 1200}, {"7:30", 450}, {"00:00", 0},     {"23:59", 1439},
               {"24:00", {}},   {"6:5", {}},   {"06:00:00", {}}, {"", {}},
               {"ab:cd", {}},   {"12:60", {}}, {" 12:00", {}},   {"123:00", {}}};
  for (const auto& c : cases) {
    EXPECT_EQ(ParseTimeOfDay(c.text), c.minutes) << c.text;
  }
}

// The two-digit form is the same rule with both hour digits written.
TEST(SettingsParseTest, TwoDigitTimesOfDay) {
  // 7:30, accepted by the other parser, is refused here, and so is any separator but the colon.
  const struct {
    const char* text;
    std::optional<int> minutes;
  } cases[] = {{"20:00", 1200}, {"07:30", 450}, {"00:00", 0},  {"23:59", 1439},
               {"7:30", {}},    {"24:00", {}},  {"07:3", {}},  {"07:60", {}},
               {"07-30", {}},   {"0730 ", {}},  {" 7:30", {}}, {"", {}}};
  for (const auto& c : cases) {
    EXPECT_EQ(ParseTwoDigitTimeOfDay(c.text), c.minutes) << c.text;
  }
}

}  // namespace
}  // namespace settings
