/*
 * Turns a status snapshot and stored rows into the JSON, CSV and short texts that the web server
 * sends, keeping no state between calls. Unhealthy picks a single reason from the snapshot, and
 * StatusJSON, BandOf and LivePictureProblem build on it, so the health field, the colour band and
 * the picture's error agree when given the same snapshot and moment. The age of a frame is taken
 * from the steady clock, which setting the time cannot move; spans from a time of day use the wall
 * clock. The stored batches and days are written one by one in the order the caller passes them.
 */
#include "line/web/api.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "shared/common/strfmt.h"
#include "shared/web_edges/escape.h"
#include "shared/web_edges/text.h"

namespace web {
namespace {

// A processed frame older than this, while connected, means the loop
// stalled, whatever the source does (a stalled source is an outage sooner).
constexpr double kStalledAfterSeconds = 10;

// Decimals of the figures: milliseconds for seconds, a tenth for rates, so
// that 29.9 never reads 29.900000000000002.
constexpr int kSecondsDecimals = 3;
constexpr int kRateDecimals = 1;

double seconds(double v) { return common::RoundToDecimals(v, kSecondsDecimals); }
double rate(double v) { return common::RoundToDecimals(v, kRateDecimals); }

// JSON has no NaN or infinity, so a figure that could not be measured goes out as null. Callers
// may therefore pass NAN to mean "unknown".
nlohmann::ordered_json numberOrNull(double v) {
  return std::isfinite(v) ? nlohmann::ordered_json(v) : nlohmann::ordered_json(nullptr);
}

// Negative when `to` is before `from`, as after the wall clock was set back; callers that must not
// show this clamp at 0.
double secondsBetween(common::TimePoint from, common::TimePoint to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

// The first row of that date wins. Without one, a default row carrying just the date stands in, so
// a day with no stored batch still has totals to show.
DayRow TotalsOf(const std::vector<DayRow>& rows, const std::string& date) {
  for (const DayRow& row : rows) {
    if (row.counting_date == date) {
      return row;
    }
  }
  DayRow none;
  none.counting_date = date;
  return none;
}

std::string PaceWindowText(const status::Pace& pace) {
  if (pace.seenSeconds == 0) {
    return "no frame yet";
  }
  // A NaN pace with some seconds seen means that too few frames have been watched for a figure;
  // the text then tells how far the measuring has come.
  if (std::isnan(pace.perMinute)) {
    return common::Sprintf("measuring: %lld s of frames, a pace after %d s",
                           static_cast<long long>(pace.seenSeconds), status::kPaceMinSeenSeconds);
  }
  return common::Sprintf("last %d min of frames (%lld s seen, outages left out)",
                         status::kPaceWindowSeconds / 60, static_cast<long long>(pace.seenSeconds));
}

nlohmann::ordered_json StatusJSON(const status::Snapshot& s, const DayRow& today, int liveViewers,
                                  Now now) {
  // An ordered_json keeps its keys in the order they are assigned, so moving a line here changes
  // the order in the reply.
  nlohmann::ordered_json j;
  j["camera_name"] = s.cameraName;
  j["object_label"] = s.objectLabel;
  j["version"] = s.version;
  j["started_at"] = common::FormatRFC3339(s.startedAt);
  j["uptime_seconds"] = std::floor(secondsBetween(s.startedAt, now.wall));
  // nlohmann reads a braced list as an object when each element is a pair that begins with a
  // string; an element of another shape would turn the whole value into an array.
  j["source"] = {{"state", status::SourceStateName(s.source)},
                 {"reconnects", s.reconnects},
                 {"width", s.width},
                 {"height", s.height},
                 {"fps", numberOrNull(rate(s.sourceFPS))}};
  j["frames_processed"] = s.framesProcessed;
  j["fps"] = numberOrNull(rate(status::FramesPerSecondNow(s, now.steady)));
  const bool anyFrame = s.framesProcessed > 0;
  // Before the first processed frame there is no time to give, so null goes out instead of the
  // field's unset value.
  j["last_frame_at"] = anyFrame ? nlohmann::ordered_json(common::FormatRFC3339(s.lastFrameAt))
                                : nlohmann::ordered_json(nullptr);
  j["last_frame_age_seconds"] = numberOrNull(seconds(status::LastFrameAgeSeconds(s, now.steady)));
  const std::string unhealthy = Unhealthy(s, now);
  j["health"] = unhealthy.empty() ? std::string("ok") : unhealthy;
  j["counting_date"] = s.countingDate;
  j["clock_set"] = s.clockSet;
  j["books"] = {{"state_unsaved", s.stateUnsaved}, {"unstored_batches", s.unstoredBatches}};
  // Batch number 0 means that no batch is open; open_batch is then null.
  if (s.batchNumber != 0) {
    nlohmann::ordered_json b;
    b["batch_number"] = s.batchNumber;
    b["count"] = s.batchCount;
    b["start_time"] = s.batchStartTime;
    const auto start = common::ParseRFC3339(s.batchStartTime);
    // A start time that does not parse gives NAN, which turns both the duration and the rate below
    // into null. A start later than the wall clock counts as 0 s.
    const double duration = start ? std::max(0.0, secondsBetween(*start, now.wall)) : NAN;
    b["duration_seconds"] = numberOrNull(std::floor(duration));
    // Null in the batch's first second, where the division would give a huge rate or divide by
    // zero; NAN fails the comparison too. 45 chickens in 90 s give 45 / 90 * 60 = 30 per minute.
    b["chickens_per_minute"] =
        numberOrNull(duration >= 1 ? rate(static_cast<double>(s.batchCount) / duration * 60) : NAN);
    j["open_batch"] = b;
  } else {
    j["open_batch"] = nullptr;
  }
  j["total_count"] = today.total_count;
  j["total_batches"] = today.total_batches;
  // The stored total lacks the open batch, so its count is added: 1200 stored and 35 so far show
  // 1235.
  j["display_total"] = today.total_count + s.batchCount;
  j["live_viewers"] = liveViewers;
  j["generated_at"] = common::FormatRFC3339(now.wall);
  // The pace: chickens per minute over the last ten minutes of frames
  // (status/pace.h); null until a minute of frames has been seen.
  j["pace"] = {{"per_minute", numberOrNull(rate(s.pace.perMinute))},
               {"window", PaceWindowText(s.pace)},
               {"window_seconds", status::kPaceWindowSeconds},
               {"seen_seconds", s.pace.seenSeconds},
               {"chickens", s.pace.chickens}};
  const HealthBand band = BandOf(s, now);
  j["health_band"] = {
      {"colour", band.colour}, {"text", band.text}, {"live_notice", band.liveNotice}};
  j["outage"] = {
      {"open", s.outage.open},
      {"reason",
       s.outage.open ? nlohmann::ordered_json(s.outage.reason) : nlohmann::ordered_json(nullptr)},
      {"since", s.outage.open ? nlohmann::ordered_json(common::FormatRFC3339(s.outage.since))
                              : nlohmann::ordered_json(nullptr)},
      {"outages", s.outage.count},
      {"closed_seconds", seconds(s.outage.closedSeconds)}};
  j["view"] = ViewJSON(s.view);
  j["tracking"] = {{"window_seconds", seconds(s.tracking.windowSec)},
                   {"ended_near_line", s.tracking.endedNearLine},
                   {"begun_beyond_line", s.tracking.begunBeyondLine},
                   {"ended_near_line_total", s.tracking.endedNearLineTotal},
                   {"begun_beyond_line_total", s.tracking.begunBeyondLineTotal},
                   {"warnings", s.tracking.warnings}};
  return j;
}

nlohmann::ordered_json ViewJSON(const status::Snapshot::View& v) {
  const bool changed = v.state == "changed";
  // The figures mean something just in the states "ok" and "changed"; in any other they go out as
  // null, so that a reader does not take a leftover or zero for a measurement.
  const bool checking = v.state == "ok" || changed;
  const auto figure = [checking](double value) {
    return checking ? nlohmann::ordered_json(common::RoundToDecimals(value, 1))
                    : nlohmann::ordered_json(nullptr);
  };
  return {
      {"state", v.state},
      {"changes", changed ? nlohmann::ordered_json(v.changes) : nlohmann::ordered_json::array()},
      {"since", v.state == "off" ? nlohmann::ordered_json(nullptr)
                                 : nlohmann::ordered_json(common::FormatRFC3339(v.since))},
      {"view_changes", v.count},
      {"closed_seconds", seconds(v.closedSeconds)},
      {"shift_px", figure(v.shiftPx)},
      {"rotation_deg", figure(v.rotationDeg)},
      {"sharpness_change_pct", figure(v.sharpnessChangePct)},
      {"brightness_change_pct", figure(v.brightnessChangePct)},
      {"covered_pct", figure(v.coveredPct)}};
}

// BandOf relies on the empty result to tell that the view is not changed.
std::string ViewChangedText(const status::Snapshot::View& v) {
  if (v.state != "changed") {
    return "";
  }
  std::string what;
  for (const std::string& c : v.changes) {
    what += (what.empty() ? "" : ", ") + c;
  }
  return "view changed since " + LocalClock(v.since) + ": " + what;
}

nlohmann::ordered_json BatchesJSON(const std::vector<BatchRow>& rows) {
  // Made an array at once, since a default value would be null: no rows must give [].
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const BatchRow& r : rows) {
    list.push_back({{"counting_date", r.counting_date},
                    {"batch_number", r.batch_number},
                    {"camera_name", r.camera_name},
                    {"object_label", r.object_label},
                    {"count", r.count},
                    {"start_time", r.start_time},
                    {"end_time", r.end_time},
                    {"outage_seconds", seconds(r.outage_seconds)},
                    {"view_changed_seconds", seconds(r.view_changed_seconds)}});
    if (r.times_estimated) {  // only then: readers that do not know the field see no change
      list.back()["times_estimated"] = true;
    }
  }
  return list;
}

nlohmann::ordered_json DaysJSON(const std::vector<DayRow>& rows) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const DayRow& r : rows) {
    list.push_back({{"counting_date", r.counting_date},
                    {"camera_name", r.camera_name},
                    {"object_label", r.object_label},
                    {"total_count", r.total_count},
                    {"total_batches", r.total_batches},
                    {"outage_seconds", seconds(r.outage_seconds)}});
  }
  return list;
}

