// The batch database's schema, in one place: every table, index and view
// of the file with what its columns hold, and the rule by which an outage
// of the camera overlaps a batch. Internal to the batchstore module: the
// writer (database.h), the reader (reader.h) and the outbox (outbox.h) build
// their SQL on these names.
//
// Every statement is "IF NOT EXISTS": an existing file keeps its tables and
// rows as they are. A column added later is added to an older file's table
// with its default (kAddTimesEstimated), so that its rows read as before. Texts of moments are
// RFC 3339 local time (batches: whole seconds; the evidence: milliseconds).
//
// Threads: constants and pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace batchstore {

// ---- The counts ------------------------------------------------------------

// One row per stored batch. batch_number counts within counting_date,
// camera_name and object_label, from 1; created_at is the database's UTC
// time of the insert.
inline constexpr const char* kCreateBatches =
    "CREATE TABLE IF NOT EXISTS batches (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  counting_date TEXT NOT NULL,\n"
    "  batch_number INTEGER NOT NULL,\n"
    "  camera_name TEXT NOT NULL,\n"
    "  object_label TEXT NOT NULL,\n"
    "  count INTEGER NOT NULL,\n"
    "  start_time TEXT NOT NULL,\n"
    "  end_time TEXT NOT NULL,\n"
    "  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\n"
    "  UNIQUE(counting_date, batch_number, camera_name, object_label)\n"
    ")";

// Added to `batches` after its other columns (new files and older ones
// alike, so every file has the same column order): 1 when the batch was
// stored with estimated times, because the wall clock was still not set
// when the wait for it (CLOCK_WAIT_MAX_SECONDS) ended; 0 for a batch whose
// times the set clock named.
inline constexpr const char* kTimesEstimatedColumn = "times_estimated";
inline constexpr const char* kAddTimesEstimated =
    "ALTER TABLE batches ADD COLUMN times_estimated INTEGER NOT NULL DEFAULT 0";

// One row per counting date, camera name and object label: the sum of the
// stored batches' counts and their number; updated_at is the UTC time of
// the latest change.
inline constexpr const char* kCreateDailySummaries =
    "CREATE TABLE IF NOT EXISTS daily_summaries (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  counting_date TEXT NOT NULL,\n"
    "  camera_name TEXT NOT NULL,\n"
    "  object_label TEXT NOT NULL,\n"
    "  total_count INTEGER NOT NULL DEFAULT 0,\n"
    "  total_batches INTEGER NOT NULL DEFAULT 0,\n"
    "  updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\n"
    "  UNIQUE(counting_date, camera_name, object_label)\n"
    ")";

// Closed batches waiting to be announced to the plant's message broker,
// oldest first (by id). Rows are deleted once the broker has acknowledged
// them; a stored batch's row is written in the transaction that stores the
// batch. duration_seconds as the close judged it; closed_by "talenan",
// "timeout", "cutoff" or "shutdown"; stored 1 for a stored batch, 0 for a
// discarded one; the day's totals after the batch, NULL for a discarded one.
inline constexpr const char* kCreateOutbox =
    "CREATE TABLE IF NOT EXISTS outbox (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  counting_date TEXT NOT NULL,\n"
    "  batch_number INTEGER NOT NULL,\n"
    "  camera_name TEXT NOT NULL,\n"
    "  object_label TEXT NOT NULL,\n"
    "  count INTEGER NOT NULL,\n"
    "  start_time TEXT NOT NULL,\n"
    "  end_time TEXT NOT NULL,\n"
    "  duration_seconds REAL NOT NULL,\n"
    "  closed_by TEXT NOT NULL,\n"
    "  stored INTEGER NOT NULL,\n"
    "  day_total_count INTEGER,\n"
    "  day_total_batches INTEGER,\n"
    "  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP\n"
    ")";

