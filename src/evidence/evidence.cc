/*
 * Reads the stored evidence of a counted batch from a SQLite database opened read-only, and turns
 * segment rows into lists of file parts to cut a clip from. A Reader owns the connection; its
 * methods each build short-lived Statements on it, bind the parameters, step through the rows and
 * copy them out. Errors travel back as result values, and a row that does not exist is an empty
 * optional instead of an error. The planning functions use no database: they take segment rows in
 * start order, as SegmentsAround returns them, and look up each file on disk through SegmentPath.
 */
#include "evidence/evidence.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <utility>
#include <variant>

#include "recorder/segment_name.h"

namespace evidence {
namespace {

// A query that meets a lock retries for up to two seconds; after that the busy error comes out of
// step() like any other failure.
constexpr int kBusyTimeoutMs = 2000;

// The left join keeps a batch that has no batch_outages row, with 0 outage seconds. Batch() reads
// the columns by position, so their order here must match its indices.
constexpr const char* kSelectBatch =
    "SELECT b.counting_date, b.batch_number, b.count, b.start_time, b.end_time, "
    "COALESCE(o.outage_seconds, 0) "
    "FROM batches b LEFT JOIN batch_outages o ON o.batch_id = b.id "
    "WHERE b.counting_date = ? AND b.batch_number = ? AND b.camera_name = ? "
    "AND b.object_label = ?";

// batch_start_time separates batches that share a date and number. It is compared as text, so the
// bound value must be spelled exactly as stored. Sorting by julianday orders by instant even where
// the texts carry different UTC offsets; id settles ties.
constexpr const char* kSelectCrossings =
    "SELECT id, track_id, crossed_at, frame_number, COALESCE(segment_file, ''), "
    "COALESCE(segment_frame, 0), COALESCE(segment_offset, 0) FROM crossings "
    "WHERE counting_date = ? AND batch_number = ? AND camera_name = ? AND object_label = ? "
    "AND batch_start_time = ? ORDER BY julianday(crossed_at), id";

// ?1 batch start, ?2 batch end (to the end of its second, as batch_outages), ?3 camera.
constexpr const char* kSelectOutages =
    "SELECT reason, start_time, COALESCE(end_time, ''), COALESCE(closed_by, ''), "
    "MAX(0, MIN(julianday(?2, '+1 second'), julianday(COALESCE(end_time, last_seen))) "
    "- MAX(julianday(?1), julianday(start_time))) * 86400.0 "
    "FROM outages WHERE camera_name = ?3 "
    "AND julianday(start_time) < julianday(?2, '+1 second') "
    "AND julianday(COALESCE(end_time, last_seen)) > julianday(?1) "
    "ORDER BY julianday(start_time), id";

// ?1 camera, ?2 from, ?3 to.
constexpr const char* kSelectSegmentsAround =
    "SELECT file_name, started_at, fps FROM segments WHERE camera_name = ?1 "
    "AND julianday(started_at) < julianday(?3) "
    "AND julianday(started_at) >= COALESCE((SELECT MAX(julianday(started_at)) FROM segments "
    "WHERE camera_name = ?1 AND julianday(started_at) <= julianday(?2)), 0) "
    "ORDER BY julianday(started_at), id";

// A file name can occur in several rows when two openings shared it; the highest id is the latest
// opening, whose file replaced the earlier one.
constexpr const char* kSelectSegment =
    "SELECT file_name, started_at, fps FROM segments WHERE camera_name = ? AND file_name = ? "
    "ORDER BY id DESC LIMIT 1";

using Param = std::variant<int64_t, const std::string*>;

// One prepared query for a single run: bind once, then step; nothing resets it. A failed prepare
// is remembered and reported by bind() or step(), so the constructor needs no check by the caller.
// It borrows the connection and must be destroyed before that closes.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
      // The message is fetched before any further call on the connection can replace it.
      error_ = common::Error{sqlite3_errmsg(db)};
      sqlite3_finalize(stmt_);
      stmt_ = nullptr;
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Values go to positions 1, 2, 3 and so on in list order, which for the queries with numbered
  // parameters means the order of ?1, ?2, ?3.
  common::Status bind(std::initializer_list<Param> params) {
    if (stmt_ == nullptr) {
      return std::unexpected(error_);
    }
    int index = 1;
    for (const Param& p : params) {
      int rc;
      if (const auto* number = std::get_if<int64_t>(&p)) {
        rc = sqlite3_bind_int64(stmt_, index, *number);
      } else {
        const std::string& text = *std::get<const std::string*>(p);
        // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's string has to live just
        // until bind() returns.
        rc = sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                               SQLITE_TRANSIENT);
      }
      if (rc != SQLITE_OK) {
        return std::unexpected(common::Error{sqlite3_errmsg(db_)});
      }
      ++index;
    }
    return {};
  }

