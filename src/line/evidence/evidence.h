// What backs a stored batch's count on video: the service's own segment
// files, which the web page and the API may serve (clips of them are
// planned in clip_plan.h). The rows behind them (the recorder's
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

#include "line/batchstore/reader.h"
#include "shared/common/error.h"
#include "shared/common/timefmt.h"

namespace evidence {

// The segments as the batch store reads them.
using batchstore::SegmentRow;

// True for a bare name of the recorder's form "live_YYYYMMDD_HHMMSS.mp4"
// (the recorder's own rule, recorder::IsSegmentName).
[[nodiscard]] bool IsSegmentName(std::string_view name);

// The path of the segment file `name` in outputDir when it is a regular
// file there; kNotFound when it is missing (deleted by retention), kInvalid
// when the name is not a segment's or the path is not a regular file.
[[nodiscard]] common::Result<std::string> SegmentPath(const std::string& outputDir,
                                                      std::string_view name);

}  // namespace evidence
