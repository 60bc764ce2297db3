/*
 * Reads one camera's verified batches for a range of days with a single query on a read-only
 * connection that lasts for the call. The join drops batches without a verdict, and the subquery
 * keeps the verdict with the highest id, so verdicts of 65 and then 62 give 62. A range without
 * matches gives an empty list, not an error.
 */
#include "line/batchstore/verified.h"

#include <memory>

#include "line/sqlite/sqlite.h"

namespace batchstore {
namespace {

// The latest verdict of each stored batch of the camera in the date range.
constexpr const char* kSelectVerified =
    "SELECT b.counting_date, b.batch_number, b.count, v.true_count\n"
    "FROM batches b JOIN verdicts v\n"
    "  ON v.counting_date = b.counting_date AND v.batch_number = b.batch_number\n"
    "WHERE b.camera_name = ?1 AND b.object_label = ?2\n"
    "  AND b.counting_date BETWEEN ?3 AND ?4\n"
    "  AND v.id = (SELECT MAX(w.id) FROM verdicts w\n"
    "              WHERE w.counting_date = b.counting_date AND w.batch_number = b.batch_number)\n"
    "ORDER BY b.counting_date, b.batch_number";

// Columns are read by position, so the SELECT list, these indexes and the fields of VerifiedBatch
// must keep the same order; count and true_count share a type, and swapping them would still
// compile.
VerifiedBatch verifiedRow(const sqlite::Statement& r) {
  return VerifiedBatch{r.Text(0), r.Int64(1), r.Int64(2), r.Int64(3)};
}

}  // namespace

common::Result<std::vector<VerifiedBatch>> ReadVerifiedBatches(const std::string& dbPath,
                                                               const std::string& cameraName,
                                                               const std::string& objectLabel,
                                                               const std::string& from,
                                                               const std::string& to) {
  auto db = sqlite::Connection::Open(dbPath, sqlite::Access::kReadOnly);
  if (!db) {
    return std::unexpected(db.error());
  }
  return (*db)->ReadAll(kSelectVerified, {cameraName, objectLabel, from, to}, verifiedRow);
}

}  // namespace batchstore
