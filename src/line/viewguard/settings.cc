/*
 * Copies the values config::Load has already checked into the guard's Settings, with no range
 * check of its own, and derives the reference picture's path when none is set.
 */
#include "line/viewguard/settings.h"

#include <filesystem>

#include "line/config/config.h"

namespace viewguard {

std::string DefaultReferencePath(const std::string& dbPath) {
  // For "counter.db" the parent path is empty, and joining onto it adds no separator.
  const std::filesystem::path folder = std::filesystem::path(dbPath).parent_path();
  return (folder / "view_reference.png").string();
}

Settings SettingsFrom(const config::Config& cfg) {
  Settings s;
  s.enabled = cfg.ViewGuard;
  s.checkSec = cfg.ViewCheckSec;
  s.maxShiftPx = cfg.ViewMaxShiftPx;
  s.maxRotationDeg = cfg.ViewMaxRotationDeg;
  s.maxSharpnessDropPct = cfg.ViewMaxSharpnessDropPct;
  s.maxBrightnessChangePct = cfg.ViewMaxBrightnessChangePct;
  s.maxCoveredPct = cfg.ViewMaxCoveredPct;
  s.referencePath =
      cfg.ViewReferenceFile.empty() ? DefaultReferencePath(cfg.DBPath) : cfg.ViewReferenceFile;
  return s;
}

}  // namespace viewguard