// The database's own identity: one row holding database_id, 32 lowercase
// hexadecimal characters drawn from the system's random source when the
// writer first opens the file (a new file, or one of an earlier version
// that had no identity yet) and never changed afterwards. It tells this
// database's batches from those of another database of the same camera
// (a replaced board or card starts its batch numbers again), so it is part
// of every MQTT event's id.
inline constexpr const char* kCreateDatabaseIdentity =
    "CREATE TABLE IF NOT EXISTS database_identity (\n"
    "  id INTEGER PRIMARY KEY CHECK (id = 1),\n"
    "  database_id TEXT NOT NULL\n"
    "    CHECK (length(database_id) = 32 AND database_id NOT GLOB '*[^0-9a-f]*'),\n"
    "  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP\n"
    ")";

// Length of database_id in hexadecimal characters (16 random bytes).
inline constexpr size_t kDatabaseIDLength = 32;

// ---- The evidence behind the counts ----------------------------------------

// One row per counted chicken. batch_start_time tells the crossings of a
// stored batch from those of a discarded batch whose number was used again.
// frame_number is the service's frame index (NULL when not known). The
// segment columns (the recorded file's bare name, the frame's index in it
// and its time offset in seconds) stay NULL until the recorder has written
// the frame, and for good when nothing is recorded.
inline constexpr const char* kCreateCrossings =
    "CREATE TABLE IF NOT EXISTS crossings (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  counting_date TEXT NOT NULL,\n"
    "  batch_number INTEGER NOT NULL,\n"
    "  camera_name TEXT NOT NULL,\n"
    "  object_label TEXT NOT NULL,\n"
    "  batch_start_time TEXT NOT NULL,\n"
    "  track_id INTEGER NOT NULL,\n"
    "  crossed_at TEXT NOT NULL,\n"
    "  frame_number INTEGER,\n"
    "  segment_file TEXT,\n"
    "  segment_frame INTEGER,\n"
    "  segment_offset REAL,\n"
    "  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP\n"
    ")";

inline constexpr const char* kCreateCrossingsIndex =
    "CREATE INDEX IF NOT EXISTS crossings_by_batch "
    "ON crossings (counting_date, batch_number, camera_name, object_label)";

// One row per segment file the recorder opened: its bare name, the wall
// time of its first frame and its frame rate.
inline constexpr const char* kCreateSegments =
    "CREATE TABLE IF NOT EXISTS segments (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  camera_name TEXT NOT NULL,\n"
    "  file_name TEXT NOT NULL,\n"
    "  started_at TEXT NOT NULL,\n"
    "  fps REAL NOT NULL,\n"
    "  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP\n"
    ")";

inline constexpr const char* kCreateSegmentsIndex =
    "CREATE INDEX IF NOT EXISTS segments_by_name ON segments (file_name)";

// One row per interval in which the video source delivered no frames while
// the service ran. reason "startup", "dropped" or "stalled"; end_time is
// NULL while it lasts; last_seen is the latest moment the service saw it
// going on; closed_by "frames", "shutdown" or "restart" once it has ended.
inline constexpr const char* kCreateOutages =
    "CREATE TABLE IF NOT EXISTS outages (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  camera_name TEXT NOT NULL,\n"
    "  reason TEXT NOT NULL,\n"
    "  start_time TEXT NOT NULL,\n"
    "  end_time TEXT,\n"
    "  last_seen TEXT NOT NULL,\n"
    "  closed_by TEXT\n"
    ")";

// One row per interval in which the camera's view differed from its
// reference beyond the guard's limits (a moved, blurred, darkened or partly
// covered view; src/line/viewguard). changes says what and by how much as
// the guard first found it ("shift 14 px, covered 40 %"); the times as in
// `outages`, whose overlap rule applies to these rows too; closed_by
// "view" (the view returned), "reference" (a new reference was taken),
// "shutdown" or "restart".
inline constexpr const char* kCreateViewChanges =
    "CREATE TABLE IF NOT EXISTS view_changes (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  camera_name TEXT NOT NULL,\n"
    "  changes TEXT NOT NULL,\n"
    "  start_time TEXT NOT NULL,\n"
    "  end_time TEXT,\n"
    "  last_seen TEXT NOT NULL,\n"
    "  closed_by TEXT\n"
    ")";

