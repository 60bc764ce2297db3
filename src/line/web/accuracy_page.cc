/*
 * Presents an accuracy report in two forms, as JSON for programs and as an HTML page for people.
 * Both take the figures as they come from the report and add only differences, rounding and
 * layout. A figure that is absent stays visible as such: null in the JSON, a dash or a short text
 * on the page. The JSON keeps the report's order of periods and batches, while the page's tables
 * run through them backwards. The small functions for the verified count return finished HTML,
 * which must not be escaped again.
 */
#include "line/web/accuracy_page.h"

#include <cmath>

#include "line/web/batch_page.h"
#include "line/web/pages.h"
#include "shared/common/strfmt.h"

namespace web {
namespace {

using common::Sprintf;
using Json = nlohmann::ordered_json;

// Rounds to the nearest multiple of `unit`: 2.34567 / 0.001 rounds to 2346, which gives 2.346.
// Without a value the result is null, so the key stays in the object.
Json optionalNumber(const std::optional<double>& v, double unit = 0.001) {
  return v ? Json(std::round(*v / unit) * unit) : Json();
}

// net is counted minus verified, so it is negative when chickens were missed on balance. Missed
// and extra ones cancel out in it: three of each give a net of 0, which is why both are listed
// too.
Json figuresJSON(const accuracy::Figures& f) {
  return Json{{"verified_batches", f.verified_batches},
              {"counted", f.counted},
              {"verified", f.verified},
              {"missed", f.missed},
              {"extra", f.extra},
              {"net", f.counted - f.verified},
              {"error_pct", optionalNumber(f.error_pct)},
              {"mape_pct", optionalNumber(f.mape_pct)}};
}

Json periodsJSON(const std::vector<accuracy::Period>& periods, bool weeks) {
  Json out = Json::array();
  for (const accuracy::Period& p : periods) {
    Json j = {{weeks ? "week" : "counting_date", p.period}};
    if (weeks) {
      j["from"] = p.from;
      j["to"] = p.to;
    }
    // Merges the figures into the same object instead of nesting them. The ordered JSON type keeps
    // the order of insertion, so the period comes first and the weekly change last.
    j.update(figuresJSON(p.figures));
    if (weeks) {
      j["change_pct_points"] = optionalNumber(p.change_pct_points);
    }
    out.push_back(std::move(j));
  }
  return out;
}

std::string pct(const std::optional<double>& v) {
  return v ? Sprintf("%.2f %%", *v) : std::string("-");
}

std::string errorClass(const std::optional<double>& v, double alertPct) {
  if (!v) {
    return "dim";
  }
  return *v > alertPct ? "bad" : "ok";
}

std::string periodRows(const std::vector<accuracy::Period>& periods, bool weeks, double alertPct) {
  std::string html;
  // Backwards through the report, so its last period becomes the top row.
  for (auto it = periods.rbegin(); it != periods.rend(); ++it) {
    const accuracy::Figures& f = it->figures;
    // A day links to its own page; a week has no link and shows its first and last day instead.
    const std::string label =
        weeks
            ? HtmlEscape(it->period) + " <span class=\"dim\">" + HtmlEscape(it->from) + " to " +
                  HtmlEscape(it->to) + "</span>"
            : "<a href=\"/days/" + HtmlEscape(it->period) + "\">" + HtmlEscape(it->period) + "</a>";
    // The casts make the arguments match %lld whatever integer type the figures have.
    html += "<tr><td>" + label + "</td>" +
            Sprintf(
                "<td class=\"n\">%lld</td><td class=\"n\">%lld</td><td class=\"n\">%lld</td>"
                "<td class=\"n\">%lld</td><td class=\"n\">%lld</td>",
                static_cast<long long>(f.verified_batches), static_cast<long long>(f.counted),
                static_cast<long long>(f.verified), static_cast<long long>(f.missed),
                static_cast<long long>(f.extra)) +
            "<td class=\"n " + errorClass(f.error_pct, alertPct) + "\">" + pct(f.error_pct) +
            "</td><td class=\"n\">" + pct(f.mape_pct) + "</td>";
    // This cell must go together with the extra header that periodTable adds for weeks, or the
    // columns no longer line up.
    if (weeks) {
      html +=
          "<td class=\"n\">" +
          (it->change_pct_points ? Sprintf("%+.2f", *it->change_pct_points) : std::string("-")) +
          "</td>";
    }
    html += "</tr>";
  }
  if (periods.empty()) {
    // Spans the whole table: eight columns for days, nine for weeks with their change column.
    html += Sprintf("<tr><td colspan=\"%d\" class=\"dim\">no verified batches</td></tr>",
                    weeks ? 9 : 8);
  }
  return html;
}

std::string periodTable(const char* title, const char* id,
                        const std::vector<accuracy::Period>& periods, bool weeks, double alertPct) {
  // Title and id are inserted without escaping, so they must be fixed texts and not outside data.
  return Sprintf(
             "<div class=\"card\"><h2>%s</h2><div class=\"tablebox\"><table id=\"%s\">"
             "<thead><tr><th>%s</th>",
             title, id, weeks ? "week" : "day") +
         "<th>verified batches</th><th>counted</th><th>verified</th><th>missed</th>"
         "<th>extra</th><th>error</th><th>MAPE</th>" +
         (weeks ? "<th>change (points)</th>" : "") + "</tr></thead><tbody>" +
         periodRows(periods, weeks, alertPct) + "</tbody></table></div></div>";
}

}  // namespace

// Adds the plus sign that std::to_string leaves out; a negative number brings its own sign and
// zero has none.
std::string SignedText(int64_t difference) {
  return difference > 0 ? "+" + std::to_string(difference) : std::to_string(difference);
}

// Shows the true count with the counting error behind it: 98 counted and 100 true give "100" and
// "(-2)" in class "bad". Only an exact match is "ok", with no tolerance.
std::string VerifiedText(int64_t counted, int64_t trueCount) {
  const int64_t difference = counted - trueCount;
  return Sprintf("%lld <span class=\"%s difference\">(%s)</span>",
                 static_cast<long long>(trueCount), difference == 0 ? "ok" : "bad",
                 SignedText(difference).c_str());
}

std::string VerifiedCell(int64_t counted, std::optional<int64_t> trueCount) {
  // Tests for the presence of a verdict and not for its value, so a verified count of 0 is shown
  // as a number. The dash keeps the cell in place when there is none.
  if (!trueCount) {
    return "<td class=\"n dim verified\">-</td>";
  }
  return "<td class=\"n verified\">" + VerifiedText(counted, *trueCount) + "</td>";
}

nlohmann::ordered_json AccuracyJSON(const accuracy::Report& r) {
  Json j = {{"from", r.from}, {"to", r.to}};
  // The totals sit at the top level, under the same keys that each day and week uses.
  j.update(figuresJSON(r.total));
  j["trend_pct_points"] = optionalNumber(r.trend_pct_points);
  j["days"] = periodsJSON(r.days, false);
  j["weeks"] = periodsJSON(r.weeks, true);
  // Set before the loop, so that a report without batches gives an empty list instead of a missing
  // key.
  j["batches"] = Json::array();
  for (const accuracy::VerifiedBatchRow& b : r.batches) {
    j["batches"].push_back({{"counting_date", b.counting_date},
                            {"batch_number", b.batch_number},
                            {"count", b.count},
                            {"true_count", b.true_count},
                            {"difference", b.count - b.true_count},
                            {"verified_at", b.verified_at}});
  }
  return j;
}

std::string AccuracyPage(const std::string& cameraName, const accuracy::Report& r,
                         const std::optional<accuracy::State>& state) {
  // Without a state there is no configured limit, and 1.0 % only decides the colours in the
  // tables.
  const double alertPct = state ? state->alertPct : 1.0;
  // The form uses GET, so the chosen range is part of the page's address. The JSON link carries
  // the range the page shows, escaped because it stands inside an attribute.
  std::string body =
      "<div class=\"card\"><h2>Accuracy from the supervisors' verdicts</h2><form method=\"get\" "
      "action=\"/accuracy\">from <input type=\"date\" name=\"from\" value=\"" +
      HtmlEscape(r.from) + "\"> to <input type=\"date\" name=\"to\" value=\"" + HtmlEscape(r.to) +
      "\"> <button>Show</button></form><p><a href=\"/api/v1/accuracy?from=" + HtmlEscape(r.from) +
      "&amp;to=" + HtmlEscape(r.to) + "\">JSON</a></p></div>";
  // The banner depends on the state's last seven days and not on the range chosen in the form.
  if (state && state->alert) {
    body += "<div class=\"card bad\" id=\"accuracy-alert\">" +
            HtmlEscape(accuracy::AlertLine(state->last7, state->alertPct, true)) + "</div>";
  }
  const accuracy::Figures& t = r.total;
  body += "<div class=\"cards\">";
  // No verified batch is no error figure, not a perfect one.
  body += Card("Error", "error-pct",
               t.verified_batches == 0 ? std::string("no verified batch yet") : pct(t.error_pct),
               t.verified_batches > 0);
  body += Card("Mean abs. % error", "mape-pct", pct(t.mape_pct));
  body += Card("Verified batches", "verified-batches", std::to_string(t.verified_batches));
  body += Card("Counted / verified", "counted-verified",
               std::to_string(t.counted) + " / " + std::to_string(t.verified));
  body += Card("Missed / extra", "missed-extra",
               std::to_string(t.missed) + " / " + std::to_string(t.extra));
  body += Card("Trend (points, first to last week)", "trend",
               r.trend_pct_points ? Sprintf("%+.2f", *r.trend_pct_points) : std::string("-"));
  // These two figures come from the state as well, so they stay the same when another range is
  // chosen, and are left out when there is no state.
  if (state) {
    body += Card("Last 7 days", "last7", pct(state->last7.error_pct));
    body += Card("Last 30 days", "last30", pct(state->last30.error_pct));
  }
  body += "</div>";
  // The flag has to match the list: it selects the labels, the links and the extra column.
  body += periodTable("Per week", "weeks", r.weeks, true, alertPct);
  body += periodTable("Per day", "days", r.days, false, alertPct);
  body +=
      "<div class=\"card\"><h2>Verified batches</h2><div class=\"tablebox\"><table "
      "id=\"verified\"><thead><tr>"
      "<th>date</th><th>batch</th><th>counted</th><th>verified</th><th>verified at</th>"
      "</tr></thead><tbody>";
  for (auto it = r.batches.rbegin(); it != r.batches.rend(); ++it) {
    // The path is escaped because it goes into the href; the number cells hold only integers and
    // need no escaping.
    body += "<tr><td>" + HtmlEscape(it->counting_date) + "</td>" +
            Sprintf("<td class=\"n\"><a href=\"%s\">%lld</a></td><td class=\"n\">%lld</td>",
                    HtmlEscape(BatchPath(it->counting_date, it->batch_number)).c_str(),
                    static_cast<long long>(it->batch_number), static_cast<long long>(it->count)) +
            VerifiedCell(it->count, it->true_count) + "<td>" +
            HtmlEscape(LocalDateTimeText(it->verified_at)) + "</td></tr>";
  }
  // Keeps the table from looking broken when it has no rows; the span equals the five headers
  // above.
  if (r.batches.empty()) {
    body += "<tr><td colspan=\"5\" class=\"dim\">no verified batches in these days</td></tr>";
  }
  body +=
      "</tbody></table></div><p class=\"dim\">error = (missed + extra) / verified; MAPE = the "
      "mean of each batch's |counted - verified| / verified. A batch counts by its latest "
      "verdict.</p></div>";
  return Layout(cameraName + " - accuracy " + r.from + " to " + r.to, body);
}

}  // namespace web
