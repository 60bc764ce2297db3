#include "line/evidence/clip_plan.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace evidence {
namespace {

using Seconds = std::chrono::duration<double>;

// The stretches of the recording a clip is cut from.
struct Stretch {
  std::vector<ClipPart> parts;
  int missing = 0;  // segments whose file retention deleted
};

// A failed read of the segment rows, whatever its kind.
std::unexpected<common::Error> databaseFail(const common::Error& cause) {
  return common::Fail("database: " + cause.message);
}

// The segments from the one named firstFile to the one named lastFile, by
// start; empty when either is not known or its start cannot be read.
common::Result<std::vector<SegmentRow>> segmentsBetween(const SegmentLookup& lookup,
                                                        const std::string& firstFile,
                                                        const std::string& lastFile) {
  auto first = lookup.segment(firstFile);
  auto last = lookup.segment(lastFile);
  if (!first || !last) {
    return databaseFail(first ? last.error() : first.error());
  }
  if (!first->has_value() || !last->has_value()) {
    return std::vector<SegmentRow>{};
  }
  const auto from = common::ParseRFC3339((*first)->started_at);
  const auto to = common::ParseRFC3339((*last)->started_at);
  if (!from || !to) {
    return std::vector<SegmentRow>{};
  }
  auto rows = lookup.around(*from, *to + std::chrono::milliseconds(1));
  if (!rows) {
    return databaseFail(rows.error());
  }
  return rows;
}

// The crossing of that track (the last one, should a track cross twice).
const CrossingRow* crossingOf(const BatchEvidence& b, const std::string& track) {
  const CrossingRow* crossing = nullptr;
  for (const CrossingRow& c : b.crossings) {
    if (std::to_string(c.track_id) == track) {
      crossing = &c;
    }
  }
  return crossing;
}

// Around one crossing's frame, within its own segment.
common::Result<Stretch> crossingStretch(const CrossingRow& crossing, const SegmentLookup& lookup,
                                        const std::string& outputDir) {
  auto segments = segmentsBetween(lookup, crossing.segment_file, crossing.segment_file);
  if (!segments) {
    return std::unexpected(segments.error());
  }
  Stretch s;
  s.parts = PlanBetween(outputDir, *segments, crossing.segment_file,
                        crossing.segment_offset - Seconds(kClipBeforeCrossing).count(),
                        crossing.segment_file,
                        crossing.segment_offset + Seconds(kClipAfterCrossing).count(), &s.missing);
  if (segments->empty()) {
    s.missing = 1;  // its segment is not known (any more)
  }
  return s;
}

// The shares of the segments opened after lastFile's, up to `until`: from
// each one's start. Their rows or files that cannot be had are left out.
std::vector<ClipPart> laterParts(const SegmentLookup& lookup, const std::string& outputDir,
                                 const std::string& lastFile, common::TimePoint until) {
  std::vector<ClipPart> parts;
  const auto lastStarted = lookup.segment(lastFile);
  if (!lastStarted || !lastStarted->has_value()) {
    return parts;
  }
  const auto began = common::ParseRFC3339((*lastStarted)->started_at);
  if (!began) {
    return parts;
  }
  const auto later = lookup.around(*began + std::chrono::milliseconds(1), until);
  if (!later) {
    return parts;
  }
  for (const SegmentRow& s : *later) {
    const auto started = common::ParseRFC3339(s.started_at);
    if (s.file_name == lastFile || !started || *started <= *began) {
      continue;
    }
    auto path = SegmentPath(outputDir, s.file_name);
    if (path) {
      parts.push_back(ClipPart{*path, 0, Seconds(until - *started).count()});
    }
  }
  return parts;
}

// From a little before the first recorded chicken to a little after the
// close, by the crossings' segments and offsets.
common::Result<Stretch> recordedStretch(const CrossingRow& first, const CrossingRow& last,
                                        common::TimePoint lastAt, common::TimePoint end,
                                        const SegmentLookup& lookup, const std::string& outputDir) {
  auto segments = segmentsBetween(lookup, first.segment_file, last.segment_file);
  if (!segments) {
    return std::unexpected(segments.error());
  }
  const double margin = Seconds(kClipBatchMargin).count();
  const double tail = std::max(0.0, Seconds(end - lastAt).count()) + 1.0 + margin;
  Stretch s;
  s.parts = PlanBetween(outputDir, *segments, first.segment_file, first.segment_offset - margin,
                        last.segment_file, last.segment_offset + tail, &s.missing);
  // The close may lie in a later segment: its share is added by time.
  if (!s.parts.empty()) {
    for (ClipPart& part :
         laterParts(lookup, outputDir, last.segment_file, end + kClipBatchMargin)) {
      s.parts.push_back(std::move(part));
    }
  }
  return s;
}

// The batch's wall-clock times, with a margin at both ends.
common::Result<Stretch> wallClockStretch(const BatchEvidence& b, const SegmentLookup& lookup,
                                         const std::string& outputDir) {
  const auto start = common::ParseRFC3339(b.start_time);
  const auto end = common::ParseRFC3339(b.end_time);
  if (!start || !end) {
    return common::Fail("the batch's times cannot be read", common::ErrorKind::kInvalid);
  }
  const common::TimePoint from = *start - kClipBatchMargin;
  const common::TimePoint to = *end + kClipBatchMargin;
  auto segments = lookup.around(from, to);
  if (!segments) {
    return databaseFail(segments.error());
  }
  Stretch s;
  s.parts = PlanClip(outputDir, *segments, from, to, &s.missing);
  return s;
}

common::Result<Stretch> batchStretch(const BatchEvidence& b, const SegmentLookup& lookup,
                                     const std::string& outputDir) {
  const CrossingRow* first = nullptr;
  const CrossingRow* last = nullptr;
  for (const CrossingRow& c : b.crossings) {
    if (!c.segment_file.empty()) {
      first = first != nullptr ? first : &c;
      last = &c;
    }
  }
  const auto end = common::ParseRFC3339(b.end_time);
  const auto lastAt = last != nullptr ? common::ParseRFC3339(last->crossed_at)
                                      : common::Result<common::TimePoint>(common::Fail(""));
  if (first != nullptr && end && lastAt) {
    return recordedStretch(*first, *last, *lastAt, *end, lookup, outputDir);
  }
  return wallClockStretch(b, lookup, outputDir);
}

}  // namespace

