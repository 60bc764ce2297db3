// The plant page's HTML. Styles are part of the page (asset files embedded
// at build time: src/plant/plantweb/assets, src/shared/web_edges/assets);
// the day page reloads itself, so a wall screen follows the day without a
// script.
#include "plant/plantweb/pages.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "plant/plantweb/api.h"
#include "plant/plantweb/assets.h"
#include "plant/plantweb/shifts.h"
#include "shared/common/strfmt.h"
#include "shared/common/timefmt.h"
#include "shared/web_edges/escape.h"
#include "shared/web_edges/page_template.h"
#include "shared/web_edges/query.h"
#include "shared/web_edges/sign_in.h"
#include "shared/web_edges/text.h"

namespace plantweb {
namespace {

using common::Sprintf;
using plantstore::BatchRow;
using plantstore::LineDayRow;
using plantstore::LineRow;
using web::HtmlEscape;

// Seconds between reloads of the day page. The assets test looks for this number in the page's
// text, so change both together.
constexpr int kRefreshSeconds = 15;
// Longest line name a chart row shows (code points); the full name is its title.
constexpr size_t kChartNameChars = 20;
// History charts draw one bar per day up to this many days.
constexpr size_t kMaxChartDays = 400;

// The page's style: the stylesheet both servers share, then the plant's own
// (assets/plant.css): phone widths (360 px and up) to wall screens, grids
// that fold, tables that scroll inside their box, names that wrap anywhere.
const std::string& style() {
  // Built on the first call and kept for the life of the process; C++ makes that first build
  // happen once even with several threads. The plant's rules come second so that they win over
  // shared rules of equal weight.
  static const std::string css =
      std::string(web::assets::kBaseCss) + std::string(assets::kPlantCss);
  return css;
}

// Fills the frame shared by all pages. The title is plain text and is escaped here; the body goes
// in as HTML, so callers must have escaped outside text in it already. Without refresh the reload
// hole gets an empty text.
std::string layout(std::string_view title, std::string_view body, bool refresh) {
  const std::string reload =
      refresh ? Sprintf("<meta http-equiv=\"refresh\" content=\"%d\">", kRefreshSeconds) : "";
  return web::FillTemplate(assets::kLayoutHtml, {{"refresh", reload},
                                                 {"title", HtmlEscape(web::ValidUTF8(title))},
                                                 {"style", style()},
                                                 {"body", body}});
}

// Outside text for HTML: valid UTF-8, escaped.
std::string html(std::string_view text) { return HtmlEscape(web::ValidUTF8(text)); }

// Escapes the value only. The title and the id go in as they are, so they must be fixed texts that
// are valid in HTML.
std::string card(const char* title, const std::string& value, const char* id, bool big) {
  return Sprintf("<div class=\"card\"><h2>%s</h2><div id=\"%s\"%s>%s</div></div>", title, id,
                 big ? " class=\"big\"" : "", html(value).c_str());
}

// The noun that follows a count: "1 batch", "0 batches", "2 batches".
const char* noun(int64_t n, const char* one, const char* many) { return n == 1 ? one : many; }

// Fractions of a second are cut, not rounded: 59.9 gives "59s" and 3725.9 gives "1h 2m 5s".
// Infinity and NaN give "-", since converting them to an integer is undefined.
std::string durationText(double seconds) {
  if (!std::isfinite(seconds)) {
    return "-";
  }
  const auto s = static_cast<long long>(seconds);
  if (s >= 3600) {
    return Sprintf("%lldh %lldm %llds", s / 3600, s % 3600 / 60, s % 60);
  }
  if (s >= 60) {
    return Sprintf("%lldm %llds", s / 60, s % 60);
  }
  return Sprintf("%llds", s);
}

// The first `n` code points of valid UTF-8 text, with "…" when cut.
std::string shortened(const std::string& text, size_t n) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a code point, so only the other bytes are counted. This
    // relies on the text being valid UTF-8.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == n) {
        // Reached at the first byte of code point n + 1, so the cut never splits a character. With
        // n = 20, a name of 20 code points comes back whole and one of 21 becomes its first 20 and
        // the ellipsis.
        return text.substr(0, i) + "\xE2\x80\xA6";
      }
      ++chars;
    }
  }
  return text;
}

