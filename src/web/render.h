// What the web server sends: the HTML pages, the JSON and CSV of the API and
// the Prometheus text of the metrics, each built from plain values.
//
// Every text that comes from the settings or the database is escaped for
// the place it goes (HTML text and attributes, CSV fields, metric label
// values). Pure functions; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "batchstore/batchstore.h"
#include "batchstore/reader.h"
#include "status/status.h"
#include "web/query.h"

namespace web {

// The stored batches and days as the batch store reads them.
using batchstore::BatchRow;
using batchstore::DayRow;

// ---- Pieces shared by the pages ----
// The page frame (style, header, navigation) around `body`.
[[nodiscard]] std::string Layout(std::string_view title, std::string_view body);
// A titled card with one value (escaped); `big` for a headline number.
[[nodiscard]] std::string Card(const char* title, const char* id, const std::string& value,
                               bool big = false);
// "1h 2m 3s", "2m 3s", "3s"; "-" for a value that is not finite.
[[nodiscard]] std::string DurationText(double seconds);
// "camera out 12s" for seconds of outage above 0 (at least "1s"); empty
// for none. Every table and chart of batches shows it.
[[nodiscard]] std::string OutageMark(double seconds);

// ---- A batch's evidence ----
// "/batches/2024-03-10/3": a stored batch's page.
[[nodiscard]] std::string BatchPath(const std::string& date, int64_t number);
// "/segments/live_20240310_080000.mp4": a segment file as the server serves it.
[[nodiscard]] std::string SegmentURL(const std::string& fileName);
// What a crossing's recorded frame has become.
enum class CrossingVideo {
  kAvailable,    // its segment file is there: it can be watched
  kDeleted,      // retention has deleted its segment file
  kNotRecorded,  // no segment holds it (recording off, or not written)
};
// The batch, its outages and its crossings; videos[i] for crossings[i].
[[nodiscard]] nlohmann::ordered_json BatchEvidenceJSON(const batchstore::BatchEvidence& b,
                                                       const std::vector<CrossingVideo>& videos);
[[nodiscard]] std::string BatchPage(const std::string& cameraName, const batchstore::BatchEvidence& b,
                                    const std::vector<CrossingVideo>& videos);

// The moment a page or a reply is built.
struct Now {
  common::TimePoint wall;
  std::chrono::steady_clock::time_point steady;
};

// &, <, >, " and ' as character references.
[[nodiscard]] std::string HtmlEscape(std::string_view text);

// Today's stored totals: the summary row of the counting day, or zeros.
[[nodiscard]] DayRow TotalsOf(const std::vector<DayRow>& rows, const std::string& date);

// ---- JSON and CSV ----
[[nodiscard]] nlohmann::ordered_json StatusJSON(const status::Snapshot& s, const DayRow& today,
                                                int liveViewers, Now now);
[[nodiscard]] nlohmann::ordered_json BatchesJSON(const std::vector<BatchRow>& rows);
[[nodiscard]] nlohmann::ordered_json DaysJSON(const std::vector<DayRow>& rows);
// {"error": message} on one line.
[[nodiscard]] std::string ErrorJSON(std::string_view message);
// A header line with the column names, then one line per batch (CRLF ends).
[[nodiscard]] std::string BatchesCSV(const std::vector<BatchRow>& rows);

// ---- Pages ----
[[nodiscard]] std::string DashboardPage(const status::Snapshot& s, const DayRow& today,
                                        const std::vector<BatchRow>& batches, int liveViewers,
                                        Now now);
// The dashboard's table and charts of the day, refreshed by its script.
[[nodiscard]] std::string TodayFragment(const std::vector<BatchRow>& batches);
[[nodiscard]] std::string DaysPage(const std::string& cameraName, const DateRange& range,
                                   const std::vector<DayRow>& days);
[[nodiscard]] std::string DayPage(const std::string& cameraName, const std::string& date,
                                  const std::vector<BatchRow>& batches);
[[nodiscard]] std::string LoginPage(bool failed);
[[nodiscard]] std::string ErrorPage(int status, std::string_view message);

// ---- Metrics ----
struct MetricsInput {
  const status::Snapshot* snapshot = nullptr;
  batchstore::EventCounts store;
  int64_t httpConnections = 0;
  int64_t httpRefused = 0;
  int64_t httpTimedOut = 0;
  int64_t liveViewers = 0;
  std::optional<int64_t> mqttOutboxLength;  // nullopt when MQTT is off
  Now now;
};
// The Prometheus text exposition (format 0.0.4).
[[nodiscard]] std::string MetricsText(const MetricsInput& in);

// The reason /healthz fails ("connecting", "reconnecting", "ended",
// "stalled"), or empty while frames arrive.
[[nodiscard]] std::string Unhealthy(const status::Snapshot& s, Now now);

}  // namespace web
