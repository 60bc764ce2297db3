// The HTML pages: one layout, the dashboard, the history pages and the
// login form. Styles and the dashboard's script are part of the page, so
// the page needs nothing from outside the service; they are asset files
// (src/line/web/assets, src/shared/web_edges/assets) embedded at build time.
#include "line/web/pages.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>

#include "line/web/accuracy_page.h"
#include "line/web/assets.h"
#include "line/web/batch_page.h"
#include "line/web/line_screen.h"
#include "shared/common/strfmt.h"
#include "shared/common/timefmt.h"
#include "shared/web_edges/page_template.h"
#include "shared/web_edges/sign_in.h"

namespace web {
namespace {

using common::Sprintf;

// The page's style: the stylesheet both servers share, then the counter's own.
const std::string& style() {
  static const std::string css = std::string(assets::kBaseCss) + std::string(assets::kLineCss) +
                                 std::string(assets::kScreenCss);
  return css;
}

// The dashboard's script (assets/dashboard.js) polls the status API and fills
// the fields; it refreshes the day's table and charts when a batch is stored.
// Texts go in as text, never as markup; the fragment is the server's own
// escaped HTML. Times are the plant's local time as the service writes them
// (the time part of its RFC 3339).
std::string layout(std::string_view title, std::string_view body, bool withScript) {
  const std::string scripts =
      withScript ? "<script>\n" + std::string(assets::kDashboardJs) + "</script>" : "";
  return FillTemplate(
      assets::kLayoutHtml,
      {{"title", HtmlEscape(title)}, {"style", style()}, {"body", body}, {"scripts", scripts}});
}

std::string card(const char* title, const char* id, const std::string& value, bool big = false) {
  return Sprintf("<div class=\"card\"><h2>%s</h2><div class=\"%s\" id=\"%s\">%s</div></div>", title,
                 big ? "big" : "", id, HtmlEscape(value).c_str());
}

// Whole seconds rounded as the console's batch lines round them ("%.0f":
// to the nearest, a half to the even neighbour), so that the page and the
// console give one figure for the same duration.
std::string durationText(double seconds) {
  if (!std::isfinite(seconds)) {
    return "-";
  }
  const auto s = static_cast<int64_t>(std::nearbyint(seconds));
  if (s >= 3600) {
    return Sprintf("%lldh %lldm %llds", static_cast<long long>(s / 3600),
                   static_cast<long long>(s % 3600 / 60), static_cast<long long>(s % 60));
  }
  if (s >= 60) {
    return Sprintf("%lldm %llds", static_cast<long long>(s / 60), static_cast<long long>(s % 60));
  }
  return Sprintf("%llds", static_cast<long long>(s));
}

double batchSeconds(const BatchRow& b) {
  const auto start = common::ParseRFC3339(b.start_time);
  const auto end = common::ParseRFC3339(b.end_time);
  if (!start || !end) {
    return NAN;
  }
  return std::chrono::duration<double>(*end - *start).count();
}

// "14:05:31" of "2024-03-10T14:05:31+07:00": the plant's local time as the
// service stored it; the text itself when it has no time part.
std::string clockOf(const std::string& rfc3339) {
  constexpr size_t kTimeStart = 11, kTimeLength = 8;
  if (rfc3339.size() < kTimeStart + kTimeLength || rfc3339[kTimeStart - 1] != 'T') {
    return rfc3339;
  }
  return rfc3339.substr(kTimeStart, kTimeLength);
}

// One bar of a chart: its label, its value (nullopt: an empty slot, no
// data), and the seconds of camera outage in it.
struct Bar {
  std::string label;
  std::optional<int64_t> value;
  double outage = 0;
  // Whether an outage paints the whole bar: not where the bar gathers more
  // than the batch or day the outage was in (an hour of several batches).
  bool paintOutage = true;
};

// Every `step`-th index carries a label: at most `most` of them.
size_t stepFor(size_t n, size_t most) { return n <= most ? 1 : (n + most - 1) / most; }

// A chart's y scale: its top value and the half, as dashed lines across
// the plot (y from `top` to `axis`, x from `left` to `right` per cent) and
// their values at the left.
struct ChartScale {
  std::string lines;   // drawn under the bars
  std::string labels;  // drawn over them, so that no bar covers a value
};

ChartScale chartScale(int64_t maxValue, int top, int axis, double left, double right) {
  ChartScale scale;
  for (const int64_t v : {maxValue, maxValue / 2}) {
    const double y = axis - static_cast<double>(v) / static_cast<double>(maxValue) *
                                static_cast<double>(axis - top);
    scale.lines += Sprintf("<line class=\"grid\" x1=\"%g%%\" x2=\"%g%%\" y1=\"%.1f\" y2=\"%.1f\"/>",
                           left, right, y, y);
    scale.labels += Sprintf("<text class=\"scale\" x=\"%g%%\" y=\"%.1f\">%lld</text>", left, y - 3,
                            static_cast<long long>(v));
  }
  return scale;
}

// A bar chart as inline SVG: one slot per bar, the x positions in per cent
// of the chart's width and the text in a fixed size, so that the text stays
// readable at any width. Labels and values are thinned to at most
// kWideLabels per chart (kNarrowLabels on a phone: the others carry class
// "w", hidden there). A bar whose outage is above 0 is drawn in the warning
// colour and marked "!" in a row of its own under the axis, where no value
// or label is drawn; its tooltip says so. An empty slot (no value) is drawn
// as a faint placeholder.
std::string barChart(const char* title, const std::vector<Bar>& bars) {
  constexpr int kHeight = 200, kTop = 18, kAxis = 160, kMarkRow = 176, kLabelRow = 194;
  constexpr double kLeft = 2, kRight = 98;  // the plot's edges, per cent
  constexpr size_t kWideLabels = 12, kNarrowLabels = 6, kWideValues = 16, kNarrowValues = 8;
  constexpr size_t kEdgeAnchoredFrom = 6;  // bars from which the end labels keep inside
  std::string svg = Sprintf(
      "<figure class=\"card\"><h2>%s</h2><svg class=\"chart\" width=\"100%%\" height=\"%d\" "
      "role=\"img\" aria-label=\"%s\"><line class=\"axis\" x1=\"%g%%\" x2=\"%g%%\" y1=\"%d\" "
      "y2=\"%d\"/>",
      title, kHeight, title, kLeft, kRight, kAxis, kAxis);
  int64_t maxValue = 0;
  for (const Bar& b : bars) {
    maxValue = std::max(maxValue, b.value.value_or(0));
  }
  ChartScale scale;
  if (maxValue == 0) {
    svg += Sprintf("<text class=\"empty\" x=\"50%%\" y=\"%d\" text-anchor=\"middle\">%s</text>",
                   kAxis / 2, bars.empty() ? "no batches" : "nothing counted");
  } else {
    scale = chartScale(maxValue, kTop, kAxis, kLeft, kRight);
    svg += scale.lines;
  }
  maxValue = std::max<int64_t>(maxValue, 1);
  const size_t n = bars.size();
  const double slot = n == 0 ? 0 : (kRight - kLeft) / static_cast<double>(n);
  const size_t wideLabel = stepFor(n, kWideLabels), narrowLabel = stepFor(n, kNarrowLabels);
  const size_t wideValue = stepFor(n, kWideValues), narrowValue = stepFor(n, kNarrowValues);
  // A bar with an outage keeps its value and label, whatever the thinning.
  const auto thinned = [&](size_t i, size_t wide, size_t narrow) -> const char* {
    if (bars[i].outage > 0) {
      return "";
    }
    if (i % wide != 0) {
      return nullptr;
    }
    return i % narrow == 0 ? "" : " class=\"w\"";
  };
  for (size_t i = 0; i < n; ++i) {
    const Bar& bar = bars[i];
    const double x = kLeft + slot * static_cast<double>(i);
    const double mid = x + slot / 2;
    const std::string mark = OutageMark(bar.outage);
    if (!bar.value) {
      svg += Sprintf(
          "<rect class=\"slot\" x=\"%.3f%%\" y=\"%d\" width=\"%.3f%%\" height=\"2\">"
          "<title>%s: no count</title></rect>",
          x + slot * 0.15, kAxis - 2, slot * 0.7, HtmlEscape(bar.label).c_str());
    } else {
      const double h = static_cast<double>(*bar.value) / static_cast<double>(maxValue) *
                       static_cast<double>(kAxis - kTop);
      svg += Sprintf(
          "<rect class=\"bar%s\" x=\"%.3f%%\" y=\"%.1f\" width=\"%.3f%%\" height=\"%.1f\">"
          "<title>%s: %lld%s%s</title></rect>",
          mark.empty() || !bar.paintOutage ? "" : " out", x + slot * 0.15, kAxis - h, slot * 0.7, h,
          HtmlEscape(bar.label).c_str(), static_cast<long long>(*bar.value),
          mark.empty() ? "" : ", ", HtmlEscape(mark).c_str());
      const char* valueClass = thinned(i, wideValue, narrowValue);
      if (*bar.value > 0 && valueClass != nullptr) {
        svg += Sprintf("<text%s x=\"%.3f%%\" y=\"%.1f\" text-anchor=\"middle\">%lld</text>",
                       valueClass, mid, kAxis - h - 4, static_cast<long long>(*bar.value));
      }
    }
    if (!mark.empty()) {
      svg += Sprintf("<text class=\"out\" x=\"%.3f%%\" y=\"%d\" text-anchor=\"middle\">!</text>",
                     mid, kMarkRow);
    }
    if (const char* labelClass = thinned(i, wideLabel, narrowLabel)) {
      // With narrow slots the first and the last label keep inside the
      // chart; wide ones centre theirs under the bar.
      const bool narrow = n > kEdgeAnchoredFrom;
      const char* anchor = narrow && i == 0 ? "start" : narrow && i + 1 == n ? "end" : "middle";
      const double at = narrow && i == 0 ? x : narrow && i + 1 == n ? x + slot : mid;
      svg += Sprintf("<text%s x=\"%.3f%%\" y=\"%d\" text-anchor=\"%s\">%s</text>", labelClass, at,
                     kLabelRow, anchor, HtmlEscape(bar.label).c_str());
    }
  }
  return svg + scale.labels + "</svg></figure>";
}

std::string tableBox(const std::string& table) {
  return "<div class=\"tablebox\">" + table + "</div>";
}

// The header of a table of batches.
std::string batchTableHead(bool withDate) {
  std::string html = "<table><thead><tr>";
  if (withDate) {
    html += "<th>date</th>";
  }
  return html +
         "<th>batch</th><th>count</th><th>verified</th><th>start</th><th>end</th><th>duration</th>"
         "<th>per minute of the batch</th><th>camera</th></tr></thead><tbody>";
}

std::string batchTableRow(const BatchRow& b, bool withDate) {
  const double seconds = batchSeconds(b);
  const std::string rate = std::isfinite(seconds) && seconds >= 1
                               ? Sprintf("%.1f", static_cast<double>(b.count) / seconds * 60)
                               : "-";
  std::string html = "<tr>";
  if (withDate) {
    html += "<td>" + HtmlEscape(b.counting_date) + "</td>";
  }
  const std::string mark = CameraMarks(b.outage_seconds, b.view_changed_seconds);
  html += Sprintf("<td class=\"n\"><a href=\"%s\">%lld</a></td><td class=\"n\">%lld</td>",
                  HtmlEscape(BatchPath(b.counting_date, b.batch_number)).c_str(),
                  static_cast<long long>(b.batch_number), static_cast<long long>(b.count));
  html += VerifiedCell(b.count, b.true_count);
  html += "<td>" + HtmlEscape(clockOf(b.start_time)) + "</td><td>" +
          HtmlEscape(clockOf(b.end_time)) + "</td><td>" + durationText(seconds) +
          "</td><td class=\"n\">" + rate + "</td>" +
          (mark.empty() ? std::string("<td class=\"ok\">no outage</td>")
                        : "<td class=\"bad outage\">" + HtmlEscape(mark) + "</td>") +
          "</tr>";
  return html;
}

// The batches that a table shows before folding the older ones away.
constexpr size_t kBatchesUnfolded = 10;

// Counts per batch, newest first; after the newest kBatchesUnfolded, the
// older ones are folded into a second table that opens on a click.
std::string batchTable(const std::vector<BatchRow>& batches, bool withDate) {
  std::string html = batchTableHead(withDate);
  size_t shown = 0;
  for (auto it = batches.rbegin(); it != batches.rend() && shown < kBatchesUnfolded; ++it) {
    html += batchTableRow(*it, withDate);
    ++shown;
  }
  if (batches.empty()) {
    html += Sprintf("<tr><td colspan=\"%d\" class=\"dim\">no stored batches</td></tr>",
                    withDate ? 9 : 8);
  }
  html += "</tbody></table>";
  if (batches.size() <= kBatchesUnfolded) {
    return tableBox(html);
  }
  std::string older = batchTableHead(withDate);
  for (auto it = batches.rbegin() + kBatchesUnfolded; it != batches.rend(); ++it) {
    older += batchTableRow(*it, withDate);
  }
  older += "</tbody></table>";
  return tableBox(html) +
         Sprintf("<details class=\"older\"><summary>%zu earlier batches</summary>",
                 batches.size() - kBatchesUnfolded) +
         tableBox(older) + "</details>";
}

// The hour (0 to 23) of a stored time's local clock; -1 when it has none.
int hourOf(const std::string& rfc3339) {
  const auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  if (rfc3339.size() < 13 || rfc3339[10] != 'T' || !digit(rfc3339[11]) || !digit(rfc3339[12])) {
    return -1;
  }
  const int hour = (rfc3339[11] - '0') * 10 + (rfc3339[12] - '0');
  return hour < 24 ? hour : -1;
}

std::string dayCharts(const std::vector<BatchRow>& batches, int dayStartHour) {
  std::vector<Bar> perBatch;
  std::array<int64_t, 24> perHour{};
  std::array<double, 24> hourOutages{};
  for (const BatchRow& b : batches) {
    perBatch.push_back(
        {Sprintf("#%lld", static_cast<long long>(b.batch_number)), b.count, b.outage_seconds});
    // The hour of the batch's end, as the stored local time says.
    if (const int hour = hourOf(b.end_time); hour >= 0) {
      perHour[hour] += b.count;
      hourOutages[hour] += b.outage_seconds;
    }
  }
  // The counting day runs from its start hour to the same hour of the next day.
  std::vector<Bar> hours;
  for (int i = 0; i < 24; ++i) {
    const int h = (dayStartHour + i) % 24;
    hours.push_back({Sprintf("%02d", h), perHour[h], hourOutages[h], false});
  }
  return "<div class=\"cards\">" + barChart("Count per batch", perBatch) +
         barChart("Chickens per hour (by batch end)", hours) + "</div>";
}

// The dates from `from` to `to`, both YYYY-MM-DD and valid; empty when
// either is not a date.
std::vector<std::string> datesBetween(const std::string& from, const std::string& to) {
  const auto parse = [](const std::string& d) -> std::optional<std::chrono::sys_days> {
    int y = 0, m = 0, day = 0;
    if (std::sscanf(d.c_str(), "%4d-%2d-%2d", &y, &m, &day) != 3) {
      return std::nullopt;
    }
    const std::chrono::year_month_day ymd{std::chrono::year(y),
                                          std::chrono::month(static_cast<unsigned>(m)),
                                          std::chrono::day(static_cast<unsigned>(day))};
    if (!ymd.ok()) {
      return std::nullopt;
    }
    return std::chrono::sys_days(ymd);
  };
  const auto a = parse(from), b = parse(to);
  std::vector<std::string> dates;
  if (!a || !b) {
    return dates;
  }
  for (auto d = *a; d <= *b; d += std::chrono::days(1)) {
    const std::chrono::year_month_day ymd(d);
    dates.push_back(Sprintf("%04d-%02u-%02u", static_cast<int>(ymd.year()),
                            static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day())));
  }
  return dates;
}

}  // namespace

