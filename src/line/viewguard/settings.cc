#include "line/viewguard/settings.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "line/config/config.h"

namespace viewguard {
namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    return std::nullopt;
  }
  return std::string(value);
}

// The number in `name` when it parses and lies in [low, high]; else `fallback`.
double number(const char* name, double fallback, double low, double high) {
  const std::optional<std::string> text = env(name);
  if (!text) {
    return fallback;
  }
  const std::optional<double> value = config::ParseFloat(*text);
  if (!value || !std::isfinite(*value) || *value < low || *value > high) {
    return fallback;
  }
  return *value;
}

}  // namespace

std::string DefaultReferencePath(const std::string& dbPath) {
  const std::filesystem::path folder = std::filesystem::path(dbPath).parent_path();
  return (folder / "view_reference.png").string();
}

Settings LoadSettings(const std::string& dbPath) {
  const Settings defaults;
  Settings s;
  const std::optional<std::string> on = env("VIEW_GUARD");
  // On by default: only "false" (any letter case) turns it off.
  std::string word = on.value_or("");
  std::transform(word.begin(), word.end(), word.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  s.enabled = word != "false";
  s.checkSec = number("VIEW_CHECK_SEC", defaults.checkSec, 0.2, 60);
  s.maxShiftPx = number("VIEW_MAX_SHIFT_PX", defaults.maxShiftPx, 1e-6, 1e6);
  s.maxRotationDeg = number("VIEW_MAX_ROTATION_DEG", defaults.maxRotationDeg, 1e-6, 180);
  s.maxSharpnessDropPct =
      number("VIEW_MAX_SHARPNESS_DROP_PCT", defaults.maxSharpnessDropPct, 1, 99);
  s.maxBrightnessChangePct =
      number("VIEW_MAX_BRIGHTNESS_CHANGE_PCT", defaults.maxBrightnessChangePct, 1, 1000);
  s.maxCoveredPct = number("VIEW_MAX_COVERED_PCT", defaults.maxCoveredPct, 1, 100);
  s.referencePath = env("VIEW_REFERENCE_FILE").value_or(DefaultReferencePath(dbPath));
  return s;
}

}  // namespace viewguard
