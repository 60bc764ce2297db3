/*
 * Turns rows read from the plant database into JSON and CSV text. Small helpers make single
 * values, the row functions assemble them into objects, and dump() serialises each JSON result in
 * the same way. Missing values become null, so an object keeps the same keys whatever is known.
 * Plant-wide sums are computed here from the rows passed in, while hourly figures, shifts and
 * alerts come from the shift functions. No state is kept between calls, and ordered_json writes
 * keys in the order they are listed.
 */
#include "plant/plantweb/api.h"

#include <cmath>

#include "plant/plantweb/shifts.h"
#include "shared/common/strfmt.h"
#include "shared/web_edges/escape.h"
#include "shared/web_edges/text.h"

namespace plantweb {
namespace {

using Json = nlohmann::ordered_json;
using plantstore::BatchRow;
using plantstore::LineDayRow;
using plantstore::LineRow;

Json text(const std::string& s) { return web::ValidUTF8(s); }

// An absent text becomes null, while a present but empty one stays an empty string, so a reader
// can tell them apart.
Json optionalText(const std::optional<std::string>& s) { return s ? text(*s) : Json(nullptr); }

template <typename T>
Json optionalNumber(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// JSON has no notation for NaN or infinity, so such a value is given as null.
Json number(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

Json shiftsJSON(const std::vector<ShiftFigure>& shifts) {
  Json list = Json::array();
  for (const ShiftFigure& s : shifts) {
    list.push_back(Json{{"shift", s.shift},
                        {"chickens", s.chickens},
                        {"planned", optionalNumber(s.planned)},
                        {"planned_so_far", optionalNumber(s.planned_so_far)},
                        {"current", s.current}});
  }
  return list;
}

// Used for the batch list and for a line's last_batch, so a change of keys here reaches both.
Json batchJSON(const BatchRow& b) {
  return Json{{"event_id", text(b.event_id)},
              {"camera", text(b.camera)},
              {"label", text(b.label)},
              {"counting_date", b.counting_date},
              {"batch_number", b.batch_number},
              {"count", b.count},
              {"start_time", b.start_time},
              {"end_time", b.end_time},
              {"duration_seconds", number(b.duration_seconds)},
              {"outage_seconds", number(b.outage_seconds)},
              {"closed_by", text(b.closed_by)},
              {"stored", b.stored},
              {"received_at", b.received_at}};
}

// Null as a whole means that no batch is open; an object with null members means that one is open
// but those details are not known.
Json openBatchJSON(const std::optional<plantstore::OpenBatchRow>& open) {
  if (!open) {
    return nullptr;
  }
  return Json{{"batch_number", optionalNumber(open->batch_number)},
              {"count", optionalNumber(open->count)},
              {"start_time", optionalText(open->start_time)},
              {"counting_date", optionalText(open->counting_date)}};
}

// The shift figures are computed from the same figures and the same now_minute for "shifts" and
// for the alerts, so the two agree within one answer.
Json lineJSON(const LineRow& l) {
  return Json{
      {"camera", text(l.camera)},
      {"label", text(l.label)},
      {"topic", text(l.topic)},
      {"first_seen", l.first_seen},
      {"last_seen", l.last_seen},
      {"online", l.online},
      {"source_state", optionalText(l.source_state)},
      {"status_at", optionalText(l.status_at)},
      {"web_url", optionalText(l.web_url)},
      {"open_batch", openBatchJSON(l.open_batch)},
      {"day_date", optionalText(l.day_date)},
      {"day_total_count", l.day_total_count},
      {"day_total_batches", l.day_total_batches},
      {"batches", l.batches},
      {"chickens", l.chickens},
      {"outage_seconds", number(l.outage_seconds)},
      {"damaged_batches", l.damaged_batches},
      {"damaged", l.damaged},
      {"database_since", optionalText(l.database_since)},
      {"hourly", Hourly(l.figures)},
      {"stood_seconds", number(l.figures.stood_seconds)},
      {"plan_per_hour", optionalNumber(l.figures.plan_per_hour)},
      {"shifts", shiftsJSON(ShiftFigures(l.figures, l.figures.now_minute))},
      {"verified_batches", l.figures.verified_batches},
      {"verified_count", l.figures.verified_count},
      {"verified_true_count", l.figures.verified_true_count},
      {"accuracy_error_pct_7d", optionalNumber(l.figures.error_pct_7d)},
      {"view_state", optionalText(l.figures.view_state)},
      {"alerts", Alerts(l, l.figures, ShiftFigures(l.figures, l.figures.now_minute))},
      {"last_batch", l.last_batch ? batchJSON(*l.last_batch) : Json(nullptr)},
  };
}

// Compact output on one line (indent -1) with non-ASCII characters left as they are. The replace
// handler puts U+FFFD for invalid UTF-8, where the library's default would throw.
std::string dump(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace

// The counts of online and active lines are independent: a line that is offline now still counts
// as active if it has batches. Three lines, two of them online and one with batches, give 3, 2 and
// 1.
PlantTotals TotalsOf(const std::vector<LineRow>& lines) {
  PlantTotals t;
  for (const LineRow& l : lines) {
    ++t.lines;
    t.online += l.online ? 1 : 0;
    t.activeLines += l.batches > 0 ? 1 : 0;
    t.batches += l.batches;
    t.chickens += l.chickens;
  }
  return t;
}

// Sums the rows of each day over its lines. Rows of one day must be adjacent, since only the last
// entry is compared: dates 20, 20, 19 give two entries with 2 and 1 lines, but 20, 19, 20 would
// give three.
std::vector<PlantDay> PlantDays(const std::vector<LineDayRow>& days) {
  std::vector<PlantDay> plant;
  for (const LineDayRow& d : days) {
    if (plant.empty() || plant.back().counting_date != d.counting_date) {
      plant.push_back(PlantDay{.counting_date = d.counting_date});
    }
    // Taken after the possible push_back, which may move the vector's elements and leave an
    // earlier reference dangling.
    PlantDay& p = plant.back();
    ++p.lines;
    p.batches += d.batches;
    p.chickens += d.chickens;
    p.outage_seconds += d.outage_seconds;
  }
  return plant;
}

std::string LinesJSON(const std::string& date, const std::vector<LineRow>& lines) {
  Json list = Json::array();
  for (const LineRow& l : lines) {
    list.push_back(lineJSON(l));
  }
  // Totals come from the rows themselves, so they match the list; with no lines the list is empty
  // and the totals are zero.
  const PlantTotals t = TotalsOf(lines);
  return dump(Json{{"date", date},
                   {"lines", std::move(list)},
                   {"totals",
                    {{"lines", t.lines},
                     {"online", t.online},
                     {"active_lines", t.activeLines},
                     {"batches", t.batches},
                     {"chickens", t.chickens}}}});
}

// Gives the rows twice: as received under "days", and summed over the lines under "plant". The
// order PlantDays() needs must therefore hold for the rows passed in here.
std::string DaysJSON(const std::string& from, const std::string& to,
                     const std::vector<LineDayRow>& days) {
  Json list = Json::array();
  for (const LineDayRow& d : days) {
    list.push_back(Json{{"counting_date", d.counting_date},
                        {"camera", text(d.camera)},
                        {"batches", d.batches},
                        {"chickens", d.chickens},
                        {"outage_seconds", number(d.outage_seconds)}});
  }
  Json plant = Json::array();
  for (const PlantDay& p : PlantDays(days)) {
    plant.push_back(Json{{"counting_date", p.counting_date},
                         {"lines", p.lines},
                         {"batches", p.batches},
                         {"chickens", p.chickens},
                         {"outage_seconds", number(p.outage_seconds)}});
  }
  return dump(
      Json{{"from", from}, {"to", to}, {"days", std::move(list)}, {"plant", std::move(plant)}});
}

// The result is a bare array, without a surrounding object; no rows give "[]".
std::string BatchesJSON(const std::vector<BatchRow>& rows) {
  Json list = Json::array();
  for (const BatchRow& b : rows) {
    list.push_back(batchJSON(b));
  }
  return dump(list);
}

// The cells must follow the order of the header. Seconds have three decimals, so 1800.5 is written
// as 1800.500. Lines end in CRLF, and without rows the header still stands.
std::string BatchesCSV(const std::vector<BatchRow>& rows) {
  const auto CsvField = web::CsvTextField;  // every text cell came from a board
  std::string out =
      "counting_date,camera,label,batch_number,count,start_time,end_time,duration_seconds,"
      "outage_seconds,closed_by,event_id\r\n";
  for (const BatchRow& b : rows) {
    out += b.counting_date + "," + CsvField(b.camera) + "," + CsvField(b.label) + "," +
           std::to_string(b.batch_number) + "," + std::to_string(b.count) + "," + b.start_time +
           "," + b.end_time + "," + common::Sprintf("%.3f", b.duration_seconds) + "," +
           common::Sprintf("%.3f", b.outage_seconds) + "," + CsvField(b.closed_by) + "," +
           CsvField(b.event_id) + "\r\n";
  }
  return out;
}

// One row for each line and day, without the plant sums that DaysJSON() adds.
std::string DaysCSV(const std::vector<LineDayRow>& days) {
  std::string out = "counting_date,camera,batches,chickens,outage_seconds\r\n";
  for (const LineDayRow& d : days) {
    out += d.counting_date + "," + web::CsvTextField(d.camera) + "," + std::to_string(d.batches) +
           "," + std::to_string(d.chickens) + "," + common::Sprintf("%.3f", d.outage_seconds) +
           "\r\n";
  }
  return out;
}

// Going through dump() escapes quotes and control characters, so a message that quotes a name
// still gives valid JSON.
std::string ErrorJSON(std::string_view message) {
  return dump(Json{{"error", web::ValidUTF8(message)}});
}

}  // namespace plantweb
