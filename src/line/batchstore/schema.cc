/*
 * Builds the SQL text that measures how much of an outage falls inside a batch, and the two views
 * that sum it per batch. Small helpers define where each interval starts and ends, and the
 * overlap, the join condition and the settled test are all composed from them, so they agree on
 * the boundaries.
 */
#include "line/batchstore/schema.h"

namespace batchstore {
namespace {

// The ends of the two intervals, in julianday units.
std::string batchStartDay(std::string_view start) {
  return "julianday(" + std::string(start) + ")";
}
std::string batchEndDay(std::string_view end) {
  // A batch reaches to one second after its end_time, so one that starts and ends at 08:00:00
  // still spans a second.
  return "julianday(" + std::string(end) + ", '+1 second')";
}
std::string outageStartDay(std::string_view outage) {
  return "julianday(" + std::string(outage) + ".start_time)";
}
std::string outageEndDay(std::string_view outage) {
  const std::string o(outage);
  // An outage without an end_time is measured up to its last_seen.
  return "julianday(COALESCE(" + o + ".end_time, " + o + ".last_seen))";
}

}  // namespace

// The line breaks and indents are those of the view's text as the files of
// earlier versions hold it.
std::string outageDaysInBatch(std::string_view start, std::string_view end,
                              std::string_view outage) {
  // From the later of the two starts to the earlier of the two ends.
  const std::string firstEnd =
      "MIN(" + batchEndDay(end) + ",\n                          " + outageEndDay(outage) + ")";
  // For a batch from 08:00:00 to 08:09:59 and an outage from 08:09:30 to 08:12:00, the later start
  // is 08:09:30 and the earlier end 08:10:00, which gives 30 seconds, expressed in days. The outer
  // MAX turns a negative difference into 0 when the two do not meet.
  const std::string lastStart = "MAX(" + batchStartDay(start) + ", " + outageStartDay(outage) + ")";
  return "MAX(0, " + firstEnd + "\n                    - " + lastStart + ")";
}

std::string outageOverlapsBatch(std::string_view start, std::string_view end,
                                std::string_view outage) {
  // Both comparisons are strict, so intervals that only touch do not overlap.
  return outageStartDay(outage) + " < " + batchEndDay(end) + "\n  AND " + outageEndDay(outage) +
         " > " + batchStartDay(start);
}

std::string outageSettledForBatch(std::string_view end, std::string_view outage) {
  const std::string o(outage);
  // True once the outage can no longer change the batch's figure: it began at or after the batch's
  // end, it has ended, or it was last seen at or past that end.
  return "(" + outageStartDay(outage) + " >= " + batchEndDay(end) + " OR " + o +
         ".end_time IS NOT NULL OR julianday(" + o + ".last_seen) >= " + batchEndDay(end) + ")";
}

const std::string& createBatchOutages() {
  // The overlap test belongs in ON: in a WHERE it would drop the batches without outages, which
  // now get 0 seconds and a count of 0.
  static const std::string sql =
      "CREATE VIEW IF NOT EXISTS batch_outages AS\n"
      "SELECT b.id AS batch_id, b.counting_date, b.batch_number, b.camera_name, b.object_label,\n"
      "  COALESCE(SUM(" +
      outageDaysInBatch("b.start_time", "b.end_time", "o") + "), 0)\n    * " +
      std::string(kSecondsPerDay) +
      " AS outage_seconds,\n"
      "  COUNT(o.id) AS outages\n"
      "FROM batches b LEFT JOIN outages o\n"
      "  ON o.camera_name = b.camera_name\n"
      "  AND " +
      outageOverlapsBatch("b.start_time", "b.end_time", "o") + "\nGROUP BY b.id";
  return sql;
}

const std::string& createBatchViewChanges() {
  // Reuses the outage fragments with the alias v, so view_changes must have start_time, end_time
  // and last_seen columns too.
  static const std::string sql =
      "CREATE VIEW IF NOT EXISTS batch_view_changes AS\n"
      "SELECT b.id AS batch_id, b.counting_date, b.batch_number, b.camera_name, b.object_label,\n"
      "  COALESCE(SUM(" +
      outageDaysInBatch("b.start_time", "b.end_time", "v") + "), 0)\n    * " +
      std::string(kSecondsPerDay) +
      " AS view_changed_seconds,\n"
      "  COUNT(v.id) AS view_changes\n"
      "FROM batches b LEFT JOIN view_changes v\n"
      "  ON v.camera_name = b.camera_name\n"
      "  AND " +
      outageOverlapsBatch("b.start_time", "b.end_time", "v") + "\nGROUP BY b.id";
  return sql;
}

}  // namespace batchstore
