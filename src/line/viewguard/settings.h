// The view guard's settings, read from the environment by the rules of the
// service's other settings (config::ParseFloat): a missing or malformed
// value, or one outside its range, takes the default.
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
// Threads: LoadSettings on the main thread at start-up (it reads the
// environment unguarded).
#pragma once

#include <string>

#include "line/viewguard/view_guard.h"

namespace viewguard {

// The settings from the environment; dbPath places the default reference
// file beside the database.
[[nodiscard]] Settings LoadSettings(const std::string& dbPath);

// The reference file's default place: "view_reference.png" in dbPath's
// folder (the working folder for a bare file name).
[[nodiscard]] std::string DefaultReferencePath(const std::string& dbPath);

}  // namespace viewguard