// "06:00:00" of an RFC 3339 time; the text as it is when it has no time.
// "14:05:31": a stored time (UTC) in the plant's local time, 24-hour
// (PLANT_TIME_ZONE); the text itself when it is no time.
std::string clockOf(const std::string& time) {
  // Text that is no time comes back unchanged and unescaped, so callers pass the result through
  // html().
  const auto t = common::ParseRFC3339(time);
  if (!t) {
    return time;
  }
  const std::tm local = common::LocalTime(*t);
  return Sprintf("%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
}

// The text must already be HTML. The camera's raw bytes go into the query, not the cleaned name,
// so a name that is not valid UTF-8 still reaches the server exactly.
std::string daysLink(const std::string& camera, const std::string& text) {
  return "<a href=\"/days?camera=" + HtmlEscape(QueryEscape(camera)) + "\">" + text + "</a>";
}

std::string batchesLink(const std::string& date, const std::string& camera,
                        const std::string& text) {
  // An empty camera stands for every line, so the parameter is left out. The text must be HTML
  // already, while the address is escaped here because of its "&".
  std::string href = "/batches?date=" + date;
  if (!camera.empty()) {
    href += "&camera=" + QueryEscape(camera);
  }
  return "<a href=\"" + HtmlEscape(href) + "\">" + text + "</a>";
}

// A batch's number, linked to its page on the board when the board's address is known.
std::string batchNumber(const std::string& webUrl, const std::string& date, int64_t number) {
  // Returns HTML, either the bare number or a link around it, so callers must not escape it again.
  const std::string text = "#" + std::to_string(number);
  const std::string link = BoardBatchLink(webUrl, date, number);
  if (link.empty()) {
    return text;
  }
  return "<a href=\"" + HtmlEscape(link) + "\">" + text + "</a>";
}

// Compares the raw names byte by byte. The result points into the caller's vector and holds only
// while that vector lives unchanged; it is null for a camera not in the list.
const LineRow* lineOf(const std::vector<LineRow>& lines, const std::string& camera) {
  for (const LineRow& l : lines) {
    if (l.camera == camera) {
      return &l;
    }
  }
  return nullptr;
}

// ---- Charts ----
// One row per item: the name at the left and the value at the right above a
// bar scaled to the largest value. Rows are 34 px apart whatever the width.
struct ChartRow {
  // The raw camera name; barsByName cleans and escapes it when it draws the row.
  std::string name;
  int64_t value = 0;
  // Marks the row: its value gets a leading "! " and both value and bar get the class "out".
  bool outage = false;
};

std::string barsByName(const std::vector<ChartRow>& rows, const char* what) {
  if (rows.empty()) {
    return "";
  }
  constexpr int kRow = 34;
  // At least 1, so a day on which every line has 0 divides by 1 and not by 0. Taking the largest
  // element needs a row to exist, which the return above ensures.
  const int64_t top =
      std::max<int64_t>(1, std::max_element(rows.begin(), rows.end(), [](auto& a, auto& b) {
                             return a.value < b.value;
                           })->value);
  std::string svg = Sprintf("<svg class=\"chart\" height=\"%zu\" role=\"img\" aria-label=\"%s\">",
                            rows.size() * kRow, what);
  for (size_t i = 0; i < rows.size(); ++i) {
    const ChartRow& r = rows[i];
    // Row 2 starts at 68: its text stands at 83 and its bar runs from 89 to 98, ending before row
    // 3 starts at 102.
    const int y = static_cast<int>(i) * kRow;
    const std::string name = web::ValidUTF8(r.name);
    const double width = 100.0 * static_cast<double>(r.value) / static_cast<double>(top);
    svg += Sprintf("<g><title>%s: %lld</title>", HtmlEscape(name).c_str(),
                   static_cast<long long>(r.value));
    // Shortened first and escaped after, so the cut cannot fall inside an HTML entity and the
    // entity's letters do not count towards the 20.
    svg += Sprintf("<text class=\"name\" x=\"0\" y=\"%d\">%s</text>", y + 15,
                   HtmlEscape(shortened(name, kChartNameChars)).c_str());
    svg += Sprintf("<text x=\"100%%\" y=\"%d\" text-anchor=\"end\"%s>%s%lld</text>", y + 15,
                   r.outage ? " class=\"out\"" : "", r.outage ? "! " : "",
                   static_cast<long long>(r.value));
    // A value above 0 gets at least 0.5 % so that it stays visible: 1 against a largest value of
    // 1000 would be 0.1 %. A value of 0 draws no bar.
    svg += Sprintf("<rect class=\"bar%s\" x=\"0\" y=\"%d\" height=\"9\" width=\"%.2f%%\"/></g>",
                   r.outage ? " out" : "", y + 21, std::max(width, r.value > 0 ? 0.5 : 0.0));
  }
  return svg + "</svg>";
}

// Bars of the days side by side, with the first and last date under them
// and the largest value above: no text per bar, so nothing overlaps.
std::string barsByDay(const std::vector<PlantDay>& days, const std::string& from,
                      const std::string& to) {
  // The limit counts the days that have rows, not the length of the range. Beyond it only the
  // chart is missing; the history page's table still lists the days.
  if (days.empty() || days.size() > kMaxChartDays) {
    return "";
  }
  // Both ends count, so 1 to 20 December is 20 days. The lower bound of 1 keeps the slot width
  // finite if the dates come in the wrong order.
  const int64_t span = std::max<int64_t>(1, web::DayNumber(to) - web::DayNumber(from) + 1);
  int64_t top = 1;
  for (const PlantDay& d : days) {
    top = std::max(top, d.chickens);
  }
  std::string svg =
      "<svg class=\"chart\" height=\"150\" role=\"img\" aria-label=\"chickens by day\">";
  svg += Sprintf("<text x=\"0\" y=\"12\">max %lld</text>", static_cast<long long>(top));
  const double slot = 100.0 / static_cast<double>(span);
  for (const PlantDay& d : days) {
    // Placed by date, not by position in the list, so days without rows leave a gap. In a range of
    // 20 days a slot is 5 %: the third day starts at 10 %, and its bar is 4 % wide from 10.5 %.
    const double x =
        slot * static_cast<double>(web::DayNumber(d.counting_date) - web::DayNumber(from));
    // Bars stand on y = 128 and the tallest is 110 high, so its top is at 18, under the "max" text
    // at 12. Half the largest value gives a height of 55 and a top at 73.
    const double h = 110.0 * static_cast<double>(d.chickens) / static_cast<double>(top);
    svg += Sprintf(
        "<rect class=\"bar%s\" x=\"%.3f%%\" y=\"%.1f\" width=\"%.3f%%\" height=\"%.1f\">"
        "<title>%s: %lld</title></rect>",
        d.outage_seconds > 0 ? " out" : "", x + slot * 0.1, 128 - h, slot * 0.8, h,
        d.counting_date.c_str(), static_cast<long long>(d.chickens));
  }
  svg += Sprintf(
      "<text x=\"0\" y=\"145\">%s</text><text x=\"100%%\" y=\"145\" "
      "text-anchor=\"end\">%s</text>",
      from.c_str(), to.c_str());
  return svg + "</svg>";
}

// ---- The day page ----
std::string openBatchText(const LineRow& l) {
  // Adds only the parts that are known, such as "#12, 340 chickens since 06:14:00", or just "open"
  // when nothing else is. The finished text is escaped once at the end, because clockOf may return
  // the stored text as it is.
  if (!l.open_batch) {
    return "none";
  }
  const plantstore::OpenBatchRow& b = *l.open_batch;
  std::string text = b.batch_number ? "#" + std::to_string(*b.batch_number) : "open";
  if (b.count) {
    text += Sprintf(", %lld %s", static_cast<long long>(*b.count),
                    noun(*b.count, "chicken", "chickens"));
  }
  if (b.start_time) {
    text += " since " + clockOf(*b.start_time);
  }
  return html(text);
}

// The shifts against their plan, the hourly rate of the last hour with
// chickens, the time the line stood, the verified counts and accuracy,
// and a damaged or replaced database.
std::string managerRows(const LineRow& l, const std::vector<ShiftFigure>& shifts) {
  // Returns dt and dd pairs without the surrounding list, which lineCard opens and closes. A
  // figure with nothing to tell gets no row, so a quiet line's card stays short.
  std::string out;
  for (const ShiftFigure& s : shifts) {
    out += "<dt>" + html(s.shift) + "</dt><dd data-figure=\"shift\">" + Thousands(s.chickens);
    // A shift without a plan shows its chickens alone. Otherwise the plan up to now is preferred
    // and the whole plan stands in when there is none; both are rounded, so 1499.6 is shown as
    // 1500.
    if (s.planned) {
      out += " / " +
             Thousands(static_cast<int64_t>(std::llround(s.planned_so_far.value_or(*s.planned)))) +
             (s.current ? " planned so far" : " planned");
    }
    out += "</dd>";
  }
  const auto hours = Hourly(l.figures);
  // Goes down from 23 and stops at the first hour that has chickens: with counts only at 6 and 7
  // the row names 07:00. Without chickens there is no rate row.
  for (int h = 23; h >= 0; --h) {
    if (hours[h] > 0) {
      out += Sprintf("<dt>rate</dt><dd data-figure=\"rate\">%s/h at %02d:00</dd>",
                     Thousands(hours[h]).c_str(), h);
      break;
    }
  }
  // Less than a second is left out, since durationText would cut it to "0s".
  if (l.figures.stood_seconds >= 1) {
    out += "<dt>stood</dt><dd data-figure=\"stood\">" + durationText(l.figures.stood_seconds) +
           "</dd>";
  }
  if (l.figures.verified_batches > 0) {
    out += "<dt>verified</dt><dd data-figure=\"verified\">" +
           Thousands(l.figures.verified_true_count) + " in " +
           Thousands(l.figures.verified_batches) + " " +
           noun(l.figures.verified_batches, "batch", "batches") + " (counted " +
           Thousands(l.figures.verified_count) + ")</dd>";
  }
  // Tests whether there is a value, not whether it is above zero, so a measured error of 0 is
  // still shown as 0.00 %.
  if (l.figures.error_pct_7d) {
    out += Sprintf("<dt>error 7d</dt><dd data-figure=\"accuracy\">%.2f %%</dd>",
                   *l.figures.error_pct_7d);
  }
  if (l.database_since) {
    out +=
        "<dt>board</dt><dd class=\"bad\" data-figure=\"new-database\">new board database since " +
        html(l.database_since->substr(0, 10) + " " + clockOf(*l.database_since)) + "</dd>";
  }
  // An unreadable row goes before the number of damaged batches, in the same order of preference
  // as the metric that gives -1 for it.
  if (l.damaged || l.damaged_batches > 0) {
    out += "<dt>damaged</dt><dd class=\"bad\" data-figure=\"damaged\">" +
           (l.damaged ? std::string("unreadable row")
                      : Thousands(l.damaged_batches) + " " +
                            noun(l.damaged_batches, "batch", "batches") + " not counted") +
           "</dd>";
  }
  return out;
}

std::string lastBatchText(const LineRow& l) {
  if (!l.last_batch) {
    return "none yet";
  }
  const BatchRow& b = *l.last_batch;
  // The batch number is HTML already and stays unescaped, while the time may be raw text and is
  // escaped. The date follows only when the batch belongs to another day than the board's current
  // one; if that day is not known, the batch's own date stands in, so nothing is added.
  return batchNumber(l.web_url.value_or(""), b.counting_date, b.batch_number) +
         Sprintf(", %lld at ", static_cast<long long>(b.count)) + html(clockOf(b.end_time)) +
         (b.counting_date != l.day_date.value_or(b.counting_date) ? " on " + b.counting_date : "");
}

// Builds one line's section from top to bottom: name and state, the day's chickens, alerts, the
// list of figures, the outage and the label. The data- attributes name the parts independently of
// their wording and layout.
std::string lineCard(const LineRow& l, const std::string& date) {
  const char* state = l.online ? "online" : "offline";
  const std::string board = BoardLink(l);
  std::string name = html(l.camera);
  if (!board.empty()) {
    name = "<a href=\"" + HtmlEscape(board) + "\">" + name + "</a>";
  }
  std::string out = Sprintf("<section class=\"line %s\" data-camera=\"%s\" data-state=\"%s\">",
                            state, html(l.camera).c_str(), state);
  out += "<h3>" + name + " <span class=\"badge " + state + "\">" + state + "</span></h3>";
  out += "<div class=\"total\" data-figure=\"chickens\">" + Thousands(l.chickens) + "</div>";
  // Worked out once and given to both Alerts and managerRows, so the alert and the shift rows on a
  // card rest on the same figures.
  const auto shifts = ShiftFigures(l.figures, l.figures.now_minute);
  if (const auto alerts = Alerts(l, l.figures, shifts); !alerts.empty()) {
    std::string words;
    for (const std::string& a : alerts) words += (words.empty() ? "" : ", ") + a;
    out += "<div class=\"bad\" data-figure=\"alerts\">alert: " + html(words) + "</div>";
  }
  out += "<dl>";
  out += "<dt>batches</dt><dd>" + batchesLink(date, l.camera, std::to_string(l.batches)) + "</dd>";
  // The source and the open batch of an offline line are shown as "-", because the stored values
  // are only the last ones heard and may no longer be true.
  out += "<dt>source</dt><dd>" + html(l.online ? l.source_state.value_or("-") : "-") + "</dd>";
  out += "<dt>open</dt><dd>" + (l.online ? openBatchText(l) : std::string("-")) + "</dd>";
  out += "<dt>last</dt><dd>" + lastBatchText(l) + "</dd>";
  out += managerRows(l, shifts);
  // Compared only when the board's own day is the day shown; otherwise the totals of two different
  // days would be set against each other. A board without a known day gets no row.
  if (l.day_date == date && l.day_total_count != l.chickens) {
    // The board counts batches that have not reached the plant (yet).
    out += Sprintf("<dt>board</dt><dd class=\"bad\">%lld in %lld %s</dd>",
                   static_cast<long long>(l.day_total_count),
                   static_cast<long long>(l.day_total_batches),
                   noun(l.day_total_batches, "batch", "batches"));
  }
  out += "</dl>";
  // Empty when there was no outage, and then the box is left out. The mark holds only fixed words
  // and a duration, so it needs no escaping.
  const std::string outage = OutageMark(l.outage_seconds);
  if (!outage.empty()) {
    out += "<div class=\"bad\">" + outage + "</div>";
  }
  out += "<div class=\"dim\">" + html(l.label) + " &middot; " + daysLink(l.camera, "history") +
         "</div>";
  return out + "</section>";
}

// With no cameras given the form has only the date. If no option matches the camera, the browser
// selects the first one, whose empty value means every line.
std::string dateForm(const char* action, const std::string& date, const std::string& camera,
                     const std::vector<std::string>& cameras) {
  std::string form = Sprintf("<form method=\"get\" action=\"%s\">", action);
  form += "<label>day <input type=\"date\" name=\"date\" value=\"" + date + "\"></label>";
  if (!cameras.empty()) {
    form += "<label>line <select name=\"camera\"><option value=\"\">every line</option>";
    for (const std::string& c : cameras) {
      form += "<option value=\"" + html(c) + "\"" + (c == camera ? " selected" : "") + ">" +
              html(c) + "</option>";
    }
    form += "</select></label>";
  }
  return form + "<button>Show</button></form>";
}

}  // namespace

