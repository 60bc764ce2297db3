// Reads of the stored batches and daily totals for the web page and the API.
//
// History keeps its own read-only SQLite connection to the batch database,
// beside the store's writer (the database is in WAL mode, so a read never
// waits for a write to finish and sees each stored batch whole or not at
// all). A read that finds the database locked waits up to kBusyTimeoutMs.
// Rows are those of one camera name and object label, the service's own.
// Every value is bound as a statement parameter.
//
// Threads: any; SQLite serializes the calls on the connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

struct sqlite3;

namespace web {

inline constexpr int kBusyTimeoutMs = 2000;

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
};

class History {
 public:
  // Opens `path` read-only. Fails with SQLite's message (e.g. when the file
  // does not exist yet).
  [[nodiscard]] static common::Result<std::unique_ptr<History>> Open(const std::string& path,
                                                                     std::string cameraName,
                                                                     std::string objectLabel);
  ~History();
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  // Batches of the counting days from..to (inclusive), by date, then number.
  [[nodiscard]] common::Result<std::vector<BatchRow>> Batches(const std::string& from,
                                                              const std::string& to);

  // Summary rows of the counting days from..to (inclusive), by date.
  [[nodiscard]] common::Result<std::vector<DayRow>> Days(const std::string& from,
                                                         const std::string& to);

 private:
  History(sqlite3* db, std::string cameraName, std::string objectLabel);

  sqlite3* const db_;
  const std::string cameraName_, objectLabel_;
};

}  // namespace web
