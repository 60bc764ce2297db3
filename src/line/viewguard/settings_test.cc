#include "line/viewguard/settings.h"

#include <gtest/gtest.h>

#include "support/testing.h"

namespace viewguard {
namespace {

TEST(ViewGuardSettings, DefaultsPlaceTheReferenceBesideTheDatabase) {
  support::ScopedEnv env;
  for (const char* name :
       {"VIEW_GUARD", "VIEW_CHECK_SEC", "VIEW_MAX_SHIFT_PX", "VIEW_MAX_ROTATION_DEG",
        "VIEW_MAX_SHARPNESS_DROP_PCT", "VIEW_MAX_BRIGHTNESS_CHANGE_PCT", "VIEW_MAX_COVERED_PCT",
        "VIEW_REFERENCE_FILE"}) {
    env.Set(name, std::nullopt);
  }
  const Settings s = LoadSettings("/var/lib/korvel/korvel_counter.db");
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.checkSec, 1);
  EXPECT_EQ(s.maxShiftPx, 6);
  EXPECT_EQ(s.maxRotationDeg, 1);
  EXPECT_EQ(s.maxSharpnessDropPct, 50);
  EXPECT_EQ(s.maxBrightnessChangePct, 35);
  EXPECT_EQ(s.maxCoveredPct, 25);
  EXPECT_EQ(s.referencePath, "/var/lib/korvel/view_reference.png");
  EXPECT_EQ(DefaultReferencePath("counter.db"), "view_reference.png");
}

// Each value as the environment gives it: good ones are taken, malformed or
// out-of-range ones fall back to the default.
TEST(ViewGuardSettings, ValuesAreTakenOrFallBack) {
  struct Case {
    const char* name;
    const char* value;
    double Settings::*field;
    double expected;
  };
  const Case cases[] = {
      {"VIEW_CHECK_SEC", "2.5", &Settings::checkSec, 2.5},
      {"VIEW_CHECK_SEC", "0", &Settings::checkSec, 1},
      {"VIEW_CHECK_SEC", "fast", &Settings::checkSec, 1},
      {"VIEW_MAX_SHIFT_PX", "10", &Settings::maxShiftPx, 10},
      {"VIEW_MAX_SHIFT_PX", "-3", &Settings::maxShiftPx, 6},
      {"VIEW_MAX_ROTATION_DEG", "0.5", &Settings::maxRotationDeg, 0.5},
      {"VIEW_MAX_ROTATION_DEG", "nan", &Settings::maxRotationDeg, 1},
      {"VIEW_MAX_SHARPNESS_DROP_PCT", "70", &Settings::maxSharpnessDropPct, 70},
      {"VIEW_MAX_SHARPNESS_DROP_PCT", "100", &Settings::maxSharpnessDropPct, 50},
      {"VIEW_MAX_BRIGHTNESS_CHANGE_PCT", "60", &Settings::maxBrightnessChangePct, 60},
      {"VIEW_MAX_COVERED_PCT", "150", &Settings::maxCoveredPct, 25},
      {"VIEW_MAX_COVERED_PCT", "40", &Settings::maxCoveredPct, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    support::ScopedEnv env;
    env.Set(c.name, c.value);
    EXPECT_EQ(LoadSettings("/d/x.db").*c.field, c.expected);
  }
}

TEST(ViewGuardSettings, OnlyFalseTurnsTheGuardOff) {
  struct Case {
    const char* value;
    bool enabled;
  };
  for (const Case& c : {Case{"false", false}, Case{"FALSE", false}, Case{"true", true},
                        Case{"no", true}, Case{"", true}}) {
    SCOPED_TRACE(c.value);
    support::ScopedEnv env;
    env.Set("VIEW_GUARD", c.value);
    EXPECT_EQ(LoadSettings("/d/x.db").enabled, c.enabled);
  }
}

}  // namespace
}  // namespace viewguard
