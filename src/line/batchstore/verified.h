// The verified batches: stored batches whose true count a supervisor has
// recorded after watching them (the `verdicts` table), with the count the
// service gave, for tuning the counting from the line's own footage.
//
// A batch's verdict is its latest row in `verdicts` (the highest id); older
// rows are its history and are not read here. The read opens its own
// read-only connection beside the store's writer, binds every value, and
// keeps to one camera name and object label, the service's own.
//
// Threads: any; each call is independent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shared/common/error.h"

namespace batchstore {

// One verified batch, by the columns it comes from.
struct VerifiedBatch {
  std::string counting_date;
  int64_t batch_number = 0;
  int64_t count = 0;       // batches.count: what the service counted
  int64_t true_count = 0;  // the latest verdict's count
};

// The verified batches of the counting days from..to (inclusive, YYYY-MM-DD)
// in the database at dbPath, by date, then number. Fails with SQLite's
// message when the file cannot be opened or read, for example "no such
// table: verdicts" in a database that has never held a verdict.
[[nodiscard]] common::Result<std::vector<VerifiedBatch>> ReadVerifiedBatches(
    const std::string& dbPath, const std::string& cameraName, const std::string& objectLabel,
    const std::string& from, const std::string& to);

}  // namespace batchstore