  // true with a row, false when done.
  common::Result<bool> step() {
    if (stmt_ == nullptr) {
      return std::unexpected(error_);
    }
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) {
      return true;
    }
    if (rc == SQLITE_DONE) {
      return false;
    }
    return std::unexpected(common::Error{sqlite3_errmsg(db_)});
  }

  // Ask this before reading the column with another accessor: SQLite leaves the reported type
  // undefined after a conversion.
  bool isNull(int c) { return sqlite3_column_type(stmt_, c) == SQLITE_NULL; }
  int64_t integer(int c) { return sqlite3_column_int64(stmt_, c); }
  double real(int c) { return sqlite3_column_double(stmt_, c); }
  // The text call comes first because it may convert the value, and the byte count then refers to
  // the converted form. NULL becomes an empty string.
  std::string text(int c) {
    const unsigned char* t = sqlite3_column_text(stmt_, c);
    return t ? std::string(reinterpret_cast<const char*>(t),
                           static_cast<size_t>(sqlite3_column_bytes(stmt_, c)))
             : std::string();
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  common::Error error_;
};

// Runs a bound query and collects its rows with `read`.
template <typename Row, typename Read>
common::Result<std::vector<Row>> collect(Statement& query, Read read) {
  std::vector<Row> rows;
  while (true) {
    const common::Result<bool> row = query.step();
    if (!row) {
      return std::unexpected(row.error());
    }
    if (!*row) {
      return rows;
    }
    // `read` has to copy what it needs, since the column values are gone after the next step.
    rows.push_back(read(query));
  }
}

// Both segment queries select file name, start and rate in this order.
SegmentRow segmentRow(Statement& q) { return SegmentRow{q.text(0), q.text(1), q.real(2)}; }

}  // namespace

common::Result<std::unique_ptr<Reader>> Reader::Open(const std::string& path,
                                                     std::string cameraName,
                                                     std::string objectLabel) {
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which carries the message and must be closed;
    // it is null when SQLite could not allocate one.
    common::Error error{raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)};
    sqlite3_close(raw);
    return std::unexpected(std::move(error));
  }
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  return std::unique_ptr<Reader>(new Reader(raw, std::move(cameraName), std::move(objectLabel)));
}

Reader::Reader(sqlite3* db, std::string cameraName, std::string objectLabel)
    : db_(db), cameraName_(std::move(cameraName)), objectLabel_(std::move(objectLabel)) {}

// The close succeeds because the statements are locals of the methods below and are finalized
// before those return.
Reader::~Reader() { sqlite3_close(db_); }

