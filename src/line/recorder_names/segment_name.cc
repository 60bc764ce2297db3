/*
 * Builds segment file names from a time and recognizes them again. SegmentName renders the local
 * time, FreeSegmentPath tries such names in a folder until the callback reports one free, and
 * IsSegmentName checks a name at fixed offsets. Builder and checker share the prefix and suffix
 * but not the date layout, so a change to the format string must be matched in the offsets.
 */
#include "line/recorder_names/segment_name.h"

#include <time.h>

#include <filesystem>

#include "shared/common/timefmt.h"

namespace recorder {
namespace {

constexpr std::string_view kPrefix = "live_";
constexpr std::string_view kSuffix = ".mp4";
// live_ + YYYYMMDD + _ + HHMMSS + .mp4
constexpr size_t kDateAt = 5;
constexpr size_t kDateDigits = 8;
constexpr size_t kSeparatorAt = kDateAt + kDateDigits;
constexpr size_t kTimeAt = kSeparatorAt + 1;
constexpr size_t kTimeDigits = 6;
// The last 4 is the length of kSuffix: 5 + 8 + 1 + 6 + 4 = 24 characters without a copy number.
constexpr size_t kLength = kTimeAt + kTimeDigits + 4;
constexpr size_t kMaxCopyDigits = 4;

bool allDigits(std::string_view s) {
  for (const char c : s) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string SegmentName(std::chrono::system_clock::time_point wall, int copy) {
  const std::tm local = common::LocalTime(wall);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
  std::string name(kPrefix);
  name.append(stamp);
  if (copy >= 2) {
    name.push_back('_');
    name.append(std::to_string(copy));
  }
  name.append(kSuffix);
  return name;
}

std::string FreeSegmentPath(const std::string& dir, std::chrono::system_clock::time_point wall,
                            const std::function<bool(const std::string&)>& taken) {
  const std::filesystem::path folder(dir);
  std::string path = (folder / SegmentName(wall)).lexically_normal().string();
  for (int copy = 2; taken(path) && copy <= 9999; ++copy) {
    path = (folder / SegmentName(wall, copy)).lexically_normal().string();
  }
  return path;
}

bool IsSegmentName(std::string_view name) {
  // The length test must come first: the fixed offsets after it need a name this long.
  if (name.size() < kLength || !name.starts_with(kPrefix) || !name.ends_with(kSuffix) ||
      !allDigits(name.substr(kDateAt, kDateDigits)) || name[kSeparatorAt] != '_' ||
      !allDigits(name.substr(kTimeAt, kTimeDigits))) {
    return false;
  }
  if (name.size() == kLength) {
    return true;
  }
  // "_<copy>": 2 to 9999, no leading zero.
  const std::string_view copy =
      name.substr(kTimeAt + kTimeDigits, name.size() - kLength);  // with its '_'
  if (copy.size() < 2 || copy.size() > kMaxCopyDigits + 1 || copy[0] != '_' ||
      !allDigits(copy.substr(1)) || copy[1] == '0') {
    return false;
  }
  // A single digit must be 2 or more, so "_1" fails, while "_10" passes by its length alone.
  return copy.size() > 2 || copy[1] >= '2';
}

std::string RawSegmentDir(const std::string& outputDir) {
  return (std::filesystem::path(outputDir) / kRawFolder).lexically_normal().string();
}

}  // namespace recorder
