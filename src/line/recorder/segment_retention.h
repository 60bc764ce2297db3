// Retention of the recorded segments: which of the service's own segment
// files to delete so that the recordings stay within their limits and the
// disk keeps its free-space floor.
//
// Three limits, each 0 for "none": the total size of the segment files, the
// age of a segment (time since it was last written) and the free space of
// the file system that holds them. Only files in the segment directory whose
// names have the recorder's form (IsSegmentName, segment_name.h) and that
// are regular files (not symbolic links, not directories) are ever
// candidates; the segment being written never is. Candidates go oldest first (by modification time,
// then by name).
//
// planRetention is the pure rule; listSegments and freeBytes read the file
// system. The recorder runs them on its own thread (never on the frame
// loop), once per second of recorded video and at each new segment.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace recorder {

struct RetentionLimits {
  int64_t maxBytes = 0;             // total size of the segment files; 0: no limit
  std::chrono::seconds keepFor{0};  // age after which a segment goes; 0: no limit
  int64_t minFreeBytes = 0;         // free space to keep on the file system; 0: none
};

// One finished segment file.
struct SegmentFile {
  std::string path;
  int64_t bytes = 0;           // file size (counts toward maxBytes)
  int64_t allocatedBytes = 0;  // space on disk that deleting it gives back
  std::chrono::system_clock::time_point modified;
};

// Why a segment is deleted (for its console line).
enum class RetentionReason { kAge, kTotalSize, kFreeSpace };

struct RetentionStep {
  std::string path;
  RetentionReason reason;
};

struct RetentionPlan {
  std::vector<RetentionStep> remove;  // oldest first
  // True when the floor is not reached even after every deletion: recording
  // has to wait for space.
  bool belowFloor = false;
};

// The deletions that bring `finished` within `limits`, given the size of
// the segment being written (counts toward maxBytes, never deleted) and the
// free space now. `spared`, when given, is left out of the free-space rule
// only (the segment closed when recording paused stays until it resumes).
// Pure; `finished` in any order.
[[nodiscard]] RetentionPlan planRetention(std::vector<SegmentFile> finished, int64_t currentBytes,
                                          int64_t freeBytes, const RetentionLimits& limits,
                                          std::chrono::system_clock::time_point now,
                                          const std::optional<std::string>& spared = std::nullopt);

// The regular files named like segments in `dir`, except `exclude` (the
// segment being written). An unreadable directory gives an empty list.
[[nodiscard]] std::vector<SegmentFile> listSegments(const std::string& dir,
                                                    const std::string& exclude);

// The segment file at `path`, when it is a regular file.
[[nodiscard]] std::optional<SegmentFile> statSegment(const std::string& path);

// Space available to the service on the file system holding `dir`;
// nullopt when it cannot be read.
[[nodiscard]] std::optional<int64_t> freeBytes(const std::string& dir);

}  // namespace recorder
