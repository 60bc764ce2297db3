// Reads of the batch database for the web page and the API: the stored
// batches and daily totals (the history), and what backs a stored batch's
// count (its crossings, the camera's outages inside it, and the service's
// recorded segments).
//
// A Reader keeps its own read-only connection to the file, beside the
// store's writer: the database is in WAL mode, so a read never waits for a
// write to finish and sees each stored batch whole or not at all. Rows are
// those of one camera name and object label, the service's own. Every value
// is bound as a statement parameter. The row types are named by the
// columns they hold, as the API's JSON names its fields.
//
// Threads: any; SQLite serializes the calls on the connection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shared/common/error.h"
#include "shared/common/timefmt.h"

namespace sqlite {
class Connection;
}

namespace batchstore {

// One row of `batches`, by its column names.
struct BatchRow {
  std::string counting_date;
  int64_t batch_number = 0;
  std::string camera_name;
  std::string object_label;
  int64_t count = 0;
  std::string start_time;
  std::string end_time;
  // From the view batch_outages: seconds in the batch without frames.
  double outage_seconds = 0;
  // The true count of the batch's latest verdict; nullopt when nobody has
  // verified it.
  std::optional<int64_t> true_count;
  // From the view batch_view_changes: seconds in the batch counted while the
  // camera's view was changed (moved, blurred, dark, covered).
  double view_changed_seconds = 0;
  // Stored with estimated times (the wall clock was not set; schema.h).
  bool times_estimated = false;
};

// One row of `daily_summaries`, by its column names.
struct DayRow {
  std::string counting_date;
  std::string camera_name;
  std::string object_label;
  int64_t total_count = 0;
  int64_t total_batches = 0;
  // The day's batches' seconds without frames (batch_outages).
  double outage_seconds = 0;
  // The day's verified batches (by their latest verdicts): how many, the
  // sum of their stored counts and the sum of their true counts.
  int64_t verified_batches = 0;
  int64_t verified_count = 0;
  int64_t verified_true_count = 0;
};

// One verdict on a stored batch, by the `verdicts` columns.
struct VerdictRow {
  int64_t id = 0;
  int64_t true_count = 0;
  std::string verified_by;
  std::string note;
  std::string verified_at;  // RFC 3339 UTC
};

// A stored batch with its latest verdict: what the accuracy figures are
// made of.
struct VerifiedBatchRow {
  std::string counting_date;
  int64_t batch_number = 0;
  int64_t count = 0;       // as stored
  int64_t true_count = 0;  // the latest verdict's
  std::string verified_at;
};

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

// A stored batch with what backs its count.
struct BatchEvidence {
  std::string counting_date;
  int64_t batch_number = 0;
  int64_t count = 0;
  std::string start_time;
  std::string end_time;
  double outage_seconds = 0;
  double view_changed_seconds = 0;     // batch_view_changes
  bool times_estimated = false;        // stored while the clock was not set
  std::vector<CrossingRow> crossings;  // by crossing time
  std::vector<OutageRow> outages;      // by start
  std::vector<VerdictRow> verdicts;    // newest first: the first is the batch's verdict
};

class Reader {
 public:
  // Opens `path` read-only. Fails with SQLite's message (e.g. when the file
  // does not exist yet).
  [[nodiscard]] static common::Result<std::unique_ptr<Reader>> Open(const std::string& path,
                                                                    std::string cameraName,
                                                                    std::string objectLabel);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // ---- The history

  // Batches of the counting days from..to (inclusive), by date, then number.
  [[nodiscard]] common::Result<std::vector<BatchRow>> Batches(const std::string& from,
                                                              const std::string& to);

  // Summary rows of the counting days from..to (inclusive), by date.
  [[nodiscard]] common::Result<std::vector<DayRow>> Days(const std::string& from,
                                                         const std::string& to);

  // Stored batches of the counting days from..to (inclusive) that have a
  // verdict, each with its latest one; by date, then number.
  [[nodiscard]] common::Result<std::vector<VerifiedBatchRow>> VerifiedBatches(
      const std::string& from, const std::string& to);

  // ---- The evidence

  // The stored batch with its crossings and outages; nullopt when there is
  // no such batch.
  [[nodiscard]] common::Result<std::optional<BatchEvidence>> Batch(const std::string& countingDate,
                                                                   int64_t batchNumber);

  // The segments that may hold video of [from, to]: those opened before
  // `to`, from the last one opened at or before `from` on; by start.
  [[nodiscard]] common::Result<std::vector<SegmentRow>> SegmentsAround(common::TimePoint from,
                                                                       common::TimePoint to);

  // ---- The shifts

  // The crossing times of the chickens that count, from `from` (inclusive)
  // to `to` (exclusive), by time: those of stored batches, and those of
  // the open batch (its counting date, number and start time as the store
  // holds them; a number of 0: none open). Crossings of a discarded batch
  // are left out. Only the counting days `days` (from, to: those of the
  // two ends) are looked at, so a year of history costs nothing. Defined
  // in reader_shifts.cc.
  struct OpenBatchKey {
    std::string countingDate;
    int64_t number = 0;
    std::string startTime;
  };
  [[nodiscard]] common::Result<std::vector<common::TimePoint>> CountedCrossingTimes(
      common::TimePoint from, common::TimePoint to, const std::pair<std::string, std::string>& days,
      const OpenBatchKey& open);

  // The segment of that name, when the recorder recorded it for this camera.
  [[nodiscard]] common::Result<std::optional<SegmentRow>> Segment(const std::string& fileName);

 private:
  Reader(std::unique_ptr<sqlite::Connection> db, std::string cameraName, std::string objectLabel);

  const std::unique_ptr<sqlite::Connection> db_;
  const std::string cameraName_, objectLabel_;
};

}  // namespace batchstore
