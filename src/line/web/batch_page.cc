// A stored batch's own page and JSON: its count, its outages, and each
// counted chicken with its time and the recorded moment it crossed.
#include "line/web/batch_page.h"

#include <cmath>

#include "line/batchstore/verdicts.h"
#include "line/web/accuracy_page.h"
#include "line/web/assets.h"
#include "line/web/pages.h"
#include "shared/common/strfmt.h"

namespace web {
namespace {

using common::Sprintf;

const char* videoStateName(CrossingVideo v) {
  switch (v) {
    case CrossingVideo::kAvailable:
      return "available";
    case CrossingVideo::kDeleted:
      return "deleted";
    case CrossingVideo::kNotRecorded:
      break;
  }
  return "not_recorded";
}

// "14:05:31.250" of "2024-03-10T14:05:31.250+07:00"; the text itself when
// it has no time part.
std::string timeOfDay(const std::string& rfc3339) {
  constexpr size_t kTimeStart = 11;
  if (rfc3339.size() < kTimeStart + 8) {
    return rfc3339;
  }
  size_t end = kTimeStart + 8;
  if (end < rfc3339.size() && rfc3339[end] == '.') {
    end = std::min(rfc3339.size(), end + 4);
  }
  return rfc3339.substr(kTimeStart, end - kTimeStart);
}

// Where the page's player seeks for a crossing: its frame's presentation
// time, rounded up to the next whole millisecond past half a millisecond
// after it, so that the printed time lies inside that frame's time (a frame
// lasts 16 ms or more) and never a hair before it, where the frame before
// would show.
double watchSeconds(double segmentOffset) {
  constexpr double kMillis = 1000;
  return std::ceil(segmentOffset * kMillis + 0.5) / kMillis;
}

std::string crossingLabel(const batchstore::CrossingRow& c) {
  return Sprintf("track %lld at %s", static_cast<long long>(c.track_id),
                 timeOfDay(c.crossed_at).c_str());
}

// Times of a batch's rows: the time of day, with the calendar date in
// front of the first row and wherever the date changes (a counting day
// begins at the cutoff, so a batch "#1 of 2027-01-04" may run on the 3rd).
class DatedTimes {
 public:
  // `millis`: with the milliseconds of the stored time.
  std::string Of(const std::string& rfc3339, bool millis = true) {
    const std::string date = rfc3339.size() >= 10 ? rfc3339.substr(0, 10) : "";
    const bool fresh = date != shownDate_;
    shownDate_ = date;
    const std::string time = timeOfDay(rfc3339);
    return (fresh ? date + " " : "") + (millis ? time : time.substr(0, 8));
  }

