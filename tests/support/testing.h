// Helpers for the project's tests: a temporary directory, scoped environment
// variables and time zone, and the emulator that runs a cross build's
// programs. Linked by every test binary (target test_support_common).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace support {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes out of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() / name, as text.
  std::string File(const std::string& name) const;

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) environment variables for the life of the
// object and restores their earlier values afterwards.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const std::string& name, const std::optional<std::string>& value);

 private:
  struct Saved {
    std::string name;
    std::optional<std::string> value;
  };
  std::vector<Saved> saved_;
};

// Replaces the TZ variable and re-reads the zone; restores it afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const std::string& zone);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> old_;
};

// The words to put before a program of this build to run it: none on the
// machine the build is for; under a cross build's tests on another
// architecture, the emulator and its arguments, read from the environment
// variable KORVEL_TEST_EMULATOR (words separated by blanks), which CTest sets
// for such a build. Tests that start this build's programs (a death test's
// re-executed binary, the service) start them through it.
std::vector<std::string> EmulatorCommand();

}  // namespace support