common::Result<std::optional<BatchEvidence>> Reader::Batch(const std::string& countingDate,
                                                           int64_t batchNumber) {
  BatchEvidence b;
  {
    // This query is stepped once, not to its end, so the enclosing block finalizes it and ends its
    // read before the next queries start.
    Statement query(db_, kSelectBatch);
    if (auto r = query.bind({&countingDate, batchNumber, &cameraName_, &objectLabel_}); !r) {
      return std::unexpected(r.error());
    }
    const common::Result<bool> row = query.step();
    if (!row) {
      return std::unexpected(row.error());
    }
    if (!*row) {
      return std::optional<BatchEvidence>();
    }
    b.counting_date = query.text(0);
    b.batch_number = query.integer(1);
    b.count = query.integer(2);
    b.start_time = query.text(3);
    b.end_time = query.text(4);
    b.outage_seconds = query.real(5);
  }
  Statement crossings(db_, kSelectCrossings);
  if (auto r =
          crossings.bind({&countingDate, batchNumber, &cameraName_, &objectLabel_, &b.start_time});
      !r) {
    return std::unexpected(r.error());
  }
  auto crossingRows = collect<CrossingRow>(crossings, [](Statement& q) {
    CrossingRow c;
    c.id = q.integer(0);
    c.track_id = q.integer(1);
    c.crossed_at = q.text(2);
    // integer() would turn NULL into 0, a possible frame number; skipping the assignment leaves
    // the field at its default.
    if (!q.isNull(3)) {
      c.frame_number = q.integer(3);
    }
    c.segment_file = q.text(4);
    c.segment_frame = q.integer(5);
    c.segment_offset = q.real(6);
    return c;
  });
  if (!crossingRows) {
    return std::unexpected(crossingRows.error());
  }
  b.crossings = std::move(*crossingRows);
  // Seconds are clipped to the batch, whose end counts to the end of its second. For a batch from
  // 10:00:00 to 10:05:00, an outage from 10:04:50 to 10:06:00 contributes 11 seconds. An outage
  // without an end runs to its last_seen.
  Statement outages(db_, kSelectOutages);
  if (auto r = outages.bind({&b.start_time, &b.end_time, &cameraName_}); !r) {
    return std::unexpected(r.error());
  }
  auto outageRows = collect<OutageRow>(outages, [](Statement& q) {
    return OutageRow{q.text(0), q.text(1), q.text(2), q.text(3), q.real(4)};
  });
  if (!outageRows) {
    return std::unexpected(outageRows.error());
  }
  b.outages = std::move(*outageRows);
  return std::optional<BatchEvidence>(std::move(b));
}

// Starts with the segment already running at `from`. With starts at 10:00, 10:10 and 10:20, asking
// for 10:12 to 10:25 returns the last two. If none had started by `from`, the result holds every
// segment started before `to`.
common::Result<std::vector<SegmentRow>> Reader::SegmentsAround(common::TimePoint from,
                                                               common::TimePoint to) {
  const std::string fromText = common::FormatRFC3339Millis(from);
  const std::string toText = common::FormatRFC3339Millis(to);
  Statement query(db_, kSelectSegmentsAround);
  if (auto r = query.bind({&cameraName_, &fromText, &toText}); !r) {
    return std::unexpected(r.error());
  }
  return collect<SegmentRow>(query, segmentRow);
}

common::Result<std::optional<SegmentRow>> Reader::Segment(const std::string& fileName) {
  Statement query(db_, kSelectSegment);
  if (auto r = query.bind({&cameraName_, &fileName}); !r) {
    return std::unexpected(r.error());
  }
  const common::Result<bool> row = query.step();
  if (!row) {
    return std::unexpected(row.error());
  }
  if (!*row) {
    return std::optional<SegmentRow>();
  }
  return std::optional<SegmentRow>(segmentRow(query));
}

bool IsSegmentName(std::string_view name) { return recorder::IsSegmentName(name); }