std::string QueryEscape(std::string_view text) {
  std::string out;
  for (char ch : text) {
    // Made unsigned because std::isalnum is undefined for negative values, and a negative char
    // would print as more than two hex digits.
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      // Encodes byte by byte, so a character of several bytes gives several groups: "A 1/ä"
      // becomes "A%201%2F%C3%A4".
      out += Sprintf("%%%02X", c);
    }
  }
  return out;
}

std::string OutageMark(double seconds) {
  // Written as "not above 0" so that NaN ends here too; a test for "0 or less" would let it
  // through.
  if (!(seconds > 0)) {
    return "";
  }
  // An outage of 0.4 seconds is shown as 1s, since cutting it to "0s" would read as no outage.
  return "camera out " + durationText(std::max(1.0, seconds));
}

// Returns the board's address ready for a path to be added, or an empty text when there is nothing
// to link to. The result is plain text: callers escape it before it goes into an attribute.
std::string BoardLink(const LineRow& line) {
  if (!line.web_url) {
    return "";
  }
  std::string url = web::ValidUTF8(*line.web_url);
  // Only these two lower-case prefixes become links, so an address with another scheme, such as
  // javascript:, is never put into an href.
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return "";
  }
  // Trailing slashes go, because BoardBatchLink adds a path that starts with one and would
  // otherwise produce a double slash.
  while (url.ends_with("/")) {
    url.pop_back();
  }
  return url;
}

