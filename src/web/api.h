// What the JSON API sends: the service's status, the stored batches and
// days as JSON and CSV, the errors, and the health check's verdict, each
// built from plain values.
//
// Every text that comes from the settings or the database is escaped for
// the place it goes (JSON strings, CSV fields). Pure functions; any thread.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "batchstore/reader.h"
#include "common/timefmt.h"
#include "status/status.h"

namespace web {

// The stored batches and days as the batch store reads them.
using batchstore::BatchRow;
using batchstore::DayRow;

// The moment a page or a reply is built.
struct Now {
  common::TimePoint wall;
  std::chrono::steady_clock::time_point steady;
};

// Today's stored totals: the summary row of the counting day, or zeros.
[[nodiscard]] DayRow TotalsOf(const std::vector<DayRow>& rows, const std::string& date);

[[nodiscard]] nlohmann::ordered_json StatusJSON(const status::Snapshot& s, const DayRow& today,
                                                int liveViewers, Now now);
[[nodiscard]] nlohmann::ordered_json BatchesJSON(const std::vector<BatchRow>& rows);
[[nodiscard]] nlohmann::ordered_json DaysJSON(const std::vector<DayRow>& rows);
// {"error": message} on one line.
[[nodiscard]] std::string ErrorJSON(std::string_view message);
// A header line with the column names, then one line per batch (CRLF ends).
[[nodiscard]] std::string BatchesCSV(const std::vector<BatchRow>& rows);

// The reason /healthz fails ("connecting", "reconnecting", "ended",
// "stalled": an outage of the source is open, or no frame was processed for
// 10 s), or empty while frames arrive.
[[nodiscard]] std::string Unhealthy(const status::Snapshot& s, Now now);

}  // namespace web