// ---- What supervisors found -------------------------------------------------

// One row per time a supervisor verified a stored batch (counting_date and
// batch_number name it; the service's one camera and label): the true count
// after watching it, who said so and why (both optional), and when (RFC 3339
// UTC). The latest row (highest id) of a batch is its verdict; older rows
// are its history.
inline constexpr const char* kCreateVerdicts =
    "CREATE TABLE IF NOT EXISTS verdicts (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  counting_date TEXT NOT NULL,\n"
    "  batch_number INTEGER NOT NULL,\n"
    "  true_count INTEGER NOT NULL CHECK (true_count BETWEEN 0 AND 100000),\n"
    "  verified_by TEXT NOT NULL DEFAULT '',\n"
    "  note TEXT NOT NULL DEFAULT '',\n"
    "  verified_at TEXT NOT NULL\n"
    ")";

inline constexpr const char* kCreateVerdictsIndex =
    "CREATE INDEX IF NOT EXISTS verdicts_batch ON verdicts (counting_date, batch_number, id)";

// Verdicts waiting to be announced to the message broker (batch/verified),
// oldest first; written in the verdict's transaction and deleted once the
// broker has acknowledged them. Each holds what its message says: the
// batch's camera, label and count beside the verdict's own columns.
inline constexpr const char* kCreateVerdictOutbox =
    "CREATE TABLE IF NOT EXISTS verdict_outbox (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  verdict_id INTEGER NOT NULL,\n"
    "  camera_name TEXT NOT NULL,\n"
    "  object_label TEXT NOT NULL,\n"
    "  counting_date TEXT NOT NULL,\n"
    "  batch_number INTEGER NOT NULL,\n"
    "  count INTEGER NOT NULL,\n"
    "  true_count INTEGER NOT NULL,\n"
    "  verified_by TEXT NOT NULL,\n"
    "  note TEXT NOT NULL,\n"
    "  verified_at TEXT NOT NULL\n"
    ")";

// ---- The outage rule ---------------------------------------------------------
// An outage of a camera overlaps a batch of the same camera where their
// intervals meet. A batch's times are whole seconds, so it is taken to last
// from its start_time to the end of the second in which it closed; an
// outage lasts from its start_time to its end_time or, while it is still
// open, to its last_seen. `start` and `end` are SQL expressions of the
// batch's texts (columns or parameters); `outage` names the `outages` row
// (an alias).

// SQL for the days (julianday units) of the outage that lie in the batch;
// 0 when they do not overlap. Times kSecondsPerDay for seconds.
[[nodiscard]] std::string outageDaysInBatch(std::string_view start, std::string_view end,
                                            std::string_view outage);

// SQL that is true when the outage overlaps the batch.
[[nodiscard]] std::string outageOverlapsBatch(std::string_view start, std::string_view end,
                                              std::string_view outage);

// SQL that is true when the outage's overlap with the batch can no longer
// change: it has ended, or it has been seen going on past the batch's end
// (from then on the overlap runs to the batch's end, whenever the outage
// ends). A batch that the timeout or the cutoff closes while the camera is
// out overlaps an outage that is still open and was last seen up to a
// second before the close: its seconds are settled about a second later,
// at the outage's next sighting. An outage that began after the batch
// ended does not overlap it.
[[nodiscard]] std::string outageSettledForBatch(std::string_view end, std::string_view outage);

// SQL of the factor from days to seconds.
inline constexpr std::string_view kSecondsPerDay = "86400.0";

// The view batch_outages: each stored batch's seconds of outage (the sum of
// the overlaps of its camera's outages) and how many outages those are. A
// view, so that `batches` and its readers stay as they are and the figure
// follows an outage that closes late. Its CREATE statement, built on the
// outage rule.
[[nodiscard]] const std::string& createBatchOutages();

// The view batch_view_changes: each stored batch's seconds counted while its
// camera's view was changed (the overlap rule of the outages on the rows of
// `view_changes`) and how many such intervals those are.
[[nodiscard]] const std::string& createBatchViewChanges();

}  // namespace batchstore