std::string BoardBatchLink(const std::string& webUrl, const std::string& date,
                           int64_t batchNumber) {
  // A line made only to carry the address through BoardLink, so that the links to batches and to
  // boards follow the same rules. An empty address leaves web_url unset, which means no link.
  LineRow line;
  if (!webUrl.empty()) {
    line.web_url = webUrl;
  }
  const std::string board = BoardLink(line);
  if (board.empty()) {
    return "";
  }
  return board + "/batches/" + date + "/" + std::to_string(batchNumber);
}

// The sums come from the same rows as the cards and the chart, so the parts of one page agree with
// each other.
std::string PlantPage(const PlantView& view) {
  const PlantTotals t = TotalsOf(view.lines);
  std::string body = "<div class=\"cards\">";
  body +=
      card(view.today ? "Plant today" : "Plant", std::to_string(t.chickens), "plant-total", true);
  body += card("Counting day", view.date, "plant-date", false);
  body += card("Batches", std::to_string(t.batches), "plant-batches", false);
  body += card(
      "Lines online",
      Sprintf("%lld of %lld", static_cast<long long>(t.online), static_cast<long long>(t.lines)),
      "plant-online", false);
  body += "</div>";
  // Returns early, since cards, chart and links would have nothing to show. The reload is kept for
  // today, so an open page picks up the first line that reports.
  if (view.lines.empty()) {
    body += "<div class=\"card\"><p>No line has reported yet.</p></div>";
    return layout("korvel plant", body, view.today);
  }
  body += "<div class=\"lines\">";
  std::vector<ChartRow> chart;
  for (const LineRow& l : view.lines) {
    body += lineCard(l, view.date);
    // Takes the raw name, since barsByName does the escaping. Rows follow the order of the cards,
    // and any outage above 0 marks the bar.
    chart.push_back(ChartRow{l.camera, l.chickens, l.outage_seconds > 0});
  }
  body += "</div>";
  body += "<div class=\"card\"><h2>Chickens by line, " + view.date + "</h2>" +
          barsByName(chart, "chickens by line") + "</div>";
  body += "<p class=\"dim\">" + batchesLink(view.date, "", "Batches of " + view.date) +
          " &middot; <a href=\"/api/v1/batches.csv?date=" + view.date + "\">CSV</a></p>";
  return layout("korvel plant " + view.date, body, view.today);
}

