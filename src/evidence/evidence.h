// What backs a stored batch's count on video: the service's own segment
// files, and the stretches of them that a clip of an interval needs, for
// the web page and the API. The rows they are planned from (the recorder's
// `segments`, a batch's crossings and outages) are read through the batch
// store's Reader (batchstore/reader.h).
//
// Segment files are served only when they are the service's own: the name
// has the recorder's form "live_YYYYMMDD_HHMMSS.mp4" (so no directory part
// and no way out of OUTPUT_DIR), the recorder recorded it in `segments` for
// this camera, and the file in OUTPUT_DIR is a regular file (not a symbolic
// link). A crossing whose segment retention has deleted says so.
//
// Threads: any; the functions are pure or read only the file system.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "batchstore/reader.h"
#include "common/error.h"
#include "common/timefmt.h"
#include "evidence/clip.h"

namespace evidence {

// The segments as the batch store reads them.
using batchstore::SegmentRow;

// True for a bare name of the recorder's form "live_YYYYMMDD_HHMMSS.mp4".
[[nodiscard]] bool IsSegmentName(std::string_view name);

// The path of the segment file `name` in outputDir when it is a regular
// file there; kNotFound when it is missing (deleted by retention), kInvalid
// when the name is not a segment's or the path is not a regular file.
[[nodiscard]] common::Result<std::string> SegmentPath(const std::string& outputDir,
                                                      std::string_view name);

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
