#include "evidence/evidence.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace evidence {
namespace {

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

}  // namespace

bool IsSegmentName(std::string_view name) {
  // live_YYYYMMDD_HHMMSS.mp4
  constexpr std::string_view kPrefix = "live_";
  constexpr std::string_view kSuffix = ".mp4";
  constexpr size_t kLength = 24;
  return name.size() == kLength && name.starts_with(kPrefix) && name.ends_with(kSuffix) &&
         allDigits(name.substr(5, 8)) && name[13] == '_' && allDigits(name.substr(14, 6));
}

common::Result<std::string> SegmentPath(const std::string& outputDir, std::string_view name) {
  if (!IsSegmentName(name)) {
    return common::Fail("not a segment name", common::ErrorKind::kInvalid);
  }
  std::string path = outputDir;
  if (path.empty() || path.back() != '/') {
    path += '/';
  }
  path += name;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return common::Fail("segment deleted", common::ErrorKind::kNotFound);
    }
    return common::Fail(std::string("segment: ") + std::strerror(errno),
                        common::ErrorKind::kInvalid);
  }
  if (!S_ISREG(st.st_mode)) {
    return common::Fail("not a regular file", common::ErrorKind::kInvalid);
  }
  return path;
}

}  // namespace evidence
