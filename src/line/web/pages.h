// The HTML pages the web server sends: the dashboard and its refreshed
// fragment, the history pages, the login form and the error page, and the
// pieces every page is made of (layout, cards, durations, outage marks).
//
// Every text that comes from the settings or the database is escaped for
// the place it goes (HTML text and attributes). Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "line/batchstore/reader.h"
#include "line/status/status.h"
#include "line/web/api.h"
#include "shared/web_edges/escape.h"
#include "shared/web_edges/query.h"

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
// "14:05:31" of a stored "2024-03-10T14:05:31+07:00": the plant's local
// time, 24-hour; the text itself when it has no time part.
[[nodiscard]] std::string ClockText(const std::string& rfc3339);
// "2024-03-10 09:05:00" of a stored RFC 3339 time in any offset ("…Z"
// included): the plant's local date and time, 24-hour; the text itself when
// it is no such time.
[[nodiscard]] std::string LocalDateTimeText(const std::string& rfc3339);
// "1h 2m 3s", "2m 3s", "3s", in whole seconds rounded as the console's
// "duration=%.0fs" rounds; "-" for a value that is not finite.
[[nodiscard]] std::string DurationText(double seconds);
// "camera out 12s" for seconds of outage above 0 (at least "1s"); empty
// for none. Every table and chart of batches shows it.
[[nodiscard]] std::string OutageMark(double seconds);
// "view changed 8s" for seconds counted under a changed camera view above 0
// (at least "1s"); empty otherwise.
[[nodiscard]] std::string ViewMark(double seconds);
// A batch's marks of the camera: OutageMark and ViewMark, joined by " · ".
[[nodiscard]] std::string CameraMarks(double outageSeconds, double viewChangedSeconds);

// ---- Pages ----
// `dayStartHour`: the hour of the counting day's cutoff (DAILY_CUTOFF_TIME),
// where the day's per-hour chart begins.
//
// The dashboard: the line screen (line_screen.h) from the status API's
// JSON `status`, then (not with `kiosk`) the details and the day's charts
// and table.
[[nodiscard]] std::string DashboardPage(const nlohmann::ordered_json& status,
                                        const std::vector<BatchRow>& batches, int dayStartHour,
                                        bool kiosk);
// The same from a snapshot alone (no plan, no accuracy watch).
[[nodiscard]] std::string DashboardPage(const status::Snapshot& s, const DayRow& today,
                                        const std::vector<BatchRow>& batches, int liveViewers,
                                        Now now, int dayStartHour, bool kiosk = false);
// The dashboard's table and charts of the day, refreshed by its script.
[[nodiscard]] std::string TodayFragment(const std::vector<BatchRow>& batches, int dayStartHour);
// The days' chart has a slot for every day of the range; days without
// counts stay empty.
[[nodiscard]] std::string DaysPage(const std::string& cameraName, const DateRange& range,
                                   const std::vector<DayRow>& days);
// `shiftsTable`: the day's shifts against the plan (shift_view.h); empty
// without a plan.
[[nodiscard]] std::string DayPage(const std::string& cameraName, const std::string& date,
                                  const std::vector<BatchRow>& batches, int dayStartHour,
                                  std::string_view shiftsTable = {});
[[nodiscard]] std::string LoginPage(bool failed);
[[nodiscard]] std::string ErrorPage(int status, std::string_view message);

}  // namespace web
