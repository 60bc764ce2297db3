// The pure parts of counter tune: its arguments, the grid of settings, the
// choice of the best setting and the table.
#include "line/tuning/tuning.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace tuning {
namespace {

// The list options are compared as whole vectors, so both the values and the order in which they
// were typed must survive parsing.
TEST(TuningArgsTest, ParsesEveryOptionAndRefusesBadOnes) {
  auto all = ParseArgs({"--from", "2026-12-01", "--to", "2026-12-20", "--match", "0.6,0.7",
                        "--high", "0.4", "--conf", "0.25,0.3", "-j", "3"});
  ASSERT_TRUE(all.has_value()) << all.error().message;
  EXPECT_EQ(all->from, "2026-12-01");
  EXPECT_EQ(all->to, "2026-12-20");
  EXPECT_EQ(all->match, (std::vector<double>{0.6, 0.7}));
  EXPECT_EQ(all->high, (std::vector<double>{0.4}));
  EXPECT_EQ(all->conf, (std::vector<double>{0.25, 0.3}));
  EXPECT_EQ(all->jobs, 3);
  // An empty command line is valid. The parser leaves the lists empty and jobs at 0, which Options
  // defines as "take the default", so it must not fill in the defaults itself.
  auto none = ParseArgs({});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->match.empty());
  EXPECT_EQ(none->jobs, 0);
  EXPECT_TRUE(ParseArgs({"--help"})->help);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    // A fragment looked for anywhere in the message, so a row may give only the start of the
    // expected text, as "-j takes" does.
    const char* says;
  } refused[] = {
      {"unknown option", {"--fast"}, "unknown option \"--fast\""},
      {"missing value", {"--match"}, "--match needs a value"},
      {"not a number", {"--match", "0.7,x"}, "--match takes numbers in (0, 1]"},
      {"empty item", {"--conf", "0.3,"}, "--conf takes numbers"},
      {"zero", {"--high", "0"}, "--high takes numbers"},
      {"above one", {"--match", "1.5"}, "--match takes numbers"},
      {"not finite", {"--match", "NaN"}, "--match takes numbers"},
      {"no jobs", {"-j", "0"}, "-j takes a number of jobs from 1 to 1024"},
      {"too many jobs", {"-j", "5000"}, "-j takes"},
      {"jobs not a number", {"-j", "four"}, "-j takes"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto got = ParseArgs(c.args);
    // Stops the test at the first row that parses after all, since error() below may be read only
    // from a result that holds an error.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, common::ErrorKind::kInvalid);
    EXPECT_NE(got.error().message.find(c.says), std::string::npos) << got.error().message;
  }
}

TEST(TuningGridTest, CombinesTheValuesAndAlwaysHoldsTheSettingInUse) {
  const Setting current{0.8, 0.5, 0.3};
  // The default: every match threshold of the benchmark's range, the rest as in use.
  const std::vector<Setting> byDefault = Grid(Options{}, current);
  // The benchmark's range, 0.50 to 0.85 in steps of 0.05, already holds the 0.8 in use. Equal
  // sizes show that it was recognised there and not added a second time.
  ASSERT_EQ(byDefault.size(), DefaultMatchGrid().size());
  for (size_t i = 0; i < byDefault.size(); ++i) {
    EXPECT_EQ(byDefault[i], (Setting{DefaultMatchGrid()[i], 0.5, 0.3})) << i;
  }

  Options o;
  // 0.6 is given twice on purpose. Two distinct match values times one high times two conf values
  // make 4 settings, and the one in use makes 5; with the duplicate kept there would be 7.
  o.match = {0.6, 0.7, 0.6};
  o.conf = {0.2, 0.3};
  const std::vector<Setting> grid = Grid(o, current);
  const std::vector<Setting> want = {
      {0.8, 0.5, 0.3},  // the setting in use, added first
      {0.6, 0.5, 0.2}, {0.6, 0.5, 0.3}, {0.7, 0.5, 0.2}, {0.7, 0.5, 0.3},
  };
  // Vectors compare in order, so this also pins the nesting: conf changes fastest, match slowest.
  EXPECT_EQ(grid, want);
}