 private:
  std::string shownDate_;
};

// The rows of the camera's outages that began before `crossedAt` (all that
// are left with an empty `crossedAt`), from outage `next` on: where in the
// list of chickens a gap falls.
std::string gapRowsBefore(const batchstore::BatchEvidence& b, const std::string& crossedAt,
                          size_t& next, DatedTimes& dated) {
  std::string rows;
  const auto until = common::ParseRFC3339(crossedAt);
  for (; next < b.outages.size(); ++next) {
    const batchstore::OutageRow& o = b.outages[next];
    const auto start = common::ParseRFC3339(o.start_time);
    if (!crossedAt.empty() && (!start || !until || *start >= *until)) {
      break;
    }
    rows += Sprintf(
        "<tr class=\"bad gap\"><td></td><td>%s</td><td colspan=\"3\" class=\"note\">camera out "
        "%.1f s of this "
        "batch (%s): chickens that passed then were not seen</td></tr>",
        HtmlEscape(dated.Of(o.start_time)).c_str(), o.seconds_in_batch,
        HtmlEscape(o.reason).c_str());
  }
  return rows;
}

// The latest verdict beside the count, the form to give one and the
// history of the verdicts.
std::string verdictSection(const batchstore::BatchEvidence& b, bool verifying) {
  std::string html = "<div class=\"card\" id=\"verdict\"><h2>Verified count</h2>";
  if (b.verdicts.empty()) {
    html += "<p class=\"dim\" id=\"no-verdict\">Not verified yet.</p>";
  } else {
    const batchstore::VerdictRow& latest = b.verdicts.front();
    const int64_t difference = b.count - latest.true_count;
    html += Sprintf(
        "<p><span class=\"big\" id=\"true-count\">%lld</span> counted %lld, "
        "<span id=\"difference\" class=\"%s\">%s</span></p>",
        static_cast<long long>(latest.true_count), static_cast<long long>(b.count),
        difference == 0 ? "ok" : "bad",
        difference == 0  ? "exact"
        : difference < 0 ? Sprintf("%lld missed", static_cast<long long>(-difference)).c_str()
                         : Sprintf("%lld extra", static_cast<long long>(difference)).c_str());
  }
  if (verifying) {
    html += Sprintf(
        "<form method=\"post\" id=\"verdict-form\" action=\"%s\">"
        "<label>true count <input type=\"number\" name=\"true_count\" min=\"0\" max=\"%lld\" "
        "required></label> <label>name <input type=\"text\" name=\"verified_by\" "
        "maxlength=\"%zu\"></label> <label>note <input type=\"text\" name=\"note\" "
        "maxlength=\"%zu\" size=\"40\"></label> <button>Record verdict</button></form>",
        HtmlEscape(VerdictsPath(b.counting_date, b.batch_number)).c_str(),
        static_cast<long long>(batchstore::kMaxTrueCount), batchstore::kMaxVerifiedByBytes,
        batchstore::kMaxNoteBytes);
  } else {
    html += "<p class=\"dim\">Set HTTP_TOKEN to record verdicts here.</p>";
  }
  if (!b.verdicts.empty()) {
    html +=
        "<table id=\"verdicts\"><thead><tr><th>verified at</th><th>true count</th>"
        "<th>difference</th><th>by</th><th>note</th></tr></thead><tbody>";
    for (const batchstore::VerdictRow& v : b.verdicts) {
      html += "<tr><td>" + HtmlEscape(LocalDateTimeText(v.verified_at)) + "</td>" +
              Sprintf("<td class=\"n\">%lld</td>", static_cast<long long>(v.true_count)) +
              "<td class=\"n " + (b.count == v.true_count ? "ok" : "bad") + "\">" +
              SignedText(b.count - v.true_count) + "</td><td>" + HtmlEscape(v.verified_by) +
              "</td><td>" + HtmlEscape(v.note) + "</td></tr>";
    }
    html += "</tbody></table>";
  }
  return html + "</div>";
}

}  // namespace

std::string VerdictsPath(const std::string& date, int64_t number) {
  return BatchPath(date, number) + "/verdicts";
}

std::string BatchPath(const std::string& date, int64_t number) {
  return "/batches/" + date + "/" + std::to_string(number);
}

std::string SegmentURL(const std::string& fileName) { return "/segments/" + fileName; }

nlohmann::ordered_json BatchEvidenceJSON(const batchstore::BatchEvidence& b,
                                         const std::vector<CrossingVideo>& videos) {
  const std::string base =
      "/api/v1/batches/" + b.counting_date + "/" + std::to_string(b.batch_number);
  nlohmann::ordered_json j;
  j["counting_date"] = b.counting_date;
  j["batch_number"] = b.batch_number;
  j["count"] = b.count;
  j["start_time"] = b.start_time;
  j["end_time"] = b.end_time;
  j["outage_seconds"] = std::round(b.outage_seconds * 1000) / 1000;
  j["view_changed_seconds"] = std::round(b.view_changed_seconds * 1000) / 1000;
  if (b.times_estimated) {  // only then: readers that do not know the field see no change
    j["times_estimated"] = true;
  }
  j["clip_url"] = base + "/clip";
  j["true_count"] = b.verdicts.empty() ? nlohmann::ordered_json()
                                       : nlohmann::ordered_json(b.verdicts.front().true_count);
  j["verdicts"] = nlohmann::ordered_json::array();
  for (const batchstore::VerdictRow& v : b.verdicts) {
    j["verdicts"].push_back({{"id", v.id},
                             {"true_count", v.true_count},
                             {"difference", b.count - v.true_count},
                             {"verified_by", v.verified_by},
                             {"note", v.note},
                             {"verified_at", v.verified_at}});
  }
  j["outages"] = nlohmann::ordered_json::array();
  for (const batchstore::OutageRow& o : b.outages) {
    j["outages"].push_back(
        {{"reason", o.reason},
         {"start_time", o.start_time},
         {"end_time",
          o.end_time.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(o.end_time)},
         {"closed_by",
          o.closed_by.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(o.closed_by)},
         {"seconds_in_batch", std::round(o.seconds_in_batch * 1000) / 1000}});
  }
  j["crossings"] = nlohmann::ordered_json::array();
  for (size_t i = 0; i < b.crossings.size(); ++i) {
    const batchstore::CrossingRow& c = b.crossings[i];
    const CrossingVideo video = i < videos.size() ? videos[i] : CrossingVideo::kNotRecorded;
    nlohmann::ordered_json row = {
        {"track_id", c.track_id},
        {"crossed_at", c.crossed_at},
        {"frame_number",
         c.frame_number ? nlohmann::ordered_json(*c.frame_number) : nlohmann::ordered_json()},
        {"video", videoStateName(video)},
        {"segment_file", c.segment_file.empty() ? nlohmann::ordered_json()
                                                : nlohmann::ordered_json(c.segment_file)},
        {"segment_frame", c.segment_file.empty() ? nlohmann::ordered_json()
                                                 : nlohmann::ordered_json(c.segment_frame)},
        {"segment_offset", c.segment_file.empty() ? nlohmann::ordered_json()
                                                  : nlohmann::ordered_json(c.segment_offset)},
    };
    if (video == CrossingVideo::kAvailable) {
      row["video_url"] = SegmentURL(c.segment_file);
      row["clip_url"] = base + "/clip?crossing=" + std::to_string(c.track_id);
    }
    j["crossings"].push_back(std::move(row));
  }
  return j;
}

namespace {

// The batch's figures as cards, with the warnings when the camera was out or
// its view differed from the reference.
std::string batchCards(const batchstore::BatchEvidence& b) {
  const std::string number = std::to_string(b.batch_number);
  const auto start = common::ParseRFC3339(b.start_time);
  const auto end = common::ParseRFC3339(b.end_time);
  const double seconds = start && end ? std::chrono::duration<double>(*end - *start).count() : NAN;
  std::string body = "<div class=\"cards\">";
  body += Card("Batch", "batch", "#" + number + " of " + b.counting_date);
  body += Card("Count", "count", std::to_string(b.count), true);
  body += Card("Verified", "verified",
               b.verdicts.empty() ? std::string("-")
                                  : std::to_string(b.verdicts.front().true_count) + " (" +
                                        SignedText(b.count - b.verdicts.front().true_count) + ")",
               true);
  body += Card("Start", "start", LocalDateTimeText(b.start_time));
  body += Card("End", "end", LocalDateTimeText(b.end_time));
  body += Card("Duration", "duration", DurationText(seconds));
  if (b.times_estimated) {
    body += Card("Times", "times-estimated", "estimated: the board's clock was not set");
  }
  const std::string mark = OutageMark(b.outage_seconds);
  body +=
      Sprintf("<div class=\"card\"><h2>Camera</h2><div id=\"outage\" class=\"%s\">%s</div></div>",
              mark.empty() ? "ok" : "bad", mark.empty() ? "no outage" : HtmlEscape(mark).c_str());
  body += "</div>";
  if (!mark.empty()) {
    body += Sprintf(
        "<div class=\"card bad\" id=\"outage-warning\">The camera delivered no frames for %s of "
        "this batch (%zu %s, listed below): chickens that passed then were not seen, so "
        "the count is a lower bound.</div>",
        HtmlEscape(DurationText(std::max(1.0, std::round(b.outage_seconds)))).c_str(),
        b.outages.size(), b.outages.size() == 1 ? "outage" : "outages");
  }
  if (const std::string view = ViewMark(b.view_changed_seconds); !view.empty()) {
    body += Sprintf(
        "<div class=\"card bad\" id=\"view-warning\">The camera's view differed from its "
        "reference (moved, blurred, dark or covered) for %s of this batch: the count may be "
        "off. Check it against the video.</div>",
        HtmlEscape(DurationText(std::max(1.0, std::round(b.view_changed_seconds)))).c_str());
  }
  return body;
}

// The player, opened at the first crossing that has its video, and the
// downloads; the batch's clip is offered only while a recorded moment of it
// is left.
std::string videoCard(const batchstore::BatchEvidence& b, const std::vector<CrossingVideo>& videos,
                      const std::string& clipBase, bool rawFootage) {
  std::string firstSrc;
  for (size_t i = 0; i < b.crossings.size() && i < videos.size(); ++i) {
    if (videos[i] == CrossingVideo::kAvailable) {
      firstSrc = SegmentURL(b.crossings[i].segment_file);
      break;
    }
  }
  std::string body = "<div class=\"card live\"><h2>Recorded video</h2>";
  if (firstSrc.empty()) {
    body +=
        "<p class=\"dim\" id=\"no-video\">No recorded video of this batch is left "
        "(recording off, or deleted by retention).</p>";
  } else {
    body += "<video id=\"player\" controls preload=\"metadata\" playsinline muted src=\"" +
            HtmlEscape(firstSrc) +
            "\" style=\"width:100%;background:#000\"></video>"
            "<p class=\"dim\" id=\"player-caption\"></p>";
  }
  body += "<p>";
  if (!firstSrc.empty()) {
    body += "<a id=\"batch-clip\" href=\"" + clipBase +
            "/clip\" download>Download the batch's video (MP4)</a> &middot; ";
  }
  if (rawFootage) {
    body += "<a id=\"batch-raw-clip\" href=\"" + clipBase +
            "/clip?footage=raw\" download>the camera's own footage (MP4)</a> &middot; ";
  }
  body += "<a href=\"" + clipBase + "\">JSON</a> &middot; <a href=\"/days/" +
          HtmlEscape(b.counting_date) + "\">the day</a></p></div>";
  return body;
}

std::string outagesCard(const batchstore::BatchEvidence& b) {
  std::string body =
      "<div class=\"card\"><h2>Outages of the camera</h2><div class=\"tablebox\">"
      "<table id=\"outages\"><thead><tr>"
      "<th>reason</th><th>start</th><th>end</th><th>in batch</th><th>ended by</th></tr>"
      "</thead><tbody>";
  DatedTimes outageTimes;
  for (const batchstore::OutageRow& o : b.outages) {
    // In this order: the start's date is shown, the end's when it differs.
    const std::string start = outageTimes.Of(o.start_time, false);
    const std::string end = o.end_time.empty() ? "(lasting)" : outageTimes.Of(o.end_time, false);
    body += "<tr class=\"bad\"><td>" + HtmlEscape(o.reason) + "</td><td>" + HtmlEscape(start) +
            "</td><td>" + HtmlEscape(end) + "</td><td class=\"n\">" +
            Sprintf("%.1f s", o.seconds_in_batch) + "</td><td>" + HtmlEscape(o.closed_by) +
            "</td></tr>";
  }
  if (b.outages.empty()) {
    body += "<tr><td colspan=\"5\" class=\"ok\">none: frames arrived throughout</td></tr>";
  }
  return body + "</tbody></table></div></div>";
}

// One counted chicken's row: its time, track, frame and what of its video is left.
// `time`: its time as the list shows it (DatedTimes).
std::string crossingRow(size_t index, const batchstore::CrossingRow& c, CrossingVideo video,
                        const std::string& clipBase, const std::string& time) {
  std::string row = Sprintf(
      "<tr><td class=\"n\">%zu</td><td>%s</td><td class=\"n\">%lld</td>"
      "<td class=\"n\">%s</td><td>",
      index + 1, HtmlEscape(time).c_str(), static_cast<long long>(c.track_id),
      c.frame_number ? std::to_string(*c.frame_number).c_str() : "-");
  switch (video) {
    case CrossingVideo::kAvailable:
      row += Sprintf(
          "<button class=\"watch\" data-src=\"%s\" data-t=\"%.3f\" data-label=\"%s\">"
          "watch</button> <a href=\"%s/clip?crossing=%lld\" download>clip</a>",
          HtmlEscape(SegmentURL(c.segment_file)).c_str(), watchSeconds(c.segment_offset),
          HtmlEscape(crossingLabel(c)).c_str(), clipBase.c_str(),
          static_cast<long long>(c.track_id));
      break;
    case CrossingVideo::kDeleted:
      row += "<span class=\"dim\">video deleted by retention</span>";
      break;
    case CrossingVideo::kNotRecorded:
      row += "<span class=\"dim\">not recorded</span>";
      break;
  }
  return row + "</td></tr>";
}

// The counted chickens, by time, each with its recorded moment, and the
// camera's outages where they fall among them.
std::string crossingsCard(const batchstore::BatchEvidence& b,
                          const std::vector<CrossingVideo>& videos, const std::string& clipBase) {
  std::string body = Sprintf(
      "<div class=\"card\"><h2>Counted chickens (%zu)</h2><div class=\"tablebox\">"
      "<table id=\"crossings\">"
      "<thead><tr><th>#</th><th>time</th><th>track</th><th>frame</th><th>video</th>"
      "</tr></thead><tbody>",
      b.crossings.size());
  DatedTimes dated;
  size_t outage = 0;
  for (size_t i = 0; i < b.crossings.size(); ++i) {
    const batchstore::CrossingRow& c = b.crossings[i];
    const CrossingVideo video = i < videos.size() ? videos[i] : CrossingVideo::kNotRecorded;
    body += gapRowsBefore(b, c.crossed_at, outage, dated);
    body += crossingRow(i, c, video, clipBase, dated.Of(c.crossed_at));
  }
  if (b.crossings.empty()) {
    body +=
        "<tr><td colspan=\"5\" class=\"dim\">no crossing rows (counted before this "
        "version kept them)</td></tr>";
  }
  body += gapRowsBefore(b, "", outage, dated);
  return body + "</tbody></table></div></div>";
}

}  // namespace

std::string BatchPage(const std::string& cameraName, const batchstore::BatchEvidence& b,
                      const std::vector<CrossingVideo>& videos, bool verifying, bool rawFootage) {
  const std::string number = std::to_string(b.batch_number);
  const std::string clipBase = "/api/v1/batches/" + HtmlEscape(b.counting_date) + "/" + number;
  std::string body = batchCards(b);
  body += verdictSection(b, verifying);
  body += "<div class=\"row even\">" + videoCard(b, videos, clipBase, rawFootage) + outagesCard(b) +
          "</div>";
  body += crossingsCard(b, videos, clipBase);
  // The player's script (assets/batch.js) plays a crossing's moment: the
  // segment file at the crossing's offset. Texts go in as text, never as markup.
  body += "<script>\n" + std::string(assets::kBatchJs) + "</script>";
  return Layout(cameraName + " - batch #" + number + " of " + b.counting_date, body);
}

}  // namespace web
