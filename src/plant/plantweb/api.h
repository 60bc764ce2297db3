// What the plant's JSON API and CSV export send, built from the plant
// store's rows: the lines with their figures of a day, the day totals, the
// batches, and the errors.
//
// Text from the boards (camera names, labels, states) can hold any bytes:
// in JSON, bytes that are not UTF-8 become U+FFFD; in CSV they go as they
// are, quoted as RFC 4180 asks. Pure functions; any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "plant/plantstore/reader.h"

namespace plantweb {

// {"date": ..., "lines": [...], "totals": {...}}: every line with its
// state and its figures of `date`, and the plant's sums.
[[nodiscard]] std::string LinesJSON(const std::string& date,
                                    const std::vector<plantstore::LineRow>& lines);
// {"from", "to", "days": [{counting_date, camera, batches, chickens,
// outage_seconds}...], "plant": [{counting_date, lines, batches, chickens}...]}.
[[nodiscard]] std::string DaysJSON(const std::string& from, const std::string& to,
                                   const std::vector<plantstore::LineDayRow>& days);
// [{event_id, camera, label, counting_date, batch_number, ...}...].
[[nodiscard]] std::string BatchesJSON(const std::vector<plantstore::BatchRow>& rows);
// A header line with the column names, then one line per batch (CRLF ends).
[[nodiscard]] std::string BatchesCSV(const std::vector<plantstore::BatchRow>& rows);
// The day totals by line as CSV: counting_date,camera,batches,chickens,outage_seconds.
[[nodiscard]] std::string DaysCSV(const std::vector<plantstore::LineDayRow>& days);
// {"error": message} on one line.
[[nodiscard]] std::string ErrorJSON(std::string_view message);

// The plant's sums over lines' figures of one day.
struct PlantTotals {
  int64_t lines = 0;        // lines known
  int64_t online = 0;       // of them online
  int64_t activeLines = 0;  // lines with a stored batch that day
  int64_t batches = 0;
  int64_t chickens = 0;
};
[[nodiscard]] PlantTotals TotalsOf(const std::vector<plantstore::LineRow>& lines);

// One day of the whole plant, summed over the lines' day rows.
struct PlantDay {
  std::string counting_date;
  int64_t lines = 0;
  int64_t batches = 0;
  int64_t chickens = 0;
  double outage_seconds = 0;
};
// The plant's days of `days` (which come by date), in the same order.
[[nodiscard]] std::vector<PlantDay> PlantDays(const std::vector<plantstore::LineDayRow>& days);

}  // namespace plantweb
