// Reader::Figures (reader.h): the manager's figures of every line.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "plant/plantstore/reader.h"
#include "plant/plantstore/schema.h"

namespace plantstore {

namespace {

using postgres::Row;

// A stored number as text; 0 (and nothing) for a value that does not read.
int64_t integerOf(const std::optional<std::string>& text) {
  // errno is cleared first because strtoll sets it on overflow but never resets it. The whole text
  // must be a number: "12.5" stops at the point and gives 0.
  if (!text || text->empty()) return 0;
  char* end = nullptr;
  errno = 0;
  const long long n = std::strtoll(text->c_str(), &end, 10);
  return *end == '\0' && errno == 0 ? n : 0;
}

// strtod also accepts "NaN" and "Infinity" and returns infinity on overflow; the finite check
// turns these into 0.
double realOf(const std::optional<std::string>& text) {
  if (!text || text->empty()) return 0;
  char* end = nullptr;
  const double d = std::strtod(text->c_str(), &end);
  return *end == '\0' && std::isfinite(d) ? d : 0;
}

std::string cell(const Row& row, size_t i) {
  return i < row.size() && row[i] ? *row[i] : std::string();
}

// Any query that includes this text must bind the zone as its second parameter. An empty zone
// becomes NULL and so falls through to the database session's own time zone.
const std::string& zoneSQL() {
  static const std::string sql = "coalesce(nullif($2, ''), current_setting('TimeZone'))";
  return sql;
}

// The announcements of a line's last status.
void readStatus(LineFigures& f, const std::optional<std::string>& payload) {
  if (!payload) return;
  // With exceptions off, malformed JSON gives a discarded value, which is not an object, so the
  // figures keep their defaults.
  const nlohmann::json j = nlohmann::json::parse(*payload, nullptr, false);
  if (!j.is_object()) return;
  if (auto s = j.find("shifts"); s != j.end() && s->is_array()) {
    for (const auto& shift : *s) {
      // Eleven is the length of "06:00-14:00"; an entry of another length is dropped and the rest
      // are kept.
      if (shift.is_string() && shift.get<std::string>().size() == 11) {
        f.shifts.push_back(shift.get<std::string>());
      }
    }
  }
  if (auto p = j.find("plan_per_hour"); p != j.end() && p->is_number()) {
    const double plan = p->get<double>();
    if (std::isfinite(plan) && plan >= 0 && plan <= 1e6) f.plan_per_hour = plan;
  }
  if (auto a = j.find("accuracy_alert"); a != j.end() && a->is_boolean()) {
    f.accuracy_alert = a->get<bool>();
  }
  if (auto v = j.find("view");
      v != j.end() && v->is_object() && v->contains("state") && (*v)["state"].is_string()) {
    f.view_state = (*v)["state"].get<std::string>();
  }
}

}  // namespace

// Four reads are merged by camera. The lines come first so that a line without batches or verdicts
// still gets an entry. A failure in any read returns its error and drops what was gathered.
common::Result<FiguresByCamera> Reader::Figures(const std::string& date, const std::string& zone) {
  FiguresByCamera out;
  auto lines = query("SELECT camera, last_status::text FROM lines", {});
  if (!lines) return std::unexpected(lines.error());
  for (const Row& row : lines->rows) {
    readStatus(out[cell(row, 0)], row.size() > 1 ? row[1] : std::nullopt);
  }
  // Seconds since local midnight divided by 900 give the quarter: a batch ending at 06:50 has
  // 24600 s, hence 27, and its whole count goes there.
  auto quarters = query(
      "SELECT camera, floor(extract(epoch FROM (end_time AT TIME ZONE " + zoneSQL() +
          ")::time) / 900)::int AS q, sum(count) FROM batches WHERE stored AND counting_date = "
          "$1::date AND " +
          kSoundBatch + " GROUP BY camera, q",
      {date, zone});
  if (!quarters) return std::unexpected(quarters.error());
  for (const Row& row : quarters->rows) {
    const int64_t q = integerOf(row.size() > 1 ? row[1] : std::nullopt);
    // Keeps the index inside the array of 96.
    if (q >= 0 && q < 96)
      out[cell(row, 0)].quarters[q] = integerOf(row.size() > 2 ? row[2] : std::nullopt);
  }
  // A camera's first batch has no previous end; greatest ignores that NULL and yields 0.
  // Overlapping batches also count as 0, not as negative time. An end at 06:20 and a start at
  // 06:30 add 600.
  auto stood = query(
      "SELECT camera, sum(greatest(0, extract(epoch FROM start_time - previous_end))) FROM "
      "(SELECT camera, start_time, lag(end_time) OVER (PARTITION BY camera ORDER BY start_time) "
      "AS previous_end FROM batches WHERE stored AND counting_date = $1::date) b GROUP BY camera",
      {date});
  if (!stood) return std::unexpected(stood.error());
  for (const Row& row : stood->rows) {
    out[cell(row, 0)].stood_seconds = realOf(row.size() > 1 ? row[1] : std::nullopt);
  }
  // DISTINCT ON keeps the first row of each batch, so the ORDER BY must start with the same
  // columns and then put the newest verdict first. The range test runs before that choice. The
  // inner query spans seven days, and the FILTER clauses narrow the first three figures to the day
  // itself.
  auto verified = query(
      "SELECT camera, count(*) FILTER (WHERE counting_date = $1::date), "
      "sum(count) FILTER (WHERE counting_date = $1::date), "
      "sum(true_count) FILTER (WHERE counting_date = $1::date), "
      "sum(abs(count - true_count)), sum(true_count) FROM "
      "(SELECT DISTINCT ON (camera, counting_date, batch_number) camera, counting_date, count, "
      "true_count FROM verdicts WHERE counting_date BETWEEN $1::date - 6 AND $1::date "
      "AND count BETWEEN 0 AND 1000000 AND true_count BETWEEN 0 AND 1000000 "
      "ORDER BY camera, counting_date, batch_number, verified_at DESC, received_at DESC) v "
      "GROUP BY camera",
      {date});
  if (!verified) return std::unexpected(verified.error());
  for (const Row& row : verified->rows) {
    LineFigures& f = out[cell(row, 0)];
    f.verified_batches = integerOf(row[1]);
    // A sum over no rows is NULL, which reads as 0.
    f.verified_count = integerOf(row[2]);
    f.verified_true_count = integerOf(row[3]);
    // Counts of 98 and 103 against true counts of 100 each give 5 / 200, or 2.5 percent: misses
    // and extras do not cancel out. A zero truth leaves the figure unset and avoids dividing by
    // zero.
    const double wrong = realOf(row[4]), truth = realOf(row[5]);
    if (truth > 0) f.error_pct_7d = 100.0 * wrong / truth;
  }
  return out;
}

}  // namespace plantstore
