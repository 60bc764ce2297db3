// Which stretches of the recorded segments a clip is cut from: the clip of a
// stored batch or of one of its crossings, planned from the batch's rows and
// the recorder's segment rows, before WriteClip copies the video.
//
// Positions come from the crossings' own segments and offsets (the
// recording's time), so a cut is right whatever the wall clock did; only a
// batch without recorded crossings is cut by its wall-clock times. Segments
// whose file retention has deleted are left out and counted.
//
// Threads: any; each call is independent. A plan reads nothing but the rows
// it is given (or reads them through the lookup it is given) and whether
// each segment's file is in OUTPUT_DIR.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "line/evidence/clip.h"
#include "line/evidence/evidence.h"
#include "shared/common/error.h"
#include "shared/common/timefmt.h"

namespace evidence {

// A batch and its crossings as the batch store reads them.
using batchstore::BatchEvidence;
using batchstore::CrossingRow;

// A crossing's clip: from a little before its frame to a little after.
inline constexpr std::chrono::seconds kClipBeforeCrossing{4};
inline constexpr std::chrono::seconds kClipAfterCrossing{4};
// A batch's clip starts a little before its first chicken and ends a little
// after its close (both are whole seconds).
inline constexpr std::chrono::seconds kClipBatchMargin{2};

// What a download asks for.
struct ClipChoice {
  // The track id of the crossing as the client wrote it ("17"); nullopt for
  // the whole batch.
  std::optional<std::string> track;
};

// The recorder's segment rows of this camera, as the batch reader gives
// them (its Segment and SegmentsAround); a failed read fails the plan.
struct SegmentLookup {
  std::function<common::Result<std::optional<SegmentRow>>(const std::string& fileName)> segment;
  std::function<common::Result<std::vector<SegmentRow>>(common::TimePoint from,
                                                        common::TimePoint to)>
      around;
};

// A clip ready for WriteClip.
struct ClipPlan {
  // The download's name without ".mp4": "batch_2026-03-10_3", or
  // "batch_2026-03-10_3_track_17" for a crossing's clip.
  std::string name;
  std::vector<ClipPart> parts;  // in the recording's order; never empty
  int missing = 0;              // segments of the stretch deleted by retention
};

// The clip of batch `b` that `choice` asks for, from the segment files in
// outputDir.
// - A crossing's clip (the last crossing of that track) runs from
//   kClipBeforeCrossing before its frame to kClipAfterCrossing after it,
//   within the segment that holds the frame.
// - The batch's clip runs from kClipBatchMargin before its first recorded
//   crossing, over every segment to its last recorded crossing's, and on
//   from that crossing for its time to the batch's close (whole seconds,
//   hence 1 s more) and kClipBatchMargin. When that end lies in later
//   segments, their shares are added by time; a later one whose file is gone
//   is left out, not counted.
// - A batch without recorded crossings (or whose last one's time cannot be
//   read) is cut from kClipBatchMargin before its start to kClipBatchMargin
//   after its end, by wall-clock time.
// Fails with kNotFound when there is nothing to cut, saying why: no crossing
// of that track in the batch, a crossing that was not recorded, video
// deleted by retention, or nothing recorded in that time (also when the
// crossings' segments are not known or are in the wrong order). Fails with
// "database: <cause>" (kOther) when a read of `segments` fails, and with
// kInvalid when the batch's times cannot be read.
[[nodiscard]] common::Result<ClipPlan> PlanBatchClip(const BatchEvidence& b,
                                                     const ClipChoice& choice,
                                                     const SegmentLookup& segments,
                                                     const std::string& outputDir);

// The stretches of the segments (by start, as SegmentsAround gives them)
// that hold [from, to]: each segment is taken to last until the next one
// opened. Segments whose file is gone are left out and counted in *missing.
[[nodiscard]] std::vector<ClipPart> PlanClip(const std::string& outputDir,
                                             const std::vector<SegmentRow>& segments,
                                             common::TimePoint from, common::TimePoint to,
                                             int* missing = nullptr);

// The video from `fromSec` into segment `fromFile` to `toSec` into segment
// `toFile` (both in the recording's own time, as crossings' offsets are),
// over every segment between them in `segments` (by start). A `fromSec`
// below 0 starts at the segment's start; a `toSec` past its end ends with the
// segment. Empty when either file is not among the segments or they are in
// the wrong order. Segments whose file is gone are left out and counted in
// *missing.
[[nodiscard]] std::vector<ClipPart> PlanBetween(const std::string& outputDir,
                                                const std::vector<SegmentRow>& segments,
                                                const std::string& fromFile, double fromSec,
                                                const std::string& toFile, double toSec,
                                                int* missing = nullptr);

}  // namespace evidence
