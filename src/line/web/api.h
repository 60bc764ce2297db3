// What the JSON API sends: the service's status, the stored batches and
// days as JSON and CSV, the errors, and the health check's verdict, each
// built from plain values.
//
// Every text that comes from the settings or the database is escaped for
// the place it goes (JSON strings, CSV fields). Pure functions; any thread.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "line/batchstore/reader.h"
#include "line/status/status.h"
#include "shared/common/timefmt.h"

namespace web {

// The stored batches and days as the batch store reads them.
using batchstore::BatchRow;
using batchstore::DayRow;

// The moment a page or a reply is built.
struct Now {
  common::TimePoint wall;
  std::chrono::steady_clock::time_point steady;
};

// Today's stored totals: the summary row of the counting day, or zeros.
[[nodiscard]] DayRow TotalsOf(const std::vector<DayRow>& rows, const std::string& date);

[[nodiscard]] nlohmann::ordered_json StatusJSON(const status::Snapshot& s, const DayRow& today,
                                                int liveViewers, Now now);
[[nodiscard]] nlohmann::ordered_json BatchesJSON(const std::vector<BatchRow>& rows);
[[nodiscard]] nlohmann::ordered_json DaysJSON(const std::vector<DayRow>& rows);
// {"error": message} on one line.
[[nodiscard]] std::string ErrorJSON(std::string_view message);
// A header line with the column names, then one line per batch (CRLF ends).
[[nodiscard]] std::string BatchesCSV(const std::vector<BatchRow>& rows);

// The reason /healthz fails ("connecting", "reconnecting", "ended",
// "stalled": an outage of the source is open, or no frame was processed for
// 10 s), or empty while frames arrive.
[[nodiscard]] std::string Unhealthy(const status::Snapshot& s, Now now);

// The view guard's state as the status API gives it: state, what changed,
// since when, the figures of the latest check (null while none is made).
[[nodiscard]] nlohmann::ordered_json ViewJSON(const status::Snapshot::View& v);
// "view changed since 14:03:22: shift 14 px, covered 40 %" while the view
// is changed; empty otherwise.
[[nodiscard]] std::string ViewChangedText(const status::Snapshot::View& v);

// The health as a colour band that the line-screen view shows across the
// page: green while counting; amber while counting with a changed camera
// view, and while connecting, reconnecting, stalled or waiting for frames; red when the camera has
// been out longer than kCameraOutRedSeconds; grey after the source ended.
inline constexpr double kCameraOutRedSeconds = 30;
struct HealthBand {
  std::string colour;      // "green", "amber", "red" or "grey"
  std::string text;        // "counting", "camera offline since 14:03:22 (12s, reconnecting)", ...
  std::string liveNotice;  // "camera offline since 14:03:22" while out; empty otherwise
};
[[nodiscard]] HealthBand BandOf(const status::Snapshot& s, Now now);

// "14:03:22": the plant's local time of day, 24-hour.
[[nodiscard]] std::string LocalClock(common::TimePoint t);

// What the pace is measured over, as the page and the API state it:
// "last 10 min of frames (600 s seen, outages left out)", "measuring: 12 s
// of frames, a pace after 60 s", "no frame yet".
[[nodiscard]] std::string PaceWindowText(const status::Pace& pace);

// Why /live.jpg has no picture to serve, or empty when the latest one
// (published at `publishedAt`; `have` false when there is none) may be
// served: "no live frame yet", or "no frame from the camera for 12 s
// (reconnecting)" when it is older than status::kFrameStaleSeconds. After
// the source ended, its last picture stays servable, however old.
[[nodiscard]] std::string LivePictureProblem(const status::Snapshot& s, bool have,
                                             std::chrono::steady_clock::time_point publishedAt,
                                             Now now);

}  // namespace web