// Shows a range of days as a chart, totals by line and a table of days. The chart and the table of
// days share one list from PlantDays, which expects its rows in date order.
std::string HistoryPage(const HistoryView& view) {
  std::string body = "<div class=\"card\"><h2>History</h2><form method=\"get\" action=\"/days\">";
  body += "<label>from <input type=\"date\" name=\"from\" value=\"" + view.from + "\"></label>";
  body += "<label>to <input type=\"date\" name=\"to\" value=\"" + view.to + "\"></label>";
  body += "<label>line <select name=\"camera\"><option value=\"\">every line</option>";
  for (const std::string& c : view.cameras) {
    body += "<option value=\"" + html(c) + "\"" + (c == view.camera ? " selected" : "") + ">" +
            html(c) + "</option>";
  }
  body += "</select></label><button>Show</button></form></div>";

  const std::vector<PlantDay> plant = PlantDays(view.days);
  const std::string title = view.camera.empty() ? std::string("every line") : html(view.camera);
  body += "<div class=\"card\"><h2>Chickens by day, " + title + "</h2>" +
          barsByDay(plant, view.from, view.to) + "</div>";

  // The range's totals by line.
  if (view.camera.empty()) {
    std::vector<ChartRow> byLine;
    for (const LineDayRow& d : view.days) {
      // Adds up the days of each line: 300 on one day and 200 on the next give one row of 500. The
      // search goes through the list each time, at a cost of days times lines.
      auto it = std::find_if(byLine.begin(), byLine.end(),
                             [&](const ChartRow& r) { return r.name == d.camera; });
      if (it == byLine.end()) {
        byLine.push_back(ChartRow{d.camera, 0, false});
        // push_back may move the vector's storage, which makes the old iterator invalid, so it is
        // taken again from the new end.
        it = byLine.end() - 1;
      }
      it->value += d.chickens;
      // Once set it stays set, so a single day with an outage marks the line for the whole range.
      it->outage = it->outage || d.outage_seconds > 0;
    }
    // Rows were added in the order in which lines first appear in the days, so they are sorted by
    // the bytes of the name to give a steady order.
    std::sort(byLine.begin(), byLine.end(),
              [](const ChartRow& a, const ChartRow& b) { return a.name < b.name; });
    body += "<div class=\"card\"><h2>By line, " + view.from + " to " + view.to +
            "</h2><div class=\"scroll\"><table><tr><th>line</th><th>chickens</th></tr>";
    for (const ChartRow& r : byLine) {
      // The raw name goes into the link and the escaped one into the text, as daysLink expects.
      body += "<tr><td class=\"name\">" + daysLink(r.name, html(r.name)) + "</td><td class=\"n\">" +
              std::to_string(r.value) + (r.outage ? " <span class=\"bad\">!</span>" : "") +
              "</td></tr>";
    }
    body += "</table></div></div>";
  }

  body +=
      "<div class=\"card\"><h2>Days</h2><div class=\"scroll\"><table><tr><th>day</th>"
      "<th>lines</th><th>batches</th><th>chickens</th><th>outage</th></tr>";
  // Goes backwards, so the newest day is at the top, while the chart runs from the oldest at the
  // left. Each day's link keeps the chosen line.
  for (auto it = plant.rbegin(); it != plant.rend(); ++it) {
    body += "<tr><td>" + batchesLink(it->counting_date, view.camera, it->counting_date) + "</td>" +
            Sprintf(
                "<td class=\"n\">%lld</td><td class=\"n\">%lld</td>"
                "<td class=\"n\">%lld</td>",
                static_cast<long long>(it->lines), static_cast<long long>(it->batches),
                static_cast<long long>(it->chickens)) +
            "<td class=\"bad\">" + OutageMark(it->outage_seconds) + "</td></tr>";
  }
  if (plant.empty()) {
    // The cell spans the table's five columns; change the number when a column is added or
    // removed.
    body += "<tr><td colspan=\"5\" class=\"dim\">No stored batches in these days.</td></tr>";
  }
  body += "</table></div></div>";
  return layout("History - korvel plant", body, false);
}

