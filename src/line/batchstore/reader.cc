/*
 * Runs fixed SQL on a read-only SQLite connection and turns the rows into structs for one camera
 * name and object label. Each query method pairs a statement with a row function that takes
 * columns by position, so the two must change together. Batch is the one that chains reads: the
 * row it finds first supplies the times its crossing and outage queries bind. Connection errors
 * are passed on to the caller as they come.
 */
#include "line/batchstore/reader.h"

#include <utility>

#include "line/batchstore/schema.h"
#include "line/sqlite/sqlite.h"

namespace batchstore {
namespace {

// ---- The history

// The true count of the latest verdict on the batch row `b` (NULL without one).
constexpr std::string_view kLatestTrueCount =
    "(SELECT v.true_count FROM verdicts v WHERE v.counting_date = b.counting_date "
    "AND v.batch_number = b.batch_number ORDER BY v.id DESC LIMIT 1)";

// The LEFT joins and COALESCE keep a batch that has no row in either view, with 0 seconds. The
// true count stays NULL without a verdict, which keeps "not verified" apart from a verified count
// of 0.
const std::string& selectBatches() {
  static const std::string sql =
      "SELECT b.counting_date, b.batch_number, b.camera_name, b.object_label, b.count, "
      "b.start_time, b.end_time, COALESCE(o.outage_seconds, 0), " +
      std::string(kLatestTrueCount) +
      ", COALESCE(vc.view_changed_seconds, 0), b.times_estimated"
      " FROM batches b LEFT JOIN batch_outages o ON o.batch_id = b.id "
      "LEFT JOIN batch_view_changes vc ON vc.batch_id = b.id "
      "WHERE b.counting_date >= ? AND b.counting_date <= ? AND b.camera_name = ? "
      "AND b.object_label = ? ORDER BY b.counting_date, b.batch_number";
  return sql;
}

// A day's verified batches: their number, stored counts and true counts.
const std::string& selectDays() {
  // Starts at FROM so that three subqueries can each put their own aggregate in front. It relies
  // on d, the outer daily_summaries row, and on b, the alias kLatestTrueCount expects. With a
  // batch of 20 judged 21 and one of 30 without a verdict, the three give 1, 20 and 21.
  static const std::string verified =
      "FROM (SELECT b.count AS count, " + std::string(kLatestTrueCount) +
      " AS true_count FROM batches b WHERE b.counting_date = d.counting_date "
      "AND b.camera_name = d.camera_name AND b.object_label = d.object_label) "
      "WHERE true_count IS NOT NULL";
  // All four placeholders stand in the outer WHERE; the subqueries take their day, camera and
  // label from d.
  static const std::string sql =
      "SELECT d.counting_date, d.camera_name, d.object_label, d.total_count, d.total_batches, "
      "COALESCE((SELECT SUM(o.outage_seconds) FROM batch_outages o "
      "WHERE o.counting_date = d.counting_date AND o.camera_name = d.camera_name "
      "AND o.object_label = d.object_label), 0), "
      "(SELECT COUNT(*) " +
      verified + "), (SELECT COALESCE(SUM(count), 0) " + verified +
      "), (SELECT COALESCE(SUM(true_count), 0) " + verified +
      ") FROM daily_summaries d WHERE d.counting_date >= ? AND d.counting_date <= ? "
      "AND d.camera_name = ? AND d.object_label = ? ORDER BY d.counting_date";
  return sql;
}

// Stored batches with their latest verdicts.
constexpr const char* kSelectVerifiedBatches =
    "SELECT b.counting_date, b.batch_number, b.count, v.true_count, v.verified_at "
    "FROM batches b JOIN verdicts v ON v.id = (SELECT MAX(w.id) FROM verdicts w "
    "WHERE w.counting_date = b.counting_date AND w.batch_number = b.batch_number) "
    "WHERE b.counting_date >= ? AND b.counting_date <= ? AND b.camera_name = ? "
    "AND b.object_label = ? ORDER BY b.counting_date, b.batch_number";

// Newest means the highest id, not the latest verified_at. The history queries use the same rule,
// so the first row here is the verdict they show.
constexpr const char* kSelectVerdicts =
    "SELECT id, true_count, verified_by, note, verified_at FROM verdicts "
    "WHERE counting_date = ? AND batch_number = ? ORDER BY id DESC";

// ---- The evidence

constexpr const char* kSelectBatch =
    "SELECT b.counting_date, b.batch_number, b.count, b.start_time, b.end_time, "
    "COALESCE(o.outage_seconds, 0), COALESCE(vc.view_changed_seconds, 0), b.times_estimated "
    "FROM batches b LEFT JOIN batch_outages o ON o.batch_id = b.id "
    "LEFT JOIN batch_view_changes vc ON vc.batch_id = b.id "
    "WHERE b.counting_date = ? AND b.batch_number = ? AND b.camera_name = ? "
    "AND b.object_label = ?";

// The start time is part of the match because crossings of a discarded batch can carry the same
// date and number as the stored one. Sorting by julianday orders by instant rather than by text,
// and id settles ties.
constexpr const char* kSelectCrossings =
    "SELECT id, track_id, crossed_at, frame_number, COALESCE(segment_file, ''), "
    "COALESCE(segment_frame, 0), COALESCE(segment_offset, 0) FROM crossings "
    "WHERE counting_date = ? AND batch_number = ? AND camera_name = ? AND object_label = ? "
    "AND batch_start_time = ? ORDER BY julianday(crossed_at), id";

// The outages of camera ?3 that overlap the batch from ?1 to ?2, each with
// its seconds inside the batch (as batch_outages sums them).
const std::string& selectOutages() {
  // The parameters are numbered because the fragments repeat the batch's start and end, and each
  // ?1 or ?2 reuses the one bound value. The overlap comes out in days, hence the multiplication.
  static const std::string sql =
      "SELECT reason, start_time, COALESCE(end_time, ''), COALESCE(closed_by, ''), " +
      outageDaysInBatch("?1", "?2", "o") + " * " + std::string(kSecondsPerDay) +
      " FROM outages o WHERE camera_name = ?3 AND " + outageOverlapsBatch("?1", "?2", "o") +
      " ORDER BY julianday(start_time), id";
  return sql;
}

// ?1 camera, ?2 from, ?3 to.
constexpr const char* kSelectSegmentsAround =
    "SELECT file_name, started_at, fps FROM segments WHERE camera_name = ?1 "
    "AND julianday(started_at) < julianday(?3) "
    "AND julianday(started_at) >= COALESCE((SELECT MAX(julianday(started_at)) FROM segments "
    "WHERE camera_name = ?1 AND julianday(started_at) <= julianday(?2)), 0) "
    "ORDER BY julianday(started_at), id";

// If a file name occurs more than once for the camera, the row with the highest id wins.
constexpr const char* kSelectSegment =
    "SELECT file_name, started_at, fps FROM segments WHERE camera_name = ? AND file_name = ? "
    "ORDER BY id DESC LIMIT 1";

// Positional twice over: the indexes follow the SELECT list of selectBatches, and the order of the
// values follows the fields of BatchRow.
BatchRow batchRow(const sqlite::Statement& r) {
  return BatchRow{r.Text(0),          r.Int64(1),  r.Text(2),       r.Text(3),
                  r.Int64(4),         r.Text(5),   r.Text(6),       r.Double(7),
                  r.OptionalInt64(8), r.Double(9), r.Int64(10) != 0};
}

DayRow dayRow(const sqlite::Statement& r) {
  return DayRow{r.Text(0),   r.Text(1),  r.Text(2),  r.Int64(3), r.Int64(4),
                r.Double(5), r.Int64(6), r.Int64(7), r.Int64(8)};
}

// Leaves crossings, outages and verdicts empty; Batch fills them from its later queries.
BatchEvidence batchEvidence(const sqlite::Statement& r) {
  BatchEvidence b;
  b.counting_date = r.Text(0);
  b.batch_number = r.Int64(1);
  b.count = r.Int64(2);
  b.start_time = r.Text(3);
  b.end_time = r.Text(4);
  b.outage_seconds = r.Double(5);
  b.view_changed_seconds = r.Double(6);
  b.times_estimated = r.Int64(7) != 0;
  return b;
}

CrossingRow crossingRow(const sqlite::Statement& r) {
  CrossingRow c;
  c.id = r.Int64(0);
  c.track_id = r.Int64(1);
  c.crossed_at = r.Text(2);
  c.frame_number = r.OptionalInt64(3);
  c.segment_file = r.Text(4);
  c.segment_frame = r.Int64(5);
  c.segment_offset = r.Double(6);
  return c;
}

VerifiedBatchRow verifiedBatchRow(const sqlite::Statement& r) {
  return VerifiedBatchRow{r.Text(0), r.Int64(1), r.Int64(2), r.Int64(3), r.Text(4)};
}

VerdictRow verdictRow(const sqlite::Statement& r) {
  return VerdictRow{r.Int64(0), r.Int64(1), r.Text(2), r.Text(3), r.Text(4)};
}

OutageRow outageRow(const sqlite::Statement& r) {
  return OutageRow{r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Double(4)};
}

SegmentRow segmentRow(const sqlite::Statement& r) {
  return SegmentRow{r.Text(0), r.Text(1), r.Double(2)};
}

}  // namespace

common::Result<std::unique_ptr<Reader>> Reader::Open(const std::string& path,
                                                     std::string cameraName,
                                                     std::string objectLabel) {
  auto db = sqlite::Connection::Open(path, sqlite::Access::kReadOnly);
  if (!db) {
    return std::unexpected(db.error());
  }
  return std::unique_ptr<Reader>(
      new Reader(std::move(*db), std::move(cameraName), std::move(objectLabel)));
}

Reader::Reader(std::unique_ptr<sqlite::Connection> db, std::string cameraName,
               std::string objectLabel)
    : db_(std::move(db)),
      cameraName_(std::move(cameraName)),
      objectLabel_(std::move(objectLabel)) {}

// Defined here, where sqlite.h is included, because the header only forward-declares Connection
// and unique_ptr needs the complete type to delete it.
Reader::~Reader() = default;

// The dates are compared as text, which for YYYY-MM-DD is also date order. A from later than to
// matches nothing.
common::Result<std::vector<BatchRow>> Reader::Batches(const std::string& from,
                                                      const std::string& to) {
  return db_->ReadAll(selectBatches(), {from, to, cameraName_, objectLabel_}, batchRow);
}

common::Result<std::vector<DayRow>> Reader::Days(const std::string& from, const std::string& to) {
  return db_->ReadAll(selectDays(), {from, to, cameraName_, objectLabel_}, dayRow);
}

common::Result<std::vector<VerifiedBatchRow>> Reader::VerifiedBatches(const std::string& from,
                                                                      const std::string& to) {
  return db_->ReadAll(kSelectVerifiedBatches, {from, to, cameraName_, objectLabel_},
                      verifiedBatchRow);
}

common::Result<std::optional<BatchEvidence>> Reader::Batch(const std::string& countingDate,
                                                           int64_t batchNumber) {
  auto batch = db_->ReadFirst(kSelectBatch, {countingDate, batchNumber, cameraName_, objectLabel_},
                              batchEvidence);
  // One return serves two cases: a failed read passes on its error, a missing batch its nullopt.
  // Either way no further query runs.
  if (!batch || !batch->has_value()) {
    return batch;
  }
  // A reference into batch, so what is filled in below is part of the value returned at the end.
  BatchEvidence& b = **batch;
  auto crossings = db_->ReadAll(
      kSelectCrossings, {countingDate, batchNumber, cameraName_, objectLabel_, b.start_time},
      crossingRow);
  if (!crossings) {
    return std::unexpected(crossings.error());
  }
  b.crossings = std::move(*crossings);
  // Outages are matched by camera alone, so the label is not bound.
  auto outages = db_->ReadAll(selectOutages(), {b.start_time, b.end_time, cameraName_}, outageRow);
  if (!outages) {
    return std::unexpected(outages.error());
  }
  b.outages = std::move(*outages);
  auto verdicts = db_->ReadAll(kSelectVerdicts, {countingDate, batchNumber}, verdictRow);
  if (!verdicts) {
    return std::unexpected(verdicts.error());
  }
  b.verdicts = std::move(*verdicts);
  return batch;
}

// The lower bound is the last segment opened at or before from, since it may still have been
// recording then. With segments opened at 08:00, 08:10 and 08:20, a range from 08:12 to 08:25
// gives the last two. If none was opened that early, the bound falls to 0 and only the upper one
// limits the result.
common::Result<std::vector<SegmentRow>> Reader::SegmentsAround(common::TimePoint from,
                                                               common::TimePoint to) {
  const std::string fromText = common::FormatRFC3339Millis(from);
  const std::string toText = common::FormatRFC3339Millis(to);
  return db_->ReadAll(kSelectSegmentsAround, {cameraName_, fromText, toText}, segmentRow);
}

common::Result<std::optional<SegmentRow>> Reader::Segment(const std::string& fileName) {
  return db_->ReadFirst(kSelectSegment, {cameraName_, fileName}, segmentRow);
}

}  // namespace batchstore
