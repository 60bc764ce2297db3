/*
 * Feeds environment values through config::LoadFrom and SettingsFrom in one go and checks the
 * guard's settings together with the warnings. The tests go through readFrom, which looks the
 * variables up in a map instead of the process environment. Each call loads a fresh configuration,
 * so no row can influence the next.
 */
#include "line/viewguard/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "line/config/config.h"

namespace viewguard {
namespace {

using Env = std::map<std::string, std::string>;

// The guard's settings as the service makes them of `env`, with the
// warnings config::Load would print.
struct Read {
  Settings settings;
  std::vector<std::string> warnings;
};
Read readFrom(Env env) {
  // emplace leaves an existing key alone, so a test's own DB_PATH wins. Otherwise the database is
  // /d/x.db, which is where the expected /d/view_reference.png further down comes from.
  env.emplace("DB_PATH", "/d/x.db");
  config::Loaded loaded = config::LoadFrom(settings::LookupIn(std::move(env)));
  return Read{SettingsFrom(loaded.config), std::move(loaded.warnings)};
}

TEST(ViewGuardSettings, DefaultsPlaceTheReferenceBesideTheDatabase) {
  const Read r = readFrom({{"DB_PATH", "/var/lib/korvel/korvel_counter.db"}});
  const Settings& s = r.settings;
  // Holds the guard's own initial values. Each default is checked against a literal and against
  // this object, so changing it only in the declarations or only in Settings fails the test.
  const Settings builtIn;
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.checkSec, 1);
  EXPECT_EQ(s.maxShiftPx, 6);
  EXPECT_EQ(s.maxRotationDeg, 1);
  EXPECT_EQ(s.maxSharpnessDropPct, 50);
  EXPECT_EQ(s.maxBrightnessChangePct, 35);
  EXPECT_EQ(s.maxCoveredPct, 25);
  // The declared defaults are the guard's own.
  EXPECT_EQ(s.checkSec, builtIn.checkSec);
  EXPECT_EQ(s.maxShiftPx, builtIn.maxShiftPx);
  EXPECT_EQ(s.maxRotationDeg, builtIn.maxRotationDeg);
  EXPECT_EQ(s.maxSharpnessDropPct, builtIn.maxSharpnessDropPct);
  EXPECT_EQ(s.maxBrightnessChangePct, builtIn.maxBrightnessChangePct);
  EXPECT_EQ(s.maxCoveredPct, builtIn.maxCoveredPct);
  EXPECT_EQ(s.referencePath, "/var/lib/korvel/view_reference.png");
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_EQ(DefaultReferencePath("counter.db"), "view_reference.png");
  EXPECT_EQ(readFrom({{"VIEW_REFERENCE_FILE", "/srv/ref.png"}}).settings.referencePath,
            "/srv/ref.png");
  // A variable that is set but empty counts as unset: the path falls back to the folder of
  // readFrom's DB_PATH.
  EXPECT_EQ(readFrom({{"VIEW_REFERENCE_FILE", ""}}).settings.referencePath,
            "/d/view_reference.png");
}

// Each value as the environment gives it: good ones are taken; malformed or
// out-of-range ones fall back to the default and are named once.
TEST(ViewGuardSettings, ValuesAreTakenOrFallBackNamed) {
  struct Case {
    const char* name;
    const char* value;
    // A pointer to member lets one loop check a different field per row. It fits only the double
    // fields; enabled and referencePath are covered by the other tests.
    double Settings::*field;
    double expected;
    const char* warning;  // nullptr: none
  };
  // The 0.2 row shows that the lower limit itself is accepted. "nan" and "inf" parse as numbers
  // and must be refused by the range check; since nan compares false with everything, a check for
  // "below min or above max" alone would let it through. The warnings quote a malformed value but
  // print an out-of-range one bare.
  const Case cases[] = {
      {"VIEW_CHECK_SEC", "2.5", &Settings::checkSec, 2.5, nullptr},
      {"VIEW_CHECK_SEC", "0.2", &Settings::checkSec, 0.2, nullptr},
      {"VIEW_CHECK_SEC", "0", &Settings::checkSec, 1,
       "Setting VIEW_CHECK_SEC=0 is outside 0.2 to 60; using the default 1"},
      {"VIEW_CHECK_SEC", "fast", &Settings::checkSec, 1,
       "Setting VIEW_CHECK_SEC=\"fast\" is not a decimal number; using the default 1"},
      {"VIEW_MAX_SHIFT_PX", "10", &Settings::maxShiftPx, 10, nullptr},
      {"VIEW_MAX_SHIFT_PX", "-3", &Settings::maxShiftPx, 6,
       "Setting VIEW_MAX_SHIFT_PX=-3 is outside 1e-06 to 1000000; using the default 6"},
      {"VIEW_MAX_SHIFT_PX", "0", &Settings::maxShiftPx, 6,
       "Setting VIEW_MAX_SHIFT_PX=0 is outside 1e-06 to 1000000; using the default 6"},
      {"VIEW_MAX_ROTATION_DEG", "0.5", &Settings::maxRotationDeg, 0.5, nullptr},
      {"VIEW_MAX_ROTATION_DEG", "nan", &Settings::maxRotationDeg, 1,
       "Setting VIEW_MAX_ROTATION_DEG=nan is outside 1e-06 to 180; using the default 1"},
      {"VIEW_MAX_SHARPNESS_DROP_PCT", "70", &Settings::maxSharpnessDropPct, 70, nullptr},
      {"VIEW_MAX_SHARPNESS_DROP_PCT", "100", &Settings::maxSharpnessDropPct, 50,
       "Setting VIEW_MAX_SHARPNESS_DROP_PCT=100 is outside 1 to 99; using the default 50"},
      {"VIEW_MAX_BRIGHTNESS_CHANGE_PCT", "60", &Settings::maxBrightnessChangePct, 60, nullptr},
      {"VIEW_MAX_BRIGHTNESS_CHANGE_PCT", "inf", &Settings::maxBrightnessChangePct, 35,
       "Setting VIEW_MAX_BRIGHTNESS_CHANGE_PCT=inf is outside 1 to 1000; using the default 35"},
      {"VIEW_MAX_COVERED_PCT", "150", &Settings::maxCoveredPct, 25,
       "Setting VIEW_MAX_COVERED_PCT=150 is outside 1 to 100; using the default 25"},
      {"VIEW_MAX_COVERED_PCT", "40", &Settings::maxCoveredPct, 40, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    const Read r = readFrom({{c.name, c.value}});
    EXPECT_EQ(r.settings.*c.field, c.expected);
    if (c.warning == nullptr) {
      EXPECT_TRUE(r.warnings.empty());
    } else {
      // Comparing the whole list demands exactly one warning with exactly this text, so a value
      // named twice fails too.
      EXPECT_EQ(r.warnings, std::vector<std::string>{c.warning});
    }
  }
}

// Only "false" turns the guard off; a word that is neither true nor false is
// named and leaves it on.
TEST(ViewGuardSettings, OnlyFalseTurnsTheGuardOff) {
  struct Case {
    const char* value;
    bool enabled;
    bool named;
  };
  // "FALSE" shows that letter case does not matter. "no" is not understood, so the guard stays on
  // and one warning appears, while an empty value stays on silently, as if unset.
  for (const Case& c : {Case{"false", false, false}, Case{"FALSE", false, false},
                        Case{"true", true, false}, Case{"no", true, true}, Case{"", true, false}}) {
    SCOPED_TRACE(c.value);
    const Read r = readFrom({{"VIEW_GUARD", c.value}});
    EXPECT_EQ(r.settings.enabled, c.enabled);
    // Only the number of warnings is checked here, not their wording.
    EXPECT_EQ(r.warnings.size(), c.named ? 1U : 0U);
  }
}

}  // namespace
}  // namespace viewguard
