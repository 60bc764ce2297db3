// How right the counts are at this line, from the supervisors' verdicts:
// the figures of a set of verified batches (accuracy.h), per counting day
// and per week over a range of days, and the watch that keeps the last 7
// and 30 days' figures for the metrics and the MQTT status and prints a
// console line when the last 7 days' error passes ACCURACY_ALERT_PCT
// (watch.h).
//
// The figures of verified batches i, each with its stored count c_i and the
// true count t_i of its latest verdict:
//   counted  = sum c_i            verified = sum t_i
//   missed   = sum max(t_i - c_i, 0)   (chickens the counter did not count)
//   extra    = sum max(c_i - t_i, 0)   (counts of chickens that were not there)
//   error %  = (missed + extra) / verified * 100 = sum |c_i - t_i| / sum t_i * 100
//              (0 when nothing is off; none when verified is 0 and something is)
//   MAPE %   = mean over the batches with t_i > 0 of |c_i - t_i| / t_i * 100
//   net      = counted - verified  (= extra - missed)
// A week is an ISO week (Monday to Sunday, "2026-W51"). The trend is the
// error % of the range's last week with verified chickens minus that of
// its first one, in percentage points (none with fewer than two such
// weeks); each week also carries its change from the week before it.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "line/batchstore/reader.h"

namespace accuracy {

using batchstore::VerifiedBatchRow;

struct Figures {
  int64_t verified_batches = 0;
  int64_t counted = 0;
  int64_t verified = 0;
  int64_t missed = 0;
  int64_t extra = 0;
  std::optional<double> error_pct;
  std::optional<double> mape_pct;
};

// The figures of these batches (any order).
[[nodiscard]] Figures FiguresOf(const std::vector<VerifiedBatchRow>& batches);

// One day or week of a report.
struct Period {
  std::string period;  // "2026-12-20" or "2026-W51"
  std::string from;    // its first and last counting dates (a week's Monday and Sunday)
  std::string to;
  Figures figures;
  // A week's error % minus that of the week before it in the report
  // (percentage points); none for a day, the first week, or a week
  // without an error figure on either side.
  std::optional<double> change_pct_points;
};

struct Report {
  std::string from, to;  // the counting days asked for
  Figures total;
  std::vector<Period> days;   // days with verified batches, oldest first
  std::vector<Period> weeks;  // weeks with verified batches, oldest first
  std::optional<double> trend_pct_points;
  std::vector<VerifiedBatchRow> batches;  // by date and number
};

// The report of the verified batches `batches` of the counting days
// from..to (YYYY-MM-DD; the reader gives them by date and number).
[[nodiscard]] Report ReportOf(const std::string& from, const std::string& to,
                              std::vector<VerifiedBatchRow> batches);

// "2026-W51": the ISO week of a YYYY-MM-DD date; empty for a text that is
// not one. The week's Monday and Sunday in monday/sunday.
[[nodiscard]] std::string IsoWeek(const std::string& date, std::string* monday = nullptr,
                                  std::string* sunday = nullptr);

// The YYYY-MM-DD date `days` days after `date` (negative: before); empty
// for a text that is not a date.
[[nodiscard]] std::string AddDays(const std::string& date, int days);

}  // namespace accuracy