std::string ErrorJSON(std::string_view message) {
  return JSONText(nlohmann::ordered_json{{"error", std::string(message)}});
}

// The fields must stay in the order of the header line. Numbers need no quoting, texts go through
// CsvField, and no rows leave the header alone.
std::string BatchesCSV(const std::vector<BatchRow>& rows) {
  std::string out =
      "counting_date,batch_number,camera_name,object_label,count,start_time,end_time,"
      "outage_seconds\r\n";
  for (const BatchRow& r : rows) {
    out += CsvField(r.counting_date) + "," + std::to_string(r.batch_number) + "," +
           CsvField(r.camera_name) + "," + CsvField(r.object_label) + "," +
           std::to_string(r.count) + "," + CsvField(r.start_time) + "," + CsvField(r.end_time) +
           "," + common::Sprintf("%.3f", r.outage_seconds) + "\r\n";
  }
  return out;
}

// The order of the checks decides which reason is named: the source's own state, then no frame
// yet, an open outage, a stalled loop, and last a problem of the books. That last one makes the
// result non-empty even while frames arrive, which BandOf tells apart.
std::string Unhealthy(const status::Snapshot& s, Now now) {
  if (s.source != status::SourceState::kConnected) {
    return status::SourceStateName(s.source);
  }
  if (s.framesProcessed == 0) {
    return "connecting";
  }
  // An outage while connected: a stall by the frame clock, or a reopened
  // stream that has not sent its first frame yet.
  if (s.outage.open) {
    return s.outage.reason == "stalled" ? "stalled" : "reconnecting";
  }
  if (status::LastFrameAgeSeconds(s, now.steady) > kStalledAfterSeconds) {
    return "stalled";
  }
  return status::BooksProblem(s);
}