std::string Layout(std::string_view title, std::string_view body) {
  return layout(title, body, false);
}

std::string Card(const char* title, const char* id, const std::string& value, bool big) {
  return card(title, id, value, big);
}

std::string DurationText(double seconds) { return durationText(seconds); }

std::string ClockText(const std::string& rfc3339) { return clockOf(rfc3339); }

std::string LocalDateTimeText(const std::string& rfc3339) {
  const auto t = common::ParseRFC3339(rfc3339);
  return t ? common::FormatLocalDateTime(*t) : rfc3339;
}

std::string OutageMark(double seconds) {
  if (!(seconds > 0)) {
    return "";
  }
  return Sprintf("camera out %s", DurationText(std::max(1.0, std::round(seconds))).c_str());
}

std::string ViewMark(double seconds) {
  if (!(seconds > 0)) {
    return "";
  }
  return Sprintf("view changed %s", DurationText(std::max(1.0, std::round(seconds))).c_str());
}

std::string CameraMarks(double outageSeconds, double viewChangedSeconds) {
  const std::string outage = OutageMark(outageSeconds);
  const std::string view = ViewMark(viewChangedSeconds);
  return outage.empty() || view.empty() ? outage + view : outage + " · " + view;
}

// The fragment also carries the fresh list of the last batches, which the
// script moves into the line-screen view's side column.
std::string TodayFragment(const std::vector<BatchRow>& batches, int dayStartHour) {
  return "<template id=\"last-batches-fresh\">" + LastBatchesList(batches) + "</template>" +
         dayCharts(batches, dayStartHour) + "<div class=\"card\"><h2>Batches of the day</h2>" +
         batchTable(batches, false) + "</div>";
}

