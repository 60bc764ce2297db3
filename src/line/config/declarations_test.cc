// The declarations against the configuration reference, and the warnings
// that name a malformed or out-of-range value.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "line/config/config.h"
#include "shared/settings/parse.h"

namespace config {
namespace {

using Env = std::map<std::string, std::string>;

// The rows "| `NAME` | default | meaning |" of the first table of a page:
// name to the default as written (backticks gone, "\|" a bar).
std::map<std::string, std::string> referenceTable(const std::string& page) {
  // A page that cannot be opened yields no lines, so the result is an empty map, which the caller
  // must check for.
  std::ifstream file(std::string(KORVEL_SOURCE_DIR) + "/" + page);
  std::map<std::string, std::string> rows;
  std::string line;
  bool inTable = false;
  while (std::getline(file, line)) {
    if (line.starts_with("| variable | default |")) {
      inTable = true;
      continue;
    }
    if (!inTable || line.starts_with("|---")) {
      continue;
    }
    // The first line that is not a row ends the reading, so later tables on the page are left out.
    if (!line.starts_with("| `")) {
      break;
    }
    std::vector<std::string> cells;
    std::string cell;
    // Starts past the leading bar and stores a cell only when its closing bar arrives. For
    // example, "| `A` | x\|y | z |" gives " A ", " x|y " and " z ".
    for (size_t i = 1; i < line.size(); ++i) {
      // Must be tested before the plain bar. The backslash is dropped and the bar skipped, or the
      // choices in a default or meaning would split into extra cells.
      if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '|') {
        cell += '|';
        ++i;
      } else if (line[i] == '|') {
        cells.push_back(cell);
        cell.clear();
      } else if (line[i] != '`') {
        cell += line[i];
      }
    }
    // A cell of spaces alone becomes empty: the first erase clears it, and in the second npos + 1
    // wraps to 0, which is a valid position.
    const auto trim = [](std::string s) {
      s.erase(0, s.find_first_not_of(' '));
      s.erase(s.find_last_not_of(' ') + 1);
      return s;
    };
    if (cells.size() >= 2) {
      rows[trim(cells[0])] = trim(cells[1]);
    }
  }
  return rows;
}

// Compares in both directions: each declaration must have a row with the same default, and each
// row must have a declaration.
TEST(DeclarationsTest, TheReferenceTableListsEverySettingWithItsDefault) {
  const std::map<std::string, std::string> table = referenceTable("docs/configuration.md");
  // Stops here when no row was read, instead of reporting every declaration as undocumented.
  ASSERT_FALSE(table.empty());
  std::set<std::string> declared;
  for (const settings::Declaration* d : Declarations()) {
    const std::string name(d->name);
    EXPECT_TRUE(declared.insert(name).second) << name << " is declared twice";
    const auto row = table.find(name);
    if (row == table.end()) {
      ADD_FAILURE() << name << " is declared but not in docs/configuration.md";
      continue;
    }
    // Compares text, not numbers: a reference saying 0.50 would not match a declared 0.5.
    EXPECT_EQ(row->second, d->defaultText) << name << ": the reference's default";
  }
  for (const auto& [name, value] : table) {
    EXPECT_TRUE(declared.count(name)) << name << " is in docs/configuration.md but not declared";
  }
}

// Each default is a value of its kind, inside its own range.
TEST(DeclarationsTest, EveryDefaultIsAValueOfItsKindInItsRange) {
  for (const settings::Declaration* d : Declarations()) {
    const std::string text(d->defaultText);
    const std::string name(d->name);
    // Such a setting, LINE_X for one, has no default value to parse or to hold against a range.
    if (text == "unset") {
      continue;
    }
    // Filled by the two numeric kinds only. It stays empty for the others and after a failed
    // parse, so the range check below then does not run.
    std::optional<double> number;
    switch (d->kind) {
      case settings::Kind::kWhole:
        if (const auto v = settings::ParseInt(text)) {
          number = static_cast<double>(*v);
        }
        EXPECT_TRUE(number) << name;
        break;
      case settings::Kind::kDecimal:
        number = settings::ParseFloat(text);
        EXPECT_TRUE(number) << name;
        break;
      case settings::Kind::kBool:
        EXPECT_TRUE(text == "true" || text == "false") << name;
        break;
      case settings::Kind::kTimeOfDay:
        EXPECT_TRUE(settings::ParseTimeOfDay(text)) << name;
        break;
      case settings::Kind::kChoice:
        // The bars around both strings make it a whole-word match: in "|ltr|rtl|both|" the text
        // "|rtl|" is found, but "|tl|" would not be.
        EXPECT_NE(("|" + std::string(d->choices) + "|").find("|" + text + "|"), std::string::npos)
            << name;
        break;
      case settings::Kind::kText:
        break;
    }
    if (number) {
      // Both bounds are inclusive, and a NaN default would fail, since its comparisons are false.
      EXPECT_TRUE(*number >= d->min && *number <= d->max) << name;
    }
    EXPECT_FALSE(d->meaning.empty()) << name;
  }
}

// Loading from an empty environment leaves each setting at its declared default, so a constant
// that drifts from its declaration shows up here.
TEST(DeclarationsTest, TheBuiltInDefaultsOfOtherPartsAreTheDeclared) {
  const Config c = LoadFrom(settings::LookupIn({})).config;
  EXPECT_EQ(c.OutputDir, kDefaultOutputDir);
  EXPECT_EQ(c.Source, kDefaultSource);
  EXPECT_EQ(c.RTSPFFmpegOptions, kDefaultCaptureOptions);
  EXPECT_EQ(c.AccuracyAlertPct, kDefaultAccuracyAlertPct);
  // With nothing set, the defaults must not draw a warning themselves.
  EXPECT_TRUE(LoadFrom(settings::LookupIn({})).warnings.empty());
}

// A malformed value takes its default (or the specified fallback) and is
// named once; a number outside its sensible range is named and used; one
// outside its valid range is named and takes the default.
TEST(DeclarationsTest, MalformedAndOutOfRangeValuesAreNamedOnce) {
  // One environment, the exact warnings it must give in order, and a predicate on the resulting
  // configuration.
  struct Case {
    Env env;
    std::vector<std::string> warnings;
    std::function<bool(const Config&)> holds;
  };
  // The value kept differs by kind. CONF=1.5 breaks only a sensible range and stays 1.5, while
  // RECORD_CRF=60 breaks a valid range and becomes 23. Text settings keep what was given even when
  // warned about: the cutoff stays "24:00" although the warning says 00:00 is used, and "Up" is
  // stored lower-cased as "up". A setting with only a lower bound, such as LINE_X, is reported as
  // below its minimum instead of outside a range.
  const Case cases[] = {
      {{{"MIN_OBJECT_PER_BATCH", "6O"}},
       {"Setting MIN_OBJECT_PER_BATCH=\"6O\" is not a whole number; using the default 60"},
       [](const Config& c) { return c.MinObjectPerBatch == 60; }},
      {{{"CONF", "0,3"}},
       {"Setting CONF=\"0,3\" is not a decimal number; using the default 0.3"},
       [](const Config& c) { return c.Conf == 0.3; }},
      {{{"RECORD_VIDEO", "yes"}},
       {"Setting RECORD_VIDEO=\"yes\" is not true or false; using the default false"},
       [](const Config& c) { return !c.RecordVideo; }},
      {{{"RECORD_VIDEO", "FALSE"}, {"EXPORT_CSV", "True"}},
       {},
       [](const Config& c) { return !c.RecordVideo && c.ExportCSV; }},
      {{{"CLOCK_WAIT_MAX_SECONDS", "1d"}},
       {"Setting CLOCK_WAIT_MAX_SECONDS=\"1d\" is not a decimal number; using the default 86400"},
       [](const Config& c) { return c.ClockWaitMaxSec == 86400; }},
      {{{"CLOCK_WAIT_MAX_SECONDS", "0"}},
       {},
       [](const Config& c) { return c.ClockWaitMaxSec == 0; }},
      {{{"DAILY_CUTOFF_TIME", "24:00"}},
       {"Setting DAILY_CUTOFF_TIME=\"24:00\" is not a time of day (HH:MM); using 00:00"},
       [](const Config& c) { return c.DailyCutoffTime == "24:00"; }},
      {{{"DAILY_CUTOFF_TIME", "7:30"}},
       {},
       [](const Config& c) { return c.DailyCutoffTime == "7:30"; }},
      {{{"CROSS_DIRECTION", "Up"}},
       {"Setting CROSS_DIRECTION=\"Up\" is not one of ltr, rtl, both; using the default rtl"},
       [](const Config& c) { return c.CrossDirection == "up"; }},
      {{{"CROSS_DIRECTION", "BOTH"}},
       {},
       [](const Config& c) { return c.CrossDirection == "both"; }},
      {{{"LINE_X", "abc"}},
       {"Setting LINE_X=\"abc\" is not a whole number; it stays unset"},
       [](const Config& c) { return !c.LineX; }},
      {{{"CONF", "1.5"}},
       {"Setting CONF=1.5 is outside its sensible range 0 to 1; using it as given"},
       [](const Config& c) { return c.Conf == 1.5; }},
      {{{"INFERENCE_THREADS", "1000"}},
       {"Setting INFERENCE_THREADS=1000 is outside its sensible range 0 to 256; using it as given"},
       [](const Config& c) { return c.InferenceThreads == 1000; }},
      {{{"LINE_X", "-4"}},
       {"Setting LINE_X=-4 is below its sensible minimum 0; using it as given"},
       [](const Config& c) { return c.LineX == -4; }},
      {{{"RECORD_CRF", "60"}},
       {"Setting RECORD_CRF=60 is outside 0 to 51; using the default 23"},
       [](const Config& c) { return c.RecordCRF == 23; }},
      {{{"FLUSH_EVERY_N_FRAMES", "0"}},
       {"Setting FLUSH_EVERY_N_FRAMES=0 is below 1; using the default 100"},
       [](const Config& c) { return c.FlushEveryNFrames == 100; }},
      {{{"RECORD_MAX_GB", "nan"}},
       {"Setting RECORD_MAX_GB=nan is outside 0 to 1000000000; using the default 0"},
       [](const Config& c) { return c.RecordMaxGB == 0; }},
      // Control characters show as \xNN; unset and empty say nothing.
      {{{"IMGSZ", "32\n0"}, {"NUM_CLASSES", ""}},
       {"Setting IMGSZ=\"32\\x0a0\" is not a whole number; using the default 320"},
       [](const Config& c) { return c.ImgSz == 320 && c.NumClasses == 2; }},
      {{{"IMGSZ", "6O"}, {"CONF", "x"}},
       {"Setting IMGSZ=\"6O\" is not a whole number; using the default 320",
        "Setting CONF=\"x\" is not a decimal number; using the default 0.3"},
       [](const Config& c) { return c.ImgSz == 320; }},
  };
  for (const Case& c : cases) {
    const Loaded loaded = LoadFrom(settings::LookupIn(c.env));
    // Vector equality also checks order. The last case expects IMGSZ before CONF although the map
    // sorts CONF first, so warnings must not follow the environment's order. The label is the
    // smallest key, CONF in that case, and needs at least one entry in each environment.
    EXPECT_EQ(loaded.warnings, c.warnings) << c.env.begin()->first;
    EXPECT_TRUE(c.holds(loaded.config)) << c.env.begin()->first;
  }
}

}  // namespace
}  // namespace config
