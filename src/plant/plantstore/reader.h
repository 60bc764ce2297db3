// The plant page's reads of the plant database: every line with its last
// status and its figures of a counting day, the day totals of a date range
// by line, the stored batches of a range, and the plant's "today".
//
// A Reader owns one PostgreSQL connection and is used by one thread at a
// time (the page keeps a few, one per request in flight). A read that fails
// (the server stopped, a lost connection) returns the server's message;
// the next read opens the connection again, so a Reader outlives a restart
// of the database.
//
// Figures count stored batches only: a discarded batch is kept in the
// table (stored = false) and never counted. Times are RFC 3339 in UTC
// ("2026-03-01T06:00:00.000Z"), dates "YYYY-MM-DD".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plant/plantstore/figures.h"
#include "plant/postgres/postgres.h"
#include "shared/common/error.h"

namespace plantstore {

// A closed batch as the batches table holds it.
struct BatchRow {
  std::string event_id;
  std::string camera;
  std::string label;
  std::string counting_date;
  int64_t batch_number = 0;
  int64_t count = 0;
  std::string start_time;
  std::string end_time;
  double duration_seconds = 0;
  double outage_seconds = 0;
  std::string closed_by;
  bool stored = false;
  std::string received_at;
};

// The batch a line has open, from its last retained batch/open message. A
// member the message lacks (or gives in another type) is left empty.
struct OpenBatchRow {
  std::optional<int64_t> batch_number;
  std::optional<int64_t> count;
  std::optional<std::string> start_time;
  std::optional<std::string> counting_date;
};

// One line (one board's camera) as the lines table holds it, with its
// figures of one counting day.
struct LineRow {
  std::string camera;
  std::string label;
  std::string topic;
  std::string first_seen;
  std::string last_seen;
  bool online = false;  // the last status: "online", or "offline" (the last will)
  std::optional<std::string> source_state;
  std::optional<std::string> status_at;
  std::optional<std::string> web_url;  // the board's page, when it publishes one
  std::optional<OpenBatchRow> open_batch;
  // The board's last day message: its counting date and its own totals.
  std::optional<std::string> day_date;
  int64_t day_total_count = 0;
  int64_t day_total_batches = 0;

  // The stored batches of the day asked for; batches holding a value no
  // board can produce (kSoundBatch in reader.cc) are not in these figures
  // but counted in damaged_batches, and a row that cannot be read at all
  // marks the line `damaged`.
  int64_t batches = 0;
  int64_t chickens = 0;
  double outage_seconds = 0;
  int64_t damaged_batches = 0;
  bool damaged = false;
  // When the board's database was replaced (its messages came from a new
  // database_id); empty while the line has had one database.
  std::optional<std::string> database_since;
  // The manager's figures (figures.h), when read (Reader::Figures).
  LineFigures figures;
  // The newest stored batch of any day; empty before the first.
  std::optional<BatchRow> last_batch;
};

// One line's stored batches of one counting day (the line_days view).
struct LineDayRow {
  std::string camera;
  std::string counting_date;
  int64_t batches = 0;
  int64_t chickens = 0;
  double outage_seconds = 0;
  int64_t damaged_batches = 0;  // not in the figures (see LineRow)
};

class Reader {
 public:
  // Connects with a libpq connection string or URL (empty: libpq's
  // defaults and PG* variables). Fails with the server's or libpq's message.
  [[nodiscard]] static common::Result<std::unique_ptr<Reader>> Open(const std::string& url);

  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // A round trip to the server ("SELECT 1"); the reason when it fails.
  [[nodiscard]] common::Status Ping();

  // The counting-day cutoffs the lines announced ("HH:MM" each, distinct;
  // nullopt for lines that announced none), for the plant's today
  // (plantweb/today.h), which never comes from a date a board sent.
  [[nodiscard]] common::Result<std::vector<std::optional<std::string>>> LineCutoffs();

  // Every line, by camera, with its figures of `date`.
  [[nodiscard]] common::Result<std::vector<LineRow>> Lines(const std::string& date);

  // The day totals from `from` to `to` (inclusive), by date then camera;
  // only one line's when `camera` is not empty. Days without stored batches
  // have no row.
  [[nodiscard]] common::Result<std::vector<LineDayRow>> Days(const std::string& from,
                                                             const std::string& to,
                                                             const std::string& camera);

  // Every line's figures of `date` (figures.h), the quarter hours in the
  // time zone `zone` (empty: the server's).
  [[nodiscard]] common::Result<FiguresByCamera> Figures(const std::string& date,
                                                        const std::string& zone);

  // The stored batches from `from` to `to` (inclusive), by date, camera
  // and number; only one line's when `camera` is not empty.
  [[nodiscard]] common::Result<std::vector<BatchRow>> Batches(const std::string& from,
                                                              const std::string& to,
                                                              const std::string& camera);

 private:
  explicit Reader(std::string url);
  // The connection, opened again after a failure.
  common::Result<postgres::Connection*> connection();
  // Runs a read; on failure drops the connection so the next read reconnects.
  common::Result<postgres::Rows> query(const std::string& sql,
                                       const std::vector<postgres::Param>& params);

  const std::string url_;
  std::unique_ptr<postgres::Connection> conn_;
};

}  // namespace plantstore