// The line screen (line_screen.h) first; with the full page, the details,
// the day's charts and table below it.
std::string DashboardPage(const nlohmann::ordered_json& st, const std::vector<BatchRow>& batches,
                          int dayStartHour, bool kiosk) {
  std::string body = LineScreen(st, batches, kiosk);
  body +=
      "<div class=\"more\"><div class=\"card\"><h2>Details</h2><div class=\"tablebox\">"
      "<table>";
  const auto line = [&](const char* name, const char* id, const std::string& value,
                        const char* cls = "") {
    body += Sprintf("<tr><th>%s</th><td id=\"%s\" class=\"%s\">%s</td></tr>", name, id, cls,
                    HtmlEscape(value).c_str());
  };
  const std::string health = st["health"].get<std::string>();
  line("camera", "camera-name", st["camera_name"].get<std::string>());
  line("object", "object-label", st["object_label"].get<std::string>());
  line("counting day", "counting-date", st["counting_date"].get<std::string>());
  line("source", "source-state", st["source"]["state"].get<std::string>(),
       health == "ok" ? "ok" : "bad");
  line("health", "health", health);
  line("reconnects", "reconnects", std::to_string(st["source"]["reconnects"].get<int64_t>()));
  line("frame rate", "fps",
       st["fps"].is_number() ? Sprintf("%.1f", st["fps"].get<double>()) : std::string("-"));
  const auto& age = st["last_frame_age_seconds"];
  line("last frame", "frame-age",
       age.is_number() ? Sprintf("%.1f s", age.get<double>()) : std::string("-"),
       st["health_band"]["colour"] == "green" ? "" : "bad");
  line("frames processed", "frames", std::to_string(st["frames_processed"].get<int64_t>()));
  line("uptime", "uptime", durationText(st["uptime_seconds"].get<double>()));
  line("version", "version", st["version"].get<std::string>());
  line("live viewers", "viewers", std::to_string(st["live_viewers"].get<int64_t>()));
  line("updated", "updated", "-");
  const std::string date = HtmlEscape(st["counting_date"].get<std::string>());
  body += "</table></div></div><div id=\"today\">" + TodayFragment(batches, dayStartHour) +
          "</div><p class=\"dim\"><a href=\"/days/" + date +
          "\">This day's page</a> &middot; <a href=\"/api/v1/batches.csv?from=" + date +
          "&amp;to=" + date + "\">CSV of the day</a></p></div>";
  return layout(st["camera_name"].get<std::string>() + " - korvel counter", body, true);
}

