/*
 * Changes process-wide or disk state for a test and undoes it on destruction. Each scoped class
 * records what it needs at the change: the directory's name, or the variable's old value. The
 * environment is shared by all threads, so none should read it during a change.
 */
#include "support/testing.h"

#include <stdlib.h>
#include <time.h>

#include <sstream>
#include <stdexcept>
#include <system_error>

namespace support {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "korvel-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so pattern then holds the real path.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::File(const std::string& name) const { return (path_ / name).string(); }

ScopedEnv::~ScopedEnv() {
  // Undone newest first: for an unset variable set to "1" and then "2", this restores "1" and then
  // unsets it.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->value) {
      setenv(it->name.c_str(), it->value->c_str(), 1);
    } else {
      unsetenv(it->name.c_str());
    }
  }
}

void ScopedEnv::Set(const std::string& name, const std::optional<std::string>& value) {
  const char* old = getenv(name.c_str());
  saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}

ScopedTimeZone::ScopedTimeZone(const std::string& zone) {
  const char* old = getenv("TZ");
  if (old != nullptr) {
    old_ = old;
  }
  setenv("TZ", zone.c_str(), 1);
  // Makes the C library take up the new TZ value.
  tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  if (old_) {
    setenv("TZ", old_->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

std::vector<std::string> EmulatorCommand() {
  std::vector<std::string> words;
  const char* value = getenv("KORVEL_TEST_EMULATOR");
  std::istringstream in(value != nullptr ? value : "");
  for (std::string word; in >> word;) {
    words.push_back(word);
  }
  return words;
}

}  // namespace support
