/*
 * Picks the finished segments to delete and reads the file facts that choice rests on.
 * listSegments turns directory entries into SegmentFile values through statSegment. planRetention
 * sorts them and runs three rules in turn over one running total and free-space figure, so a file
 * taken by one rule already counts for the next. The result is only a plan; no file is deleted
 * here.
 */
#include "line/recorder/segment_retention.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "line/recorder_names/segment_name.h"

namespace recorder {
namespace {

bool olderFirst(const SegmentFile& a, const SegmentFile& b) {
  if (a.modified != b.modified) {
    return a.modified < b.modified;
  }
  return a.path < b.path;
}

}  // namespace

RetentionPlan planRetention(std::vector<SegmentFile> finished, int64_t currentBytes,
                            int64_t freeBytes, const RetentionLimits& limits,
                            std::chrono::system_clock::time_point now,
                            const std::optional<std::string>& spared) {
  std::sort(finished.begin(), finished.end(), olderFirst);
  RetentionPlan plan;
  std::vector<bool> gone(finished.size(), false);
  // kAge is just a filler: a reason is read only where gone is set, and take sets both.
  std::vector<RetentionReason> reasons(finished.size(), RetentionReason::kAge);
  int64_t total = currentBytes;
  for (const SegmentFile& f : finished) {
    total += f.bytes;
  }
  // Books a deletion as if it were done. Taking a file twice would count its space twice, hence
  // the gone checks in steps 2 and 3.
  const auto take = [&](size_t i, RetentionReason reason) {
    gone[i] = true;
    total -= finished[i].bytes;
    freeBytes += finished[i].allocatedBytes;
    reasons[i] = reason;
  };

  // Step 1: segments past their age.
  if (limits.keepFor.count() > 0) {
    for (size_t i = 0; i < finished.size(); ++i) {
      // A segment exactly keepFor old stays, and so does one dated in the future, whose age is
      // negative.
      if (now - finished[i].modified > limits.keepFor) {
        take(i, RetentionReason::kAge);
      }
    }
  }
  // Step 2: the oldest until the total fits.
  if (limits.maxBytes > 0) {
    for (size_t i = 0; i < finished.size() && total > limits.maxBytes; ++i) {
      if (!gone[i]) {
        take(i, RetentionReason::kTotalSize);
      }
    }
  }
  // Step 3: the oldest until the floor is reached.
  if (limits.minFreeBytes > 0) {
    for (size_t i = 0; i < finished.size() && freeBytes < limits.minFreeBytes; ++i) {
      // An unset spared equals no path, so then every remaining file is a candidate.
      if (!gone[i] && finished[i].path != spared) {
        take(i, RetentionReason::kFreeSpace);
      }
    }
    plan.belowFloor = freeBytes < limits.minFreeBytes;
  }
  // Oldest first, whichever rule took them.
  for (size_t i = 0; i < finished.size(); ++i) {
    if (gone[i]) {
      plan.remove.push_back({finished[i].path, reasons[i]});
    }
  }
  return plan;
}

std::vector<SegmentFile> listSegments(const std::string& dir, const std::string& exclude) {
  std::vector<SegmentFile> found;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    return found;
  }
  const std::filesystem::path excluded = std::filesystem::path(exclude).lexically_normal();
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) {
      break;
    }
    const std::filesystem::path& path = it->path();
    // Both sides are normalised, so a doubled separator in one spelling cannot let the segment
    // being written into the list.
    if (!IsSegmentName(path.filename().string()) || path.lexically_normal() == excluded) {
      continue;
    }
    if (std::optional<SegmentFile> f = statSegment(path.string())) {
      found.push_back(std::move(*f));
    }
  }
  return found;
}

std::optional<SegmentFile> statSegment(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;  // symbolic links, directories and the like are never ours
  }
  SegmentFile f;
  f.path = std::filesystem::path(path).lexically_normal().string();
  f.bytes = st.st_size;
  // st_blocks counts 512-byte units, whatever the block size of the file system.
  f.allocatedBytes = static_cast<int64_t>(st.st_blocks) * 512;
  f.modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return f;
}

std::optional<int64_t> freeBytes(const std::string& dir) {
  struct statvfs vfs {};
  if (::statvfs(dir.c_str(), &vfs) != 0) {
    return std::nullopt;
  }
  // f_bavail leaves out blocks reserved for the superuser and is counted in f_frsize units, not
  // f_bsize.
  return static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
}

}  // namespace recorder
