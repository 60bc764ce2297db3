// The reads behind the shift figures (shifts/shifts.h): when the counted
// chickens crossed.
#include "line/batchstore/reader.h"
#include "line/sqlite/sqlite.h"

namespace batchstore {
namespace {

// ?1 camera, ?2 label, ?3 from, ?4 to, ?5..?7 the open batch's date,
// number and start time, ?8 and ?9 the counting days (crossings_by_batch).
constexpr const char* kSelectCountedCrossingTimes =
    "SELECT c.crossed_at FROM crossings c "
    "WHERE c.counting_date BETWEEN ?8 AND ?9 AND c.camera_name = ?1 AND c.object_label = ?2 "
    "AND julianday(c.crossed_at) >= julianday(?3) AND julianday(c.crossed_at) < julianday(?4) "
    "AND (EXISTS (SELECT 1 FROM batches b WHERE b.counting_date = c.counting_date "
    "AND b.batch_number = c.batch_number AND b.camera_name = c.camera_name "
    "AND b.object_label = c.object_label AND b.start_time = c.batch_start_time) "
    "OR (c.counting_date = ?5 AND c.batch_number = ?6 AND c.batch_start_time = ?7)) "
    "ORDER BY julianday(c.crossed_at), c.id";

}  // namespace

// A crossing counts if a stored batch has its date, number, camera, label and start time, or if it
// matches the open batch's key. With batch 1 discarded after a 05:00 start and stored again with a
// 06:00 start, crossings carrying the 05:00 start are left out.
common::Result<std::vector<common::TimePoint>> Reader::CountedCrossingTimes(
    common::TimePoint from, common::TimePoint to, const std::pair<std::string, std::string>& days,
    const OpenBatchKey& open) {
  // The values are bound in the order ?1 to ?9, so the counting days come last although they stand
  // first in the WHERE clause.
  auto texts = db_->ReadAll(kSelectCountedCrossingTimes,
                            {cameraName_, objectLabel_, common::FormatRFC3339Millis(from),
                             common::FormatRFC3339Millis(to), open.countingDate, open.number,
                             open.startTime, days.first, days.second},
                            [](const sqlite::Statement& r) { return r.Text(0); });
  if (!texts) {
    return std::unexpected(texts.error());
  }
  std::vector<common::TimePoint> times;
  times.reserve(texts->size());
  for (const std::string& text : *texts) {
    // A text that does not parse is skipped, so the result can be shorter than the rows read.
    if (auto t = common::ParseRFC3339(text)) {
      times.push_back(*t);
    }
  }
  return times;
}

}  // namespace batchstore
