#include "evidence/evidence.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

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

std::vector<ClipPart> PlanClip(const std::string& outputDir,
                               const std::vector<SegmentRow>& segments, common::TimePoint from,
                               common::TimePoint to, int* missing) {
  std::vector<ClipPart> parts;
  int gone = 0;
  for (size_t i = 0; i < segments.size(); ++i) {
    // Two openings in one second share a name: the later file replaced the
    // earlier one, so only the last row of a run of equal names counts.
    if (i + 1 < segments.size() && segments[i + 1].file_name == segments[i].file_name) {
      continue;
    }
    const common::Result<common::TimePoint> start = common::ParseRFC3339(segments[i].started_at);
    if (!start) {
      continue;
    }
    const double fromSec = std::chrono::duration<double>(from - *start).count();
    const double toSec = std::chrono::duration<double>(to - *start).count();
    if (toSec <= 0) {
      continue;
    }
    if (i + 1 < segments.size()) {
      const auto next = common::ParseRFC3339(segments[i + 1].started_at);
      if (next && *next <= from) {
        continue;  // the next segment holds the start
      }
    }
    common::Result<std::string> path = SegmentPath(outputDir, segments[i].file_name);
    if (!path) {
      ++gone;
      continue;
    }
    parts.push_back(ClipPart{*path, std::max(0.0, fromSec), toSec});
  }
  if (missing != nullptr) {
    *missing = gone;
  }
  return parts;
}

std::vector<ClipPart> PlanBetween(const std::string& outputDir,
                                  const std::vector<SegmentRow>& segments,
                                  const std::string& fromFile, double fromSec,
                                  const std::string& toFile, double toSec, int* missing) {
  std::vector<ClipPart> parts;
  int gone = 0;
  // The last row of each name (a name used twice holds the later file).
  std::optional<size_t> first, last;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (segments[i].file_name == fromFile) {
      first = i;
    }
    if (segments[i].file_name == toFile) {
      last = i;
    }
  }
  if (first && last && *first <= *last) {
    for (size_t i = *first; i <= *last; ++i) {
      if (i + 1 <= *last && segments[i + 1].file_name == segments[i].file_name) {
        continue;
      }
      common::Result<std::string> path = SegmentPath(outputDir, segments[i].file_name);
      if (!path) {
        ++gone;
        continue;
      }
      const double from = i == *first ? std::max(0.0, fromSec) : 0.0;
      const double to = i == *last ? toSec : std::numeric_limits<double>::infinity();
      if (to > from) {
        parts.push_back(ClipPart{*path, from, to});
      }
    }
  }
  if (missing != nullptr) {
    *missing = gone;
  }
  return parts;
}

}  // namespace evidence