common::Result<std::string> SegmentPath(const std::string& outputDir, std::string_view name) {
  // The name is checked before it is joined to the directory, so a string that is not a segment
  // name never reaches the file system.
  if (!IsSegmentName(name)) {
    return common::Fail("not a segment name", common::ErrorKind::kInvalid);
  }
  std::string path = outputDir;
  if (path.empty() || path.back() != '/') {
    path += '/';
  }
  path += name;
  struct stat st {};
  // lstat does not follow a symbolic link, so a link is refused below as not a regular file.
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return common::Fail("segment deleted", common::ErrorKind::kNotFound);
    }
    return common::Fail(std::string("segment: ") + std::strerror(errno),
                        common::ErrorKind::kInvalid);
  }
  if (!S_ISREG(st.st_mode)) {
    return common::Fail("not a regular file", common::ErrorKind::kInvalid);
  }
  return path;
}

// Offsets are seconds from each segment's start. With segments starting at 10:00:00 and 10:10:00,
// a clip from 10:09:50 to 10:10:05 gives 590 to 605 in the first and 0 to 5 in the second; the
// first part's end is not cut at the next start.
std::vector<ClipPart> PlanClip(const std::string& outputDir,
                               const std::vector<SegmentRow>& segments, common::TimePoint from,
                               common::TimePoint to, int* missing) {
  std::vector<ClipPart> parts;
  int gone = 0;
  for (size_t i = 0; i < segments.size(); ++i) {
    // Two openings in one second share a name: the later file replaced the
    // earlier one, so only the last row of a run of equal names counts.
    if (i + 1 < segments.size() && segments[i + 1].file_name == segments[i].file_name) {
      continue;
    }
    const common::Result<common::TimePoint> start = common::ParseRFC3339(segments[i].started_at);
    if (!start) {
      // A row with an unreadable start time is left out without counting as missing.
      continue;
    }
    const double fromSec = std::chrono::duration<double>(from - *start).count();
    const double toSec = std::chrono::duration<double>(to - *start).count();
    if (toSec <= 0) {
      continue;
    }
    if (i + 1 < segments.size()) {
      const auto next = common::ParseRFC3339(segments[i + 1].started_at);
      if (next && *next <= from) {
        continue;  // the next segment holds the start
      }
    }
    common::Result<std::string> path = SegmentPath(outputDir, segments[i].file_name);
    if (!path) {
      // Counts each failure of SegmentPath, not just deleted files.
      ++gone;
      continue;
    }
    parts.push_back(ClipPart{*path, std::max(0.0, fromSec), toSec});
  }
  if (missing != nullptr) {
    *missing = gone;
  }
  return parts;
}

// For files A, B, C in order, from A at 30 to C at 12 gives A from 30 to its end, all of B, and C
// from 0 to 12. If either name is absent, or the first comes after the last, the list is empty and
// the missing count is 0.
std::vector<ClipPart> PlanBetween(const std::string& outputDir,
                                  const std::vector<SegmentRow>& segments,
                                  const std::string& fromFile, double fromSec,
                                  const std::string& toFile, double toSec, int* missing) {
  std::vector<ClipPart> parts;
  int gone = 0;
  // The last row of each name (a name used twice holds the later file).
  std::optional<size_t> first, last;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (segments[i].file_name == fromFile) {
      first = i;
    }
    if (segments[i].file_name == toFile) {
      last = i;
    }
  }
  if (first && last && *first <= *last) {
    for (size_t i = *first; i <= *last; ++i) {
      if (i + 1 <= *last && segments[i + 1].file_name == segments[i].file_name) {
        continue;
      }
      common::Result<std::string> path = SegmentPath(outputDir, segments[i].file_name);
      if (!path) {
        ++gone;
        continue;
      }
      const double from = i == *first ? std::max(0.0, fromSec) : 0.0;
      // Infinity stands for the end of the file, whose length is not known here.
      const double to = i == *last ? toSec : std::numeric_limits<double>::infinity();
      // Drops empty parts, such as an end at 0 or, within one file, an end not after the start.
      if (to > from) {
        parts.push_back(ClipPart{*path, from, to});
      }
    }
  }
  if (missing != nullptr) {
    *missing = gone;
  }
  return parts;
}

}  // namespace evidence
