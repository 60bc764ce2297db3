#include "plant/plantstore/reader.h"

#include <cerrno>
#include <cstdlib>

#include "plant/plantstore/schema.h"

namespace plantstore {
namespace {

using postgres::Row;

// A timestamptz column as RFC 3339 in UTC with milliseconds.
std::string utc(const std::string& column) {
  return "to_char(" + column + " AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')";
}

// The columns of a BatchRow, in the order batchFrom reads them, of the
// batches table under the alias `b`.
std::string batchColumns() {
  return "b.event_id, b.camera, b.label, b.counting_date::text, b.batch_number, b.count, " +
         utc("b.start_time") + ", " + utc("b.end_time") +
         ", b.duration_seconds, b.outage_seconds, b.closed_by, b.stored, " + utc("b.received_at");
}

// Column readers of a row that the query's own SQL shaped: a column that
// does not read as its type is a fault of the database or of this module,
// and fails the read.
class Columns {
 public:
  explicit Columns(const Row& row) : row_(row) {}

  std::optional<std::string> optionalText(size_t i) { return at(i); }
  std::string text(size_t i) { return required(i).value_or(""); }
  std::optional<int64_t> optionalInteger(size_t i) {
    const auto v = at(i);
    if (!v) {
      return std::nullopt;
    }
    char* end = nullptr;
    errno = 0;
    const long long n = std::strtoll(v->c_str(), &end, 10);
    if (v->empty() || *end != '\0' || errno != 0) {
      fail(i, *v);
      return std::nullopt;
    }
    return n;
  }
  int64_t integer(size_t i) { return required(i) ? optionalInteger(i).value_or(0) : 0; }
  double real(size_t i) {
    const auto v = required(i);
    if (!v) {
      return 0;
    }
    char* end = nullptr;
    const double d = std::strtod(v->c_str(), &end);
    if (v->empty() || *end != '\0') {
      fail(i, *v);
    }
    return d;
  }
  bool flag(size_t i) {
    const auto v = required(i);
    return v && *v == "t";
  }
  // The first column that did not read, as an error; ok when all did.
  common::Status status() const {
    if (error_.empty()) {
      return {};
    }
    return common::Fail(error_);
  }

 private:
  std::optional<std::string> at(size_t i) {
    if (i >= row_.size()) {
      fail(i, "missing");
      return std::nullopt;
    }
    return row_[i];
  }
  std::optional<std::string> required(size_t i) {
    auto v = at(i);
    if (!v && error_.empty()) {
      error_ = "column " + std::to_string(i) + " is NULL";
    }
    return v;
  }
  void fail(size_t i, const std::string& value) {
    if (error_.empty()) {
      error_ = "column " + std::to_string(i) + " is not what it should be: " + value;
    }
  }