// The counting rules for a real camera's picture join the grid when asked
// for, and the table and the setting's text show them only then.
TEST(TuningGridTest, PictureRulesJoinTheGridWhenAskedFor) {
  auto parsed = ParseArgs({"--match", "0.55", "--confirm", "0,3", "--predict-gaps"});
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  EXPECT_EQ(parsed->confirm, (std::vector<int64_t>{0, 3}));
  EXPECT_TRUE(parsed->predictGaps);
  // -1 and 101 lie just outside the range, "3,x" has a bad second item and 2.5 is not whole. The
  // empty string is a value that was given, so it gets the range message and not the one for a
  // missing value.
  for (const char* bad : {"-1", "101", "3,x", "2.5", ""}) {
    SCOPED_TRACE(bad);
    auto got = ParseArgs({"--confirm", bad});
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().message.find("--confirm takes whole numbers from 0 to 100"),
              std::string::npos);
  }

  // Only three values are given; the picture rules keep their initial values, which the first
  // expected row below spells out as 0 and false.
  const Setting current{0.8, 0.5, 0.3};
  const std::vector<Setting> grid = Grid(*parsed, current);
  const std::vector<Setting> want = {
      {0.8, 0.5, 0.3, 0, false},  // the setting in use, added first
      {0.55, 0.5, 0.3, 0, false}, {0.55, 0.5, 0.3, 0, true},
      {0.55, 0.5, 0.3, 3, false}, {0.55, 0.5, 0.3, 3, true},
  };
  EXPECT_EQ(grid, want);
  // A line that already uses them keeps them in the default grid.
  const Setting robust{0.55, 0.5, 0.3, 3, true};
  // A false predictGaps in Options means "as in use", not "off". With empty options each row must
  // therefore carry the 3 frames and the switch from the line's own setting.
  for (const Setting& s : Grid(Options{}, robust)) {
    EXPECT_EQ(s.confirmFrames, 3);
    EXPECT_TRUE(s.predictGaps);
  }

  std::vector<SettingTotals> totals(2);
  totals[0].setting = current;
  totals[1].setting = {0.55, 0.5, 0.3, 3, true};
  const std::string table = Table(totals, current);
  // The newline in the searched text pins these two as the last columns of the header, and
  // likewise in the row below.
  EXPECT_NE(table.find("  confirm frames  predict gaps\n"), std::string::npos) << table;
  EXPECT_NE(table.find("               3            on\n"), std::string::npos) << table;
  // Removes the one row that uses the picture rules. What remains has 0 and false, so both columns
  // must disappear again.
  totals.pop_back();
  EXPECT_EQ(Table(totals, current).find("confirm frames"), std::string::npos);
}

TEST(TuningBestTest, SmallestErrorThenFewestBrokenTracksThenTheSettingInUseThenTheNearest) {
  const Setting current{0.8, 0.5, 0.3};
  // Rows of {setting, missed, tracks ended near the line}.
  const auto totals = [](std::vector<std::tuple<Setting, int64_t, int64_t>> rows) {
    std::vector<SettingTotals> t;
    for (const auto& [s, missed, broken] : rows) {
      // extra and begunBeyondLine stay 0, so error() equals missed and brokenTracks() equals the
      // third number of a row.
      t.push_back(SettingTotals{.setting = s, .missed = missed, .endedNearLine = broken});
    }
    return t;
  };
  struct Case {
    const char* name;
    std::vector<SettingTotals> totals;
    size_t best;
  } cases[] = {
      {"smallest error",
       totals({{{0.8, 0.5, 0.3}, 5, 0}, {{0.6, 0.5, 0.3}, 1, 0}, {{0.7, 0.5, 0.3}, 0, 9}}), 2},
      {"fewest broken tracks among equals",
       totals({{{0.8, 0.5, 0.3}, 0, 7}, {{0.75, 0.5, 0.3}, 0, 5}, {{0.6, 0.5, 0.3}, 0, 2}}), 2},
      {"the setting in use among equals",
       totals({{{0.6, 0.5, 0.3}, 0, 1}, {{0.8, 0.5, 0.3}, 0, 1}, {{0.7, 0.5, 0.3}, 0, 1}}), 1},
      {"the nearest among equals",
       totals({{{0.8, 0.5, 0.3}, 3, 0}, {{0.6, 0.5, 0.3}, 0, 0}, {{0.7, 0.5, 0.3}, 0, 0}}), 2},
      {"the first among equally near",
       totals({{{0.7, 0.5, 0.3}, 0, 0}, {{0.9, 0.5, 0.3}, 0, 0}, {{0.8, 0.5, 0.3}, 2, 0}}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // In the first case errors 5, 1 and 0 give index 2 despite its 9 broken tracks, which count
    // only among equal errors. In the last case 0.7 and 0.9 are both 0.1 from 0.8, but in doubles
    // 0.9 - 0.8 comes out slightly smaller than 0.8 - 0.7. A plain less-than on the distances
    // would pick index 1, so BestSetting has to treat such near-equal distances as a tie to return
    // 0.
    EXPECT_EQ(BestSetting(c.totals, current), c.best);
  }
}

TEST(TuningTableTest, OneRowPerSettingWithTheOneInUseMarked) {
  const Setting current{0.8, 0.5, 0.3};
  std::vector<SettingTotals> totals = {
      {.setting = {0.8, 0.5, 0.3},
       .counted = 12,
       .missed = 6,
       .endedNearLine = 9,
       .begunBeyondLine = 7},
      {.setting = {0.7, 0.5, 0.3}, .counted = 19, .extra = 1},
  };
  // The whole text is compared, so any change of width or heading shows here. The error column is
  // missed plus extra, 6 + 0 and 0 + 1, while the two track figures stay separate. Neither row
  // uses the picture rules, so their columns are absent.
  EXPECT_EQ(Table(totals, current),
            "  TRACK_MATCH_THRESH TRACK_HIGH_THRESH  CONF  counted  missed  extra  error"
            "  ended near line  began past line\n"
            "*               0.80              0.50  0.30       12       6      0      6"
            "                9                7\n"
            "                0.70              0.50  0.30       19       0      1      1"
            "                0                0\n");
}

}  // namespace
}  // namespace tuning