std::string LocalClock(common::TimePoint t) {
  const std::tm tm = common::LocalTime(t);
  return common::Sprintf("%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

HealthBand BandOf(const status::Snapshot& s, Now now) {
  const bool anyFrame = s.framesProcessed > 0;
  // Must come before Unhealthy, which names any source that is not connected; an ended source
  // would otherwise be shown as an offline camera, amber and then red.
  if (s.source == status::SourceState::kEnded) {
    return {"grey", anyFrame ? "source ended at " + LocalClock(s.lastFrameAt) : "source ended", ""};
  }
  const std::string unhealthy = Unhealthy(s, now);
  const double age = status::LastFrameAgeSeconds(s, now.steady);
  if (unhealthy.empty() && age <= status::kFrameStaleSeconds) {
    // Counting, but perhaps no longer right: the camera's view has changed.
    if (const std::string view = ViewChangedText(s.view); !view.empty()) {
      return {"amber", "counting, " + view, ""};
    }
    return {"green", "counting", ""};
  }
  // Frames come but the books are not whole: counting goes on, amber.
  if (const std::string books = status::BooksProblem(s);
      !books.empty() && unhealthy == books && age <= status::kFrameStaleSeconds) {
    return {"amber", "counting, " + books, ""};
  }
  // Out since the outage began, else since the last frame (or the start).
  const common::TimePoint since = s.outage.open ? s.outage.since
                                  : anyFrame    ? s.lastFrameAt
                                                : s.startedAt;
  // Clamped so that a wall clock set back after `since` does not show a negative time.
  const double out = std::max(0.0, secondsBetween(since, now.wall));
  // Unhealthy can still be empty here, when the last frame is older than kFrameStaleSeconds but
  // not yet past the 10 s of a stall.
  const std::string what = unhealthy.empty() ? std::string("waiting for frames") : unhealthy;
  const std::string notice = "camera offline since " + LocalClock(since);
  // 12.7 s out reads "12s" and is amber; exactly 30 s is still amber, anything above is red. The
  // notice leaves out the running seconds, so it stays the same for as long as `since` does.
  return {out > kCameraOutRedSeconds ? "red" : "amber",
          notice + " (" + common::Sprintf("%.0fs", std::floor(out)) + ", " + what + ")", notice};
}

std::string LivePictureProblem(const status::Snapshot& s, bool have,
                               std::chrono::steady_clock::time_point publishedAt, Now now) {
  // Checked before the ended source: its last picture may be served at any age, but there must be
  // one.
  if (!have) {
    return "no live frame yet";
  }
  if (s.source == status::SourceState::kEnded) {
    return "";
  }
  const double age = std::chrono::duration<double>(now.steady - publishedAt).count();
  if (age <= status::kFrameStaleSeconds) {
    return "";
  }
  const std::string unhealthy = Unhealthy(s, now);
  // Rounded down first, as "%.0f" alone would print 12.9 s as 13. The reason is empty when frames
  // are being processed but no picture was published lately, hence the text of its own.
  return common::Sprintf("no frame from the camera for %.0f s (%s)", std::floor(age),
                         unhealthy.empty() ? "no viewer frames" : unhealthy.c_str());
}

}  // namespace web
