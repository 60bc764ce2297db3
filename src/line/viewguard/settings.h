// The view guard's settings as the guard uses them, made of the values that
// config::Load read by their declarations (declared_settings.h): a
// malformed value, or a number outside its range, took the default there
// and was named on standard error.
//
//   VIEW_GUARD                     true; "false" turns the guard off
//   VIEW_CHECK_SEC                 1     seconds between checks, 0.2..60
//   VIEW_MAX_SHIFT_PX              6     frame pixels, > 0
//   VIEW_MAX_ROTATION_DEG          1     degrees, > 0
//   VIEW_MAX_SHARPNESS_DROP_PCT    50    1..99
//   VIEW_MAX_BRIGHTNESS_CHANGE_PCT 35    1..1000
//   VIEW_MAX_COVERED_PCT           25    1..100
//   VIEW_REFERENCE_FILE            view_reference.png beside DB_PATH
//
// Pure functions; any thread.
#pragma once

#include <string>

#include "line/viewguard/view_guard.h"

namespace config {
struct Config;
}  // namespace config

namespace viewguard {

// The guard's settings of the service's; an unset VIEW_REFERENCE_FILE
// places the reference beside the database.
[[nodiscard]] Settings SettingsFrom(const config::Config& cfg);

// The reference file's default place: "view_reference.png" in dbPath's
// folder (the working folder for a bare file name).
[[nodiscard]] std::string DefaultReferencePath(const std::string& dbPath);

}  // namespace viewguard
