/*
 * Renders the dashboard's first screen as one HTML string from the status JSON and the day's
 * stored batches. LineScreen writes the band and the accuracy alert, then joins the count panel,
 * the figures, the live view and the list of last batches. Parts that do not apply are mostly
 * written with `hidden` instead of being left out, so that their ids stay on the page. The batches
 * must come oldest first, since the count panel takes the last element as the newest and the list
 * walks backwards.
 */
#include "line/web/line_screen.h"

#include "line/web/batch_page.h"
#include "line/web/pages.h"
#include "shared/common/strfmt.h"

namespace web {
namespace {

using common::Sprintf;
using Json = nlohmann::ordered_json;

constexpr size_t kLastBatchesShown = 5;

// Falls back when the key is absent, when its value is not a string, and when `j` is no object at
// all. The key is tested first because operator[] on a const Json must not be given a missing key.
// The result is raw text, which callers escape.
std::string text(const Json& j, const char* key, const std::string& otherwise = "-") {
  return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : otherwise;
}

// A figure of the screen: its caption, its value (kept on one line and
// sized to its panel by the script) and a line of fine print.
std::string figure(const char* id, const std::string& caption, const std::string& value,
                   const std::string& note, const char* noteID, bool hidden = false) {
  // `id` and `noteID` go in unescaped, so they must be plain literals; the other texts are escaped
  // here. The id "pace" yields "pace-fig", "pace-cap" and "pace". Since the note is escaped,
  // markup cannot be passed through it.
  return Sprintf(
      "<div class=\"fig\" id=\"%s-fig\"%s><div class=\"cap\" id=\"%s-cap\">%s</div>"
      "<div class=\"val fit\" id=\"%s\">%s</div><div class=\"note\" id=\"%s\">%s</div>"
      "</div>",
      id, hidden ? " hidden" : "", id, HtmlEscape(caption).c_str(), id, HtmlEscape(value).c_str(),
      noteID, HtmlEscape(note).c_str());
}

// Shared by the count panel and the list's data-last, which keeps the two wordings alike. The
// result is not escaped here.
std::string lastText(const batchstore::BatchRow& b) {
  return Sprintf("#%lld: %lld at %s", static_cast<long long>(b.batch_number),
                 static_cast<long long>(b.count), ClockText(b.end_time).substr(0, 5).c_str());
}

// The count panel: the open batch, or between batches, or none yet today.
std::string hero(const Json& st, const std::vector<batchstore::BatchRow>& batches) {
  // A null open_batch means that no batch is open, so the key itself must be present in the
  // status.
  const Json& b = st["open_batch"];
  std::string head, count, sub, cls;
  if (!b.is_null()) {
    // `head` holds markup and is inserted below without escaping; only fixed text and an integer
    // may go into it. `count` and `sub` are plain text and are escaped there.
    head = Sprintf("Batch <span id=\"batch-number\">#%lld</span>",
                   static_cast<long long>(b["batch_number"].get<int64_t>()));
    count = std::to_string(b["count"].get<int64_t>());
    sub = "since " + ClockText(text(b, "start_time")) + " · " +
          (b["duration_seconds"].is_number() ? DurationText(b["duration_seconds"].get<double>())
                                             : std::string("-"));
  } else {
    head = batches.empty() ? "No batch yet today" : "Between batches";
    // Keeps an element with the id batch-number in the panel even when there is no number to show.
    head += "<span id=\"batch-number\" hidden>none</span>";
    count = "no open batch";
    // The leading space separates this class from "fit" in the class attribute.
    cls = " idle";
    sub = batches.empty() ? "waiting for the first chicken" : "last " + lastText(batches.back());
  }
  return Sprintf(
      "<section class=\"panel hero\" id=\"hero\"><div class=\"cap\" id=\"batch-head\">"
      "%s</div><div class=\"count fit%s\" id=\"batch-count\">%s</div>"
      "<div class=\"cap sub fit\" id=\"batch-sub\">%s</div></section>",
      head.c_str(), cls.c_str(), HtmlEscape(count).c_str(), HtmlEscape(sub).c_str());
}

// "500 / 600" (actual against planned so far), "ahead by 12", "line
// stood 12m 3s"; the whole figure is hidden without a plan.
std::string shiftFigure(const Json& st) {
  const bool set = st.contains("shift");
  const Json none;
  const Json& current = set ? st["shift"]["current"] : none;
  std::string caption = "Shift", value = "-", note = "between shifts";
  if (!current.is_null()) {
    caption = current["name"] == "day" ? "Day against plan" : text(current, "name");
    value = std::to_string(current["actual"].get<int64_t>());
    // Without a planned number the value is the actual count alone, "500" instead of "500 / 600".
    if (current["planned"].is_number()) {
      value += " / " + std::to_string(current["planned"].get<int64_t>());
    }
    note = "line stood " + DurationText(current["stood_seconds"].get<double>());
  }
  std::string ahead = "-", cls = "";
  if (!current.is_null() && current["ahead"].is_number()) {
    const int64_t n = current["ahead"].get<int64_t>();
    // 12 reads "ahead by 12" and -7 reads "behind by 7", the sign being carried by the word. Zero
    // reads "on plan" and takes the " ahead" class.
    ahead = n == 0 ? "on plan"
                   : Sprintf("%s by %lld", n > 0 ? "ahead" : "behind",
                             static_cast<long long>(n > 0 ? n : -n));
    cls = n < 0 ? " behind" : " ahead";
  }
  return Sprintf(
      "<div class=\"fig\" id=\"shift-fig\"%s><div class=\"cap\" id=\"shift-cap\">%s"
      "</div><div class=\"val fit\" id=\"shift-actual\">%s</div><div class=\"cap%s\" "
      "id=\"shift-ahead\">%s</div><div class=\"note\" id=\"shift-stood\">%s</div></div>",
      set ? "" : " hidden", HtmlEscape(caption).c_str(), HtmlEscape(value).c_str(), cls.c_str(),
      HtmlEscape(ahead).c_str(), HtmlEscape(note).c_str());
}

std::string figures(const Json& st) {
  const Json& pace = st["pace"];
  const std::string paceValue =
      pace["per_minute"].is_number() ? Sprintf("%.1f", pace["per_minute"].get<double>()) : "-";
  // Built with an empty note, because figure would escape the spans that the real note needs.
  std::string today = figure("display-total", "Today",
                             std::to_string(st["display_total"].get<int64_t>()), "", "today-note");
  // The note's figures have their own fields.
  const int64_t stored = st["total_batches"].get<int64_t>();
  const std::string note = Sprintf(
      "stored <span id=\"total-count\">%lld</span> in <span id=\"total-batches\">%lld</span> "
      "<span id=\"total-batches-word\">%s</span>",
      static_cast<long long>(st["total_count"].get<int64_t>()), static_cast<long long>(stored),
      stored == 1 ? "batch" : "batches");
  const std::string emptyNote = "id=\"today-note\"></div>";
  // The searched text must match the end of figure's output exactly. If that markup changes, find
  // returns npos and replace throws std::out_of_range, so change both together.
  today.replace(today.find(emptyNote), emptyNote.size(), "id=\"today-note\">" + note + "</div>");
  return "<section class=\"panel figs\">" + today +
         figure("pace", "Per minute", paceValue, text(pace, "window"), "pace-window") +
         shiftFigure(st) + "</section>";
}

std::string liveView(const Json& st) {
  // The notice and the image exclude each other: a non-empty notice is shown and hides the image,
  // while an empty one does the reverse.
  const std::string notice = text(st["health_band"], "live_notice", "");
  return Sprintf(
      "<section class=\"panel live\"><div class=\"notice\" id=\"live-notice\"%s>%s</div>"
      "<img id=\"live\" alt=\"live view (shown while frames arrive)\"%s>"
      "<p class=\"note\" id=\"live-caption\"></p></section>",
      notice.empty() ? " hidden" : "", HtmlEscape(notice).c_str(), notice.empty() ? "" : " hidden");
}

}  // namespace

std::string LastBatchesList(const std::vector<batchstore::BatchRow>& batches) {
  std::string html = "<ol class=\"last\" id=\"last-batches\">";
  size_t shown = 0;
  // Walks from the newest batch back and stops after kLastBatchesShown. With batches 1 to 7
  // stored, the list holds 7, 6, 5, 4 and 3.
  for (auto it = batches.rbegin(); it != batches.rend() && shown < kLastBatchesShown;
       ++it, ++shown) {
    const std::string mark = CameraMarks(it->outage_seconds, it->view_changed_seconds);
    html += Sprintf(
        "<li%s><a href=\"%s\">#%lld</a><span>%s</span><b>%lld</b></li>",
        shown == 0 ? (" data-last=\"" + HtmlEscape(lastText(*it)) + "\"").c_str() : "",
        HtmlEscape(BatchPath(it->counting_date, it->batch_number)).c_str(),
        static_cast<long long>(it->batch_number),
        HtmlEscape(ClockText(it->end_time).substr(0, 5) + (mark.empty() ? "" : " · " + mark))
            .c_str(),
        static_cast<long long>(it->count));
  }
  if (batches.empty()) {
    html += "<li class=\"dim\">none yet today</li>";
  }
  return html + "</ol>";
}

// The status must hold health_band, open_batch, pace, display_total, total_count and
// total_batches, as these are read without a presence test. Only "shift" and "accuracy" may be
// missing.
std::string LineScreen(const Json& st, const std::vector<batchstore::BatchRow>& batches,
                       bool kiosk) {
  const Json& band = st["health_band"];
  std::string html = Sprintf("<div class=\"screen%s\" id=\"screen\">", kiosk ? " kiosk" : "");
  html += Sprintf(
      "<div id=\"band\" class=\"band %s\"><span id=\"band-text\">%s</span>"
      "<span class=\"stale-mark\" id=\"stale-mark\" hidden></span></div>",
      HtmlEscape(text(band, "colour", "grey")).c_str(), HtmlEscape(text(band, "text")).c_str());
  // The presence test has to come first. Comparing with `true` also makes a null or other
  // non-boolean "alert" count as no alert.
  const bool alert = st.contains("accuracy") && st["accuracy"]["alert"] == true;
  html += Sprintf("<div class=\"alert\" id=\"accuracy-alert\"%s>%s</div>", alert ? "" : " hidden",
                  alert ? HtmlEscape(text(st["accuracy"], "text", "")).c_str() : "");
  // The count panel needs the batches too, for its wording while no batch is open.
  html += hero(st, batches) + figures(st) + liveView(st);
  html += "<section class=\"panel lastbox\"><div class=\"cap\">Last batches</div>" +
          LastBatchesList(batches) + "</section></div>";
  return html;
}

}  // namespace web