std::string DashboardPage(const status::Snapshot& s, const DayRow& today,
                          const std::vector<BatchRow>& batches, int liveViewers, Now now,
                          int dayStartHour, bool kiosk) {
  return DashboardPage(StatusJSON(s, today, liveViewers, now), batches, dayStartHour, kiosk);
}

std::string DaysPage(const std::string& cameraName, const DateRange& range,
                     const std::vector<DayRow>& days) {
  std::string body =
      "<div class=\"card\"><h2>Counting days</h2><form method=\"get\" "
      "action=\"/days\">from <input type=\"date\" name=\"from\" value=\"" +
      HtmlEscape(range.from) + "\"> to <input type=\"date\" name=\"to\" value=\"" +
      HtmlEscape(range.to) + "\"> <button>Show</button></form>";
  body += "<p><a href=\"/api/v1/batches.csv?from=" + HtmlEscape(range.from) +
          "&amp;to=" + HtmlEscape(range.to) + "\">CSV of these days' batches</a></p></div>";
  // Every day of the range has its slot: a day without counts stays empty.
  std::map<std::string, const DayRow*> byDate;
  int64_t total = 0, batches = 0;
  for (const DayRow& d : days) {
    byDate[d.counting_date] = &d;
    total += d.total_count;
    batches += d.total_batches;
  }
  std::vector<Bar> bars;
  std::vector<std::string> dates = datesBetween(range.from, range.to);
  if (dates.empty()) {
    for (const DayRow& d : days) {
      dates.push_back(d.counting_date);
    }
  }
  for (const std::string& date : dates) {
    const auto it = byDate.find(date);
    const std::string label = date.size() == 10 ? date.substr(5) : date;
    if (it == byDate.end()) {
      bars.push_back({label, std::nullopt, 0});
    } else {
      bars.push_back({label, it->second->total_count, it->second->outage_seconds});
    }
  }
  body += barChart("Total per day", bars);
  body +=
      "<div class=\"card\"><div class=\"tablebox\"><table><thead><tr><th>date</th><th>total</th>"
      "<th>batches</th><th>verified batches</th><th>counted / verified</th><th>camera</th></tr>"
      "</thead><tbody>";
  for (auto it = days.rbegin(); it != days.rend(); ++it) {
    body +=
        "<tr><td><a href=\"/days/" + HtmlEscape(it->counting_date) + "\">" +
        HtmlEscape(it->counting_date) + "</a></td>" +
        Sprintf("<td class=\"n\">%lld</td><td class=\"n\">%lld</td>",
                static_cast<long long>(it->total_count), static_cast<long long>(it->total_batches));
    body += Sprintf("<td class=\"n\">%lld</td>", static_cast<long long>(it->verified_batches));
    body += it->verified_batches == 0
                ? std::string("<td class=\"n dim verified\">-</td>")
                : Sprintf("<td class=\"n verified\">%lld / ",
                          static_cast<long long>(it->verified_count)) +
                      VerifiedText(it->verified_count, it->verified_true_count) + "</td>";
    const std::string mark = OutageMark(it->outage_seconds);
    body += mark.empty() ? std::string("<td class=\"ok\">no outage</td></tr>")
                         : "<td class=\"bad outage\">" + HtmlEscape(mark) + "</td></tr>";
  }
  if (days.empty()) {
    body += "<tr><td colspan=\"6\" class=\"dim\">no counting days in this range</td></tr>";
  }
  body += Sprintf(
      "</tbody><tfoot><tr><th>all</th><th class=\"n\" id=\"range-total\">%lld</th>"
      "<th class=\"n\">%lld</th><th></th><th></th><th></th></tr></tfoot></table></div></div>",
      static_cast<long long>(total), static_cast<long long>(batches));
  return layout(cameraName + " - days " + range.from + " to " + range.to, body, false);
}