  const Row& row_;
  std::string error_;
};

BatchRow batchFrom(Columns& c, size_t first) {
  BatchRow b;
  b.event_id = c.text(first + 0);
  b.camera = c.text(first + 1);
  b.label = c.text(first + 2);
  b.counting_date = c.text(first + 3);
  b.batch_number = c.integer(first + 4);
  b.count = c.integer(first + 5);
  b.start_time = c.text(first + 6);
  b.end_time = c.text(first + 7);
  b.duration_seconds = c.real(first + 8);
  b.outage_seconds = c.real(first + 9);
  b.closed_by = c.text(first + 10);
  b.stored = c.flag(first + 11);
  b.received_at = c.text(first + 12);
  return b;
}

// A member of a JSON object column as text, only when it has the type asked for.
std::string member(const char* column, const char* name, const char* type) {
  return std::string("CASE WHEN jsonb_typeof(") + column + "->'" + name + "') = '" + type +
         "' THEN " + column + "->>'" + name + "' END";
}

// The whole-number members of the open batch: a JSON number with a fraction
// or an exponent is not one, and is left empty.
std::optional<int64_t> wholeNumber(Columns& c, const Row& row, size_t i) {
  if (i < row.size() && row[i] && row[i]->find_first_of(".eE") != std::string::npos) {
    return std::nullopt;
  }
  return c.optionalInteger(i);
}

// The lines with their figures of $1 and their newest stored batch. The
// figures add up sound batches only (schema.h's kSoundBatch), so that no
// stored value can make the sum fail.
const std::string& linesSQL() {
  static const std::string sql =
      "SELECT l.camera, l.label, l.topic, " + utc("l.first_seen") + ", " + utc("l.last_seen") +
      ", l.online, l.source_state, " + utc("l.status_at") +
      ", l.web_url, l.open_batch IS NOT NULL, " + member("l.open_batch", "batch_number", "number") +
      ", " + member("l.open_batch", "count", "number") + ", " +
      member("l.open_batch", "start_time", "string") + ", " +
      member("l.open_batch", "counting_date", "string") +
      ", l.day_date::text, coalesce(l.day_total_count, 0), coalesce(l.day_total_batches, 0), "
      "coalesce(d.batches, 0), coalesce(d.chickens, 0), coalesce(d.outage_seconds, 0), "
      "b.event_id IS NOT NULL, " +
      batchColumns() + ", coalesce(d.damaged, 0), l.previous_database_id, " +
      utc("l.database_since") +
      " FROM lines l"
      " LEFT JOIN (SELECT camera, count(*) FILTER (WHERE " +
      std::string(kSoundBatch) + ") AS batches, sum(count) FILTER (WHERE " + kSoundBatch +
      ") AS chickens,"
      " sum(outage_seconds) FILTER (WHERE " +
      kSoundBatch +
      ") AS outage_seconds,"
      " count(*) FILTER (WHERE NOT (" +
      kSoundBatch +
      ")) AS damaged FROM batches"
      " WHERE stored AND counting_date = $1::date GROUP BY camera) d ON d.camera = l.camera"
      " LEFT JOIN LATERAL (SELECT * FROM batches x WHERE x.camera = l.camera AND x.stored"
      " ORDER BY x.end_time DESC, x.counting_date DESC, x.batch_number DESC LIMIT 1) b ON true"
      " ORDER BY l.camera";
  return sql;
}
constexpr size_t kLineBatchColumn = 21;  // where the newest batch's columns begin

LineRow lineFrom(Columns& c, const Row& row) {
  LineRow l;
  l.camera = c.text(0);
  l.label = c.text(1);
  l.topic = c.text(2);
  l.first_seen = c.text(3);
  l.last_seen = c.text(4);
  l.online = c.flag(5);
  l.source_state = c.optionalText(6);
  l.status_at = c.optionalText(7);
  l.web_url = c.optionalText(8);
  if (c.flag(9)) {
    l.open_batch = OpenBatchRow{.batch_number = wholeNumber(c, row, 10),
                                .count = wholeNumber(c, row, 11),
                                .start_time = c.optionalText(12),
                                .counting_date = c.optionalText(13)};
  }
  l.day_date = c.optionalText(14);
  l.day_total_count = c.integer(15);
  l.day_total_batches = c.integer(16);
  l.batches = c.integer(17);
  l.chickens = c.integer(18);
  l.outage_seconds = c.real(19);
  if (c.flag(20)) {
    l.last_batch = batchFrom(c, kLineBatchColumn);
  }
  l.damaged_batches = c.integer(row.size() - 3);
  if (c.optionalText(row.size() - 2)) {
    l.database_since = c.optionalText(row.size() - 1);  // a replaced board database
  }
  return l;
}

// The rows of a read, each made by `make`; the first that does not read
// fails the whole read.
template <typename T, typename Make>
common::Result<std::vector<T>> rowsOf(const postgres::Rows& rows, Make make) {
  std::vector<T> out;
  out.reserve(rows.rows.size());
  for (const Row& row : rows.rows) {
    Columns c(row);
    out.push_back(make(c, row));
    if (auto read = c.status(); !read) {
      return std::unexpected(read.error());
    }
  }
  return out;
}

}  // namespace

Reader::Reader(std::string url) : url_(std::move(url)) {}

common::Result<std::unique_ptr<Reader>> Reader::Open(const std::string& url) {
  std::unique_ptr<Reader> reader(new Reader(url));
  if (auto conn = reader->connection(); !conn) {
    return std::unexpected(conn.error());
  }
  return reader;
}

common::Result<postgres::Connection*> Reader::connection() {
  if (conn_ && conn_->Healthy()) {
    return conn_.get();
  }
  conn_.reset();
  auto opened = postgres::Connection::Open(url_);
  if (!opened) {
    return std::unexpected(opened.error());
  }
  // Reads only, and never longer than a page can wait.
  if (auto set = (*opened)->ExecScript(
          "SET default_transaction_read_only = on; SET statement_timeout = '20s'");
      !set) {
    return std::unexpected(set.error());
  }
  conn_ = std::move(*opened);
  return conn_.get();
}

common::Result<postgres::Rows> Reader::query(const std::string& sql,
                                             const std::vector<postgres::Param>& params) {
  auto conn = connection();
  if (!conn) {
    return std::unexpected(conn.error());
  }
  auto rows = (*conn)->Exec(sql, params);
  if (!rows && !(*conn)->Healthy()) {
    conn_.reset();
  }
  return rows;
}

common::Status Reader::Ping() {
  auto rows = query("SELECT 1", {});
  if (!rows) {
    return std::unexpected(rows.error());
  }
  return {};
}

common::Result<std::vector<std::optional<std::string>>> Reader::LineCutoffs() {
  auto rows = query("SELECT DISTINCT daily_cutoff FROM lines", {});
  if (!rows) {
    return std::unexpected(rows.error());
  }
  std::vector<std::optional<std::string>> cutoffs;
  for (const Row& row : rows->rows) {
    cutoffs.push_back(row.empty() ? std::nullopt : row[0]);
  }
  return cutoffs;
}

common::Result<std::vector<LineRow>> Reader::Lines(const std::string& date) {
  auto rows = query(linesSQL(), {date});
  if (!rows) {
    return std::unexpected(rows.error());
  }
  // A line whose row does not read (an impossible stored value) is shown
  // as damaged with what did read; the other lines as usual.
  std::vector<LineRow> lines;
  for (const Row& row : rows->rows) {
    Columns c(row);
    lines.push_back(lineFrom(c, row));
    if (!c.status()) {
      lines.back().damaged = true;
    }
  }
  return lines;
}

common::Result<std::vector<LineDayRow>> Reader::Days(const std::string& from, const std::string& to,
                                                     const std::string& camera) {
  auto rows = query(
      "SELECT camera, counting_date::text, batches, chickens, outage_seconds, damaged FROM "
      "line_days"
      " WHERE counting_date BETWEEN $1::date AND $2::date AND ($3 = '' OR camera = $3)"
      " ORDER BY counting_date, camera",
      {from, to, camera});
  if (!rows) {
    return std::unexpected(rows.error());
  }
  return rowsOf<LineDayRow>(*rows, [](Columns& c, const Row&) {
    return LineDayRow{.camera = c.text(0),
                      .counting_date = c.text(1),
                      .batches = c.integer(2),
                      .chickens = c.integer(3),
                      .outage_seconds = c.real(4),
                      .damaged_batches = c.integer(5)};
  });
}

common::Result<std::vector<BatchRow>> Reader::Batches(const std::string& from,
                                                      const std::string& to,
                                                      const std::string& camera) {
  auto rows = query("SELECT " + batchColumns() +
                        " FROM batches b WHERE b.stored"
                        " AND b.counting_date BETWEEN $1::date AND $2::date"
                        " AND ($3 = '' OR b.camera = $3)"
                        " ORDER BY b.counting_date, b.camera, b.batch_number",
                    {from, to, camera});
  if (!rows) {
    return std::unexpected(rows.error());
  }
  return rowsOf<BatchRow>(*rows, [](Columns& c, const Row&) { return batchFrom(c, 0); });
}

}  // namespace plantstore
