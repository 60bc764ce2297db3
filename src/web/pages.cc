// The HTML pages: one layout, the dashboard, the history pages and the
// login form. Styles and the dashboard's script are part of the page, so
// the page needs nothing from outside the service.
#include "web/pages.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "common/strfmt.h"
#include "web/batch_page.h"

namespace web {
namespace {

using common::Sprintf;

// The class names are a contract with the builders below: "out" colours a bar with an outage,
// "bad" and "ok" colour states, "n" aligns numbers to the right. The text is appended to the page
// and never used as a format, so its percent signs stand single.
constexpr const char* kStyle = R"CSS(
:root{--bg:#10151c;--panel:#19212b;--ink:#e6edf3;--dim:#8b98a5;--accent:#f5a623;--ok:#3fb950;--bad:#f85149}
*{box-sizing:border-box}body{margin:0;font:15px/1.4 system-ui,sans-serif;background:var(--bg);color:var(--ink)}
header{display:flex;gap:1.5em;align-items:baseline;padding:.8em 1.2em;background:var(--panel)}
header h1{font-size:1.2em;margin:0}header nav a{color:var(--dim);margin-right:1em}
main{padding:1em 1.2em;display:grid;gap:1em}
.cards{display:grid;grid-template-columns:repeat(auto-fit,minmax(210px,1fr));gap:1em}
.card{background:var(--panel);border-radius:8px;padding:.8em 1em}
.card h2{font-size:.8em;text-transform:uppercase;letter-spacing:.05em;color:var(--dim);margin:0 0 .3em}
.big{font-size:2.4em;font-weight:700;color:var(--accent)}
.row{display:grid;grid-template-columns:minmax(0,2fr) minmax(0,1fr);gap:1em}
@media(max-width:900px){.row{grid-template-columns:1fr}}
table{border-collapse:collapse;width:100%}th,td{padding:.3em .6em;text-align:left;border-bottom:1px solid #2a3440}
th{color:var(--dim);font-weight:600}td.n{text-align:right;font-variant-numeric:tabular-nums}
.live img{width:100%;border-radius:6px;background:#000;min-height:120px}
.ok{color:var(--ok)}.bad{color:var(--bad)}.dim{color:var(--dim)}a{color:var(--accent)}
svg text{fill:var(--dim);font-size:11px}svg rect.bar{fill:var(--accent)}svg rect.bar.out{fill:var(--bad)}
svg text.out{fill:var(--bad);font-weight:700}.card.bad{border-left:4px solid var(--bad)}
figure{margin:0}form input{background:#0c1116;color:var(--ink);border:1px solid #2a3440;padding:.3em}
)CSS";

// Polls the status API and fills the fields; refreshes the day's table and
// charts when a batch is stored. Texts go in as text, never as markup;
// the fragment is the server's own escaped HTML.
constexpr const char* kScript = R"JS(
window.korvelLoadedAt = Date.now();
window.korvelUpdates = 0;
(function () {
  var lastBatches = null, lastDate = null;
  function set(id, v) { var e = document.getElementById(id); if (e) e.textContent = v; }
  function dur(s) {
    if (s === null || s === undefined) return '-';
    s = Math.floor(s); var h = Math.floor(s / 3600), m = Math.floor(s % 3600 / 60), r = s % 60;
    return (h ? h + 'h ' : '') + (h || m ? m + 'm ' : '') + r + 's';
  }
  function fixed(v, n) { return v === null || v === undefined ? '-' : Number(v).toFixed(n); }
  function refreshDay() {
    fetch('/fragments/today', {credentials: 'same-origin', cache: 'no-store'})
      .then(function (r) { return r.ok ? r.text() : null; })
      .then(function (html) { if (html !== null) document.getElementById('today').innerHTML = html; })
      .catch(function () {});
  }
  function apply(s) {
    var b = s.open_batch;
    set('camera-name', s.camera_name); set('object-label', s.object_label);
    set('counting-date', s.counting_date);
    set('batch-number', b ? '#' + b.batch_number : 'none');
    set('batch-count', b ? b.count : 0);
    set('batch-start', b ? b.start_time : '-');
    set('batch-duration', b ? dur(b.duration_seconds) : '-');
    set('batch-rate', b ? fixed(b.chickens_per_minute, 1) : '-');
    set('total-count', s.total_count); set('total-batches', s.total_batches);
    set('display-total', s.display_total);
    var st = document.getElementById('source-state');
    st.textContent = s.source.state; st.className = s.health === 'ok' ? 'ok' : 'bad';
    set('health', s.health);
    set('reconnects', s.source.reconnects); set('fps', fixed(s.fps, 1));
    set('frame-age', s.last_frame_age_seconds === null ? '-' : fixed(s.last_frame_age_seconds, 1) + ' s');
    set('uptime', dur(s.uptime_seconds)); set('frames', s.frames_processed);
    set('version', s.version); set('viewers', s.live_viewers);
    if ((lastBatches !== null && s.total_batches !== lastBatches) ||
        (lastDate !== null && s.counting_date !== lastDate)) refreshDay();
    lastBatches = s.total_batches; lastDate = s.counting_date;
    window.korvelUpdates++;
    set('updated', new Date().toLocaleTimeString());
  }
  function poll() {
    fetch('/api/v1/status', {credentials: 'same-origin', cache: 'no-store'})
      .then(function (r) { if (!r.ok) throw new Error(r.status); return r.json(); })
      .then(apply)
      .catch(function () { set('updated', 'no answer from the service'); })
      .finally(function () { setTimeout(poll, 500); });
  }
  window.addEventListener('load', function () {
    var img = document.getElementById('live');
    if (img) img.src = '/live.mjpg';
    poll();
  });
})();
)JS";

// Escapes the title but inserts the body as it is, so whoever builds the body must have escaped
// the texts in it. The script goes after the main element, and only when asked for, because it
// expects the dashboard's element ids.
std::string layout(std::string_view title, std::string_view body, bool withScript) {
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
      "<title>";
  page += HtmlEscape(title);
  page += "</title><style>";
  page += kStyle;
  page +=
      "</style></head><body><header><h1>korvel counter</h1><nav><a href=\"/\">Today</a>"
      "<a href=\"/days\">Days</a></nav></header><main>";
  page += body;
  page += "</main>";
  if (withScript) {
    page += "<script>";
    page += kScript;
    page += "</script>";
  }
  page += "</body></html>\n";
  return page;
}

// Only the value is escaped; title and id go into the markup as given and must be plain literals.
// On the dashboard the id is also the name by which the script finds the element to update.
std::string card(const char* title, const char* id, const std::string& value, bool big = false) {
  return Sprintf("<div class=\"card\"><h2>%s</h2><div class=\"%s\" id=\"%s\">%s</div></div>", title,
                 big ? "big" : "", id, HtmlEscape(value).c_str());
}

std::string durationText(double seconds) {
  // batchSeconds gives NaN for times it cannot parse. Converting a non-finite double to an integer
  // is undefined, so this check has to come before the cast.
  if (!std::isfinite(seconds)) {
    return "-";
  }
  // The fraction is cut off, not rounded: 3725.9 becomes 3725 and prints as "1h 2m 5s". The
  // script's dur() uses the same format, so a field keeps its look when the first poll replaces
  // it.
  const auto s = static_cast<int64_t>(seconds);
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
    // NaN stands for an unknown duration; batchTable then shows "-" for both the duration and the
    // rate.
    return NAN;
  }
  return std::chrono::duration<double>(*end - *start).count();
}

// A bar chart as inline SVG: one labelled bar per value. A bar whose
// `outages` entry is above 0 (seconds without frames in it) is drawn in the
// warning colour, marked "!" and says so in its tooltip.
std::string barChart(const char* title, const std::vector<std::pair<std::string, int64_t>>& bars,
                     const std::vector<double>& outages = {}) {
  // Sizes are in viewBox units, which the browser scales to the card's width. The strip of 24 at
  // the bottom holds the labels and the one of 16 at the top the outage marks and values, which
  // leaves 140 for the bars.
  constexpr int kWidth = 640, kHeight = 180, kBottom = 24, kTop = 16;
  std::string svg = Sprintf(
      "<figure class=\"card\"><h2>%s</h2><svg viewBox=\"0 0 %d %d\" width=\"100%%\" "
      "role=\"img\" aria-label=\"%s\">",
      title, kWidth, kHeight, title);
  if (bars.empty()) {
    svg += Sprintf("<text x=\"10\" y=\"%d\">no batches</text>", kHeight / 2);
  }
  // Starting at 1 keeps the division below defined when there are no bars or their values are all
  // 0.
  int64_t maxValue = 1;
  for (const auto& [label, value] : bars) {
    maxValue = std::max(maxValue, value);
  }
  // The width is shared evenly: 24 hours give slots of about 26.7 units. With no bars the division
  // is avoided and the loop does not run.
  const double slot = bars.empty() ? kWidth : static_cast<double>(kWidth) / bars.size();
  // Up to 31 bars, a month of days, each get a label; beyond that only every sixth does, at
  // indexes 0, 6, 12 and so on.
  const bool labelEvery = bars.size() <= 31;
  for (size_t i = 0; i < bars.size(); ++i) {
    // With a maximum of 200, a value of 50 is 35 units high. SVG's y grows downwards, so that
    // bar's top edge is at 180 - 24 - 35 = 121.
    const double h = static_cast<double>(bars[i].second) / maxValue * (kHeight - kBottom - kTop);
    // The bar fills the middle 70% of its slot, with 15% free on either side; slot * 0.35 further
    // on is its centre, where the texts are anchored.
    const double x = slot * i + slot * 0.15;
    // outages may be shorter than bars or left out; a missing entry counts as no outage.
    const std::string mark = OutageMark(i < outages.size() ? outages[i] : 0);
    svg += Sprintf(
        "<rect class=\"bar%s\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\">"
        "<title>%s: %lld%s%s</title></rect>",
        mark.empty() ? "" : " out", x, kHeight - kBottom - h, slot * 0.7, h,
        HtmlEscape(bars[i].first).c_str(), static_cast<long long>(bars[i].second),
        mark.empty() ? "" : ", ", HtmlEscape(mark).c_str());
    // The mark sits at a fixed height near the top, not on the bar, so an outage shows even where
    // the count is 0 and the bar has no height.
    if (!mark.empty()) {
      svg += Sprintf("<text class=\"out\" x=\"%.1f\" y=\"%d\" text-anchor=\"middle\">!</text>",
                     x + slot * 0.35, kTop - 3);
    }
    // Narrow slots would make the numbers run into each other: 640 / 18 allows them for up to 35
    // bars. A zero is left to the tooltip.
    if (bars[i].second > 0 && slot >= 18) {
      svg +=
          Sprintf("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%lld</text>", x + slot * 0.35,
                  kHeight - kBottom - h - 3, static_cast<long long>(bars[i].second));
    }
    if (labelEvery || i % 6 == 0) {
      svg += Sprintf("<text x=\"%.1f\" y=\"%d\" text-anchor=\"middle\">%s</text>", x + slot * 0.35,
                     kHeight - 8, HtmlEscape(bars[i].first).c_str());
    }
  }
  return svg + "</svg></figure>";
}

// Counts per batch, newest first in the table, oldest first in the chart.
std::string batchTable(const std::vector<BatchRow>& batches, bool withDate) {
  std::string html = "<table><thead><tr>";
  if (withDate) {
    html += "<th>date</th>";
  }
  html +=
      "<th>batch</th><th>count</th><th>start</th><th>end</th><th>duration</th>"
      "<th>per minute</th><th>camera</th></tr></thead><tbody>";
  // Walks backwards because the rows come oldest first, the order that the chart needs.
  for (auto it = batches.rbegin(); it != batches.rend(); ++it) {
    const double seconds = batchSeconds(*it);
    // A batch of 30 in 90 s gives 20.0 per minute. Under one second the rate would be inflated or
    // divide by zero, so "-" is shown, as it is for an unknown duration.
    const std::string rate = std::isfinite(seconds) && seconds >= 1
                                 ? Sprintf("%.1f", static_cast<double>(it->count) / seconds * 60)
                                 : "-";
    html += "<tr>";
    if (withDate) {
      html += "<td>" + HtmlEscape(it->counting_date) + "</td>";
    }
    // An empty mark means no outage, and the last cell picks its class and text by that. The
    // column headed "camera" thus tells whether frames arrived, not the camera's name.
    const std::string mark = OutageMark(it->outage_seconds);
    html += Sprintf("<td class=\"n\"><a href=\"%s\">%lld</a></td><td class=\"n\">%lld</td>",
                    HtmlEscape(BatchPath(it->counting_date, it->batch_number)).c_str(),
                    static_cast<long long>(it->batch_number), static_cast<long long>(it->count));
    html += "<td>" + HtmlEscape(it->start_time) + "</td><td>" + HtmlEscape(it->end_time) +
            "</td><td>" + durationText(seconds) + "</td><td class=\"n\">" + rate + "</td>" +
            (mark.empty() ? std::string("<td class=\"ok\">no outage</td>")
                          : "<td class=\"bad outage\">" + HtmlEscape(mark) + "</td>") +
            "</tr>";
  }
  if (batches.empty()) {
    // The colspan must match the header: seven fixed columns, and one more with the date.
    html += Sprintf("<tr><td colspan=\"%d\" class=\"dim\">no stored batches</td></tr>",
                    withDate ? 8 : 7);
  }
  return html + "</tbody></table>";
}

// Builds both charts in one pass over the batches: each batch is a bar of its own in the first and
// is added to the hour of its end in the second. A batch that spans two hours counts wholly in the
// later one.
std::string dayCharts(const std::vector<BatchRow>& batches) {
  std::vector<std::pair<std::string, int64_t>> perBatch;
  std::vector<double> batchOutages;
  std::array<int64_t, 24> perHour{};
  std::vector<double> hourOutages(24, 0.0);
  for (const BatchRow& b : batches) {
    perBatch.emplace_back(Sprintf("#%lld", static_cast<long long>(b.batch_number)), b.count);
    batchOutages.push_back(b.outage_seconds);
    // The hour of the batch's end, as the stored local time says.
    if (b.end_time.size() >= 13 && b.end_time[11] >= '0' && b.end_time[11] <= '2') {
      // In a time of the form YYYY-MM-DDTHH:MM the hour is at positions 11 and 12, so "14" gives 1
      // * 10 + 4.
      const int hour = (b.end_time[11] - '0') * 10 + (b.end_time[12] - '0');
      // The first digit alone lets "29" through, which would index past the 24 entries. Such a
      // batch is left out of the hour chart but stays in the batch chart.
      if (hour >= 0 && hour < 24) {
        perHour[hour] += b.count;
        hourOutages[hour] += b.outage_seconds;
      }
    }
  }
  std::vector<std::pair<std::string, int64_t>> hours;
  // Hours without batches get a bar of 0 too, so the axis covers the whole day and positions stay
  // the same from day to day.
  for (int h = 0; h < 24; ++h) {
    hours.emplace_back(Sprintf("%02d", h), perHour[h]);
  }
  return "<div class=\"cards\">" + barChart("Count per batch", perBatch, batchOutages) +
         barChart("Chickens per hour (by batch end)", hours, hourOutages) + "</div>";
}

}  // namespace

// The frame for pages built outside this namespace block: never with the dashboard's script, and
// with a body that the caller has already escaped.
std::string Layout(std::string_view title, std::string_view body) {
  return layout(title, body, false);
}

std::string Card(const char* title, const char* id, const std::string& value, bool big) {
  return card(title, id, value, big);
}

std::string DurationText(double seconds) { return durationText(seconds); }

std::string OutageMark(double seconds) {
  // Written as a negation so that NaN also counts as no outage; seconds <= 0 would let it through.
  if (!(seconds > 0)) {
    return "";
  }
  // Rounds to whole seconds but shows at least one, so a short outage does not read as "0s": 0.3
  // gives "camera out 1s", 90.4 gives "camera out 1m 30s".
  return Sprintf("camera out %s", DurationText(std::max(1.0, std::round(seconds))).c_str());
}

// The content of the dashboard's "today" element, without the element itself: the script puts the
// reply of /fragments/today inside it, so a wrapper here would be nested again at each refresh.
std::string TodayFragment(const std::vector<BatchRow>& batches) {
  return dayCharts(batches) + "<div class=\"card\"><h2>Batches of the day</h2>" +
         batchTable(batches, false) + "</div>";
}

// Fills in the values on the server, so the page is complete before the first poll. The ids given
// to card() and line() must stay those that the script's apply() sets; set() skips an id it cannot
// find, so a renamed field would silently stop updating.
std::string DashboardPage(const status::Snapshot& s, const DayRow& today,
                          const std::vector<BatchRow>& batches, int liveViewers, Now now) {
  // Health, durations and rates are taken from the status JSON instead of being worked out again,
  // so the first view agrees with what the script later polls.
  const nlohmann::ordered_json st = StatusJSON(s, today, liveViewers, now);
  // A reference into st, null when no batch is open. Its fields may be read only after is_null()
  // has been checked, since a const lookup needs an object that has the key.
  const auto& b = st["open_batch"];
  // A value that is not a number, such as null for one not known, shows as "-".
  const auto num = [](const nlohmann::ordered_json& v, const char* fmt) {
    return v.is_number() ? Sprintf(fmt, v.get<double>()) : std::string("-");
  };
  std::string body = "<div class=\"cards\">";
  body += card("Camera", "camera-name", s.cameraName);
  body += card("Object", "object-label", s.objectLabel);
  body += card("Counting day", "counting-date", s.countingDate);
  body += card("Source", "source-state", status::SourceStateName(s.source));
  body += "</div><div class=\"cards\">";
  body += card(
      "Open batch", "batch-number",
      b.is_null() ? std::string("none") : Sprintf("#%lld", static_cast<long long>(s.batchNumber)));
  body += card("Batch count", "batch-count", std::to_string(s.batchCount), true);
  body += card("Stored today", "total-count", std::to_string(today.total_count), true);
  // Stored batches plus the open one: 120 stored and 7 in the open batch show 127.
  body += card("Today with open batch", "display-total",
               std::to_string(today.total_count + s.batchCount), true);
  // The image has no source yet. The script sets it to /live.mjpg after the load event, so the
  // stream is not part of loading the page.
  body +=
      "</div><div class=\"row\"><div class=\"card live\"><h2>Live view</h2>"
      "<img id=\"live\" alt=\"live view (shown while frames arrive)\"></div>"
      "<div class=\"card\"><h2>Details</h2><table>";
  // Adds one row to body, which it captures by reference. As in card(), only the value is escaped,
  // so name and id must be literals.
  const auto line = [&](const char* name, const char* id, const std::string& value) {
    body +=
        Sprintf("<tr><th>%s</th><td id=\"%s\">%s</td></tr>", name, id, HtmlEscape(value).c_str());
  };
  line("batch started", "batch-start", b.is_null() ? "-" : s.batchStartTime);
  // The order of the two tests matters: the duration is looked up only once the batch is known not
  // to be null.
  line("batch duration", "batch-duration",
       b.is_null() || !b["duration_seconds"].is_number()
           ? "-"
           : durationText(b["duration_seconds"].get<double>()));
  line("chickens per minute", "batch-rate",
       b.is_null() ? "-" : num(b["chickens_per_minute"], "%.1f"));
  line("stored batches today", "total-batches", std::to_string(today.total_batches));
  line("health", "health", st["health"].get<std::string>());
  line("reconnects", "reconnects", std::to_string(s.reconnects));
  line("frame rate", "fps", Sprintf("%.1f", s.fps));
  line("last frame", "frame-age", num(st["last_frame_age_seconds"], "%.1f s"));
  line("frames processed", "frames", std::to_string(s.framesProcessed));
  // Unlike the frame age, uptime is read without a check, so StatusJSON must give a number here;
  // get<double>() throws on null.
  line("uptime", "uptime", durationText(st["uptime_seconds"].get<double>()));
  line("version", "version", s.version);
  line("live viewers", "viewers", std::to_string(liveViewers));
  // Stays "-" until the script's first poll, then shows the browser's time or that the service
  // gave no answer.
  line("updated", "updated", "-");
  body += "</table></div></div><div id=\"today\">" + TodayFragment(batches) + "</div>";
  // The same date as both ends selects one day, as the range includes its ends. The ampersand is
  // written as an entity because the link stands in an HTML attribute.
  body += "<p class=\"dim\"><a href=\"/days/" + HtmlEscape(s.countingDate) +
          "\">This day's page</a> &middot; <a href=\"/api/v1/batches.csv?from=" +
          HtmlEscape(s.countingDate) + "&amp;to=" + HtmlEscape(s.countingDate) +
          "\">CSV of the day</a></p>";
  return layout(s.cameraName + " - korvel counter", body, true);
}

// Takes the days oldest first: the chart draws them in that order, the table walks them backwards
// to put the newest on top. The form sends the range back to /days as query parameters and is
// filled with the current one.
std::string DaysPage(const std::string& cameraName, const DateRange& range,
                     const std::vector<DayRow>& days) {
  std::string body =
      "<div class=\"card\"><h2>Counting days</h2><form method=\"get\" "
      "action=\"/days\">from <input type=\"date\" name=\"from\" value=\"" +
      HtmlEscape(range.from) + "\"> to <input type=\"date\" name=\"to\" value=\"" +
      HtmlEscape(range.to) + "\"> <button>Show</button></form>";
  body += "<p><a href=\"/api/v1/batches.csv?from=" + HtmlEscape(range.from) +
          "&amp;to=" + HtmlEscape(range.to) + "\">CSV of these days' batches</a></p></div>";
  std::vector<std::pair<std::string, int64_t>> bars;
  std::vector<double> outages;
  int64_t total = 0, batches = 0;
  for (const DayRow& d : days) {
    // Drops the year and its hyphen, leaving MM-DD as a short label. substr throws when the date
    // has fewer than 5 characters.
    bars.emplace_back(d.counting_date.substr(5), d.total_count);
    outages.push_back(d.outage_seconds);
    total += d.total_count;
    batches += d.total_batches;
  }
  body += barChart("Total per day", bars, outages);
  body +=
      "<div class=\"card\"><table><thead><tr><th>date</th><th>total</th><th>batches</th>"
      "<th>camera</th></tr></thead><tbody>";
  for (auto it = days.rbegin(); it != days.rend(); ++it) {
    body +=
        "<tr><td><a href=\"/days/" + HtmlEscape(it->counting_date) + "\">" +
        HtmlEscape(it->counting_date) + "</a></td>" +
        Sprintf("<td class=\"n\">%lld</td><td class=\"n\">%lld</td>",
                static_cast<long long>(it->total_count), static_cast<long long>(it->total_batches));
    const std::string mark = OutageMark(it->outage_seconds);
    body += mark.empty() ? std::string("<td class=\"ok\">no outage</td></tr>")
                         : "<td class=\"bad outage\">" + HtmlEscape(mark) + "</td></tr>";
  }
  if (days.empty()) {
    body += "<tr><td colspan=\"4\" class=\"dim\">no counting days in this range</td></tr>";
  }
  // The totals are summed from the rows shown, so they cover the chosen range only and are 0 when
  // it is empty.
  body += Sprintf(
      "</tbody><tfoot><tr><th>all</th><th class=\"n\" id=\"range-total\">%lld</th>"
      "<th class=\"n\">%lld</th><th></th></tr></tfoot></table></div>",
      static_cast<long long>(total), static_cast<long long>(batches));
  return layout(cameraName + " - days " + range.from + " to " + range.to, body, false);
}

std::string DayPage(const std::string& cameraName, const std::string& date,
                    const std::vector<BatchRow>& batches) {
  // Summed from the batches listed on the page, not taken from a daily summary, so the card agrees
  // with the table below it.
  int64_t total = 0;
  for (const BatchRow& b : batches) {
    total += b.count;
  }
  std::string body = "<div class=\"cards\">" + card("Counting day", "day", date) +
                     card("Stored total", "day-total", std::to_string(total), true) +
                     card("Batches", "day-batches", std::to_string(batches.size()), true) +
                     "</div>";
  body += dayCharts(batches);
  body += "<div class=\"card\"><h2>Batches</h2>" + batchTable(batches, false) +
          "<p><a href=\"/api/v1/batches.csv?from=" + HtmlEscape(date) +
          "&amp;to=" + HtmlEscape(date) + "\">CSV of this day</a></p></div>";
  return layout(cameraName + " - " + date, body, false);
}

// Shown before sign-in, so it carries no script that would poll the status API. The field name
// "token" and the path /login must match what the server's handler reads.
std::string LoginPage(bool failed) {
  std::string body = "<div class=\"card\"><h2>Sign in</h2>";
  if (failed) {
    body += "<p class=\"bad\">That token is not right.</p>";
  }
  body +=
      "<form method=\"post\" action=\"/login\"><input type=\"password\" name=\"token\" "
      "autocomplete=\"current-password\" placeholder=\"access token\" autofocus> "
      "<button>Sign in</button></form></div>";
  return layout("Sign in - korvel counter", body, false);
}

std::string ErrorPage(int status, std::string_view message) {
  return layout(
      "Error",
      Sprintf("<div class=\"card\"><h2>%d</h2><p>", status) + HtmlEscape(message) + "</p></div>",
      false);
}

}  // namespace web