std::string DayPage(const std::string& cameraName, const std::string& date,
                    const std::vector<BatchRow>& batches, int dayStartHour,
                    std::string_view shiftsTable) {
  int64_t total = 0;
  for (const BatchRow& b : batches) {
    total += b.count;
  }
  std::string body = "<div class=\"cards\">" + card("Counting day", "day", date) +
                     card("Stored total", "day-total", std::to_string(total), true) +
                     card("Batches", "day-batches", std::to_string(batches.size()), true) +
                     "</div>";
  body += shiftsTable;
  body += dayCharts(batches, dayStartHour);
  body += "<div class=\"card\"><h2>Batches</h2>" + batchTable(batches, false) +
          "<p><a href=\"/api/v1/batches.csv?from=" + HtmlEscape(date) +
          "&amp;to=" + HtmlEscape(date) + "\">CSV of this day</a></p></div>";
  return layout(cameraName + " - " + date, body, false);
}

std::string LoginPage(bool failed) {
  return layout("Sign in - korvel counter", LoginCard(failed), false);
}

std::string ErrorPage(int status, std::string_view message) {
  return layout(
      "Error",
      Sprintf("<div class=\"card\"><h2>%d</h2><p>", status) + HtmlEscape(message) + "</p></div>",
      false);
}

}  // namespace web