common::Result<ClipPlan> PlanBatchClip(const BatchEvidence& b, const ClipChoice& choice,
                                       const SegmentLookup& segments,
                                       const std::string& outputDir) {
  ClipPlan plan;
  plan.name = "batch_" + b.counting_date + "_" + std::to_string(b.batch_number);
  common::Result<Stretch> stretch = Stretch{};
  if (choice.track) {
    const CrossingRow* crossing = crossingOf(b, *choice.track);
    if (crossing == nullptr) {
      return common::Fail("no crossing of track \"" + *choice.track + "\" in this batch",
                          common::ErrorKind::kNotFound);
    }
    if (crossing->segment_file.empty()) {
      return common::Fail("this crossing was not recorded", common::ErrorKind::kNotFound);
    }
    stretch = crossingStretch(*crossing, segments, outputDir);
    plan.name += "_track_" + *choice.track;
  } else {
    stretch = batchStretch(b, segments, outputDir);
  }
  if (!stretch) {
    return std::unexpected(stretch.error());
  }
  if (stretch->parts.empty()) {
    return common::Fail(stretch->missing > 0 ? "the video of that time was deleted by retention"
                                             : "nothing was recorded in that time",
                        common::ErrorKind::kNotFound);
  }
  plan.parts = std::move(stretch->parts);
  plan.missing = stretch->missing;
  return plan;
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
