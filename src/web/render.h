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
#include "status/status.h"
#include "web/history.h"
#include "web/query.h"

namespace web {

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
