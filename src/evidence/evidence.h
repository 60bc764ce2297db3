// What backs a stored batch's count: its crossings (each counted chicken,
// its time and where its frame is in the recorded video), the camera's
// outages inside it, and the service's own segment files, for the web page
// and the API.
//
// Reader keeps its own read-only SQLite connection to the batch database
// (WAL: it reads beside the store's writer and sees each write whole or not
// at all) and reads only the rows of one camera name and object label.
// Every value is bound as a statement parameter.
//
// Segment files are served only when they are the service's own: the name
// has the recorder's form "live_YYYYMMDD_HHMMSS.mp4" (so no directory part
// and no way out of OUTPUT_DIR), the recorder recorded it in `segments` for
// this camera, and the file in OUTPUT_DIR is a regular file (not a symbolic
// link). A crossing whose segment retention has deleted says so.
//
// Threads: any; SQLite serializes the calls on the connection. The free
// functions are pure or read only the file system.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/timefmt.h"
#include "evidence/clip.h"

struct sqlite3;

namespace evidence {

// One counted chicken, by the `crossings` columns.
struct CrossingRow {
  int64_t id = 0;
  int64_t track_id = 0;
  std::string crossed_at;
  std::optional<int64_t> frame_number;
  // Where its frame was recorded; empty when it was not (recording off, or
  // the service stopped before the recorder wrote it).
  std::string segment_file;
  int64_t segment_frame = 0;
  double segment_offset = 0;
};

// One outage of the camera that overlaps the batch.
struct OutageRow {
  std::string reason;  // "startup", "dropped", "stalled"
  std::string start_time;
  std::string end_time;   // empty while it lasts
  std::string closed_by;  // "frames", "shutdown", "restart"; empty while it lasts
  double seconds_in_batch = 0;
};

// One segment file the recorder opened.
struct SegmentRow {
  std::string file_name;
  std::string started_at;
  double fps = 0;
};

struct BatchEvidence {
  std::string counting_date;
  int64_t batch_number = 0;
  int64_t count = 0;
  std::string start_time;
  std::string end_time;
  double outage_seconds = 0;
  std::vector<CrossingRow> crossings;  // by crossing time
  std::vector<OutageRow> outages;      // by start
};

class Reader {
 public:
  // Opens `path` read-only. Fails with SQLite's message.
  [[nodiscard]] static common::Result<std::unique_ptr<Reader>> Open(const std::string& path,
                                                                    std::string cameraName,
                                                                    std::string objectLabel);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The stored batch with its crossings and outages; nullopt when there is
  // no such batch.
  [[nodiscard]] common::Result<std::optional<BatchEvidence>> Batch(const std::string& countingDate,
                                                                   int64_t batchNumber);

  // The segments that may hold video of [from, to]: those opened before
  // `to`, from the last one opened at or before `from` on; by start.
  [[nodiscard]] common::Result<std::vector<SegmentRow>> SegmentsAround(common::TimePoint from,
                                                                       common::TimePoint to);

  // The segment of that name, when the recorder recorded it for this camera.
  [[nodiscard]] common::Result<std::optional<SegmentRow>> Segment(const std::string& fileName);

 private:
  Reader(sqlite3* db, std::string cameraName, std::string objectLabel);

  sqlite3* const db_;
  const std::string cameraName_, objectLabel_;
};

// True for a bare name of the recorder's form "live_YYYYMMDD_HHMMSS.mp4"
// (the recorder's own rule, recorder::IsSegmentName).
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