std::string BatchListPage(const BatchListView& view) {
  std::string body = "<div class=\"card\"><h2>Batches</h2>" +
                     dateForm("/batches", view.date, view.camera, view.cameras) + "</div>";
  // Kept as a plain address while it is put together and escaped once when it goes into the link,
  // so the "&" is not escaped twice.
  std::string csv = "/api/v1/batches.csv?date=" + view.date;
  if (!view.camera.empty()) {
    csv += "&camera=" + QueryEscape(view.camera);
  }
  int64_t chickens = 0;
  // Summed from the rows listed below, so the heading always matches the table, also when only one
  // line is chosen.
  for (const BatchRow& b : view.batches) {
    chickens += b.count;
  }
  const auto batches = static_cast<int64_t>(view.batches.size());
  body += Sprintf("<div class=\"card\"><h2>%lld %s, %lld %s</h2>", static_cast<long long>(batches),
                  noun(batches, "batch", "batches"), static_cast<long long>(chickens),
                  noun(chickens, "chicken", "chickens")) +
          "<p><a href=\"" + HtmlEscape(csv) +
          "\">CSV</a></p><div class=\"scroll\"><table><tr>"
          "<th>line</th><th>batch</th><th>count</th><th>start</th><th>end</th>"
          "<th>duration</th><th>closed by</th><th>outage</th></tr>";
  for (const BatchRow& b : view.batches) {
    // The board's address is stored with the line, not with the batch. If the line is not in the
    // view or has no address, webUrl stays empty and batchNumber gives the number without a link.
    const LineRow* line = lineOf(view.lines, b.camera);
    const std::string webUrl = line && line->web_url ? *line->web_url : "";
    body += "<tr><td class=\"name\">" + html(b.camera) + "</td><td>" +
            batchNumber(webUrl, b.counting_date, b.batch_number) + "</td><td class=\"n\">" +
            std::to_string(b.count) + "</td><td>" + html(clockOf(b.start_time)) + "</td><td>" +
            html(clockOf(b.end_time)) + "</td><td>" + durationText(b.duration_seconds) +
            "</td><td>" + html(b.closed_by) + "</td><td class=\"bad\">" +
            OutageMark(b.outage_seconds) + "</td></tr>";
  }
  if (view.batches.empty()) {
    // Spans all eight columns of the table above, so it must follow any change to them.
    body += "<tr><td colspan=\"8\" class=\"dim\">No stored batches.</td></tr>";
  }
  body += "</table></div><p class=\"dim\">Times in UTC.</p></div>";
  return layout("Batches " + view.date + " - korvel plant", body, false);
}

// LoginCard's result is used as the body and so goes in as HTML; it gets the failed flag to tell a
// first visit from a refused sign-in.
std::string LoginPage(bool failed) {
  return layout("Sign in - korvel plant", web::LoginCard(failed), false);
}

// The message is plain text and is escaped here, so callers must not escape it first. The status
// is only printed on the page; the status of the HTTP answer is not set here.
std::string ErrorPage(int status, std::string_view message) {
  return layout(
      "Error", Sprintf("<div class=\"card\"><h2>%d</h2><p>", status) + html(message) + "</p></div>",
      false);
}

}  // namespace plantweb
