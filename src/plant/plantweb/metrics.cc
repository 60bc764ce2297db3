/*
 * Builds the whole answer to a metrics scrape as one text: every family is added to a
 * web::Exposition, which hands the text over at the end. Lines whose camera names become the same
 * label are dropped first, and the per-line families read that shorter list, while the plant's
 * sums are taken from the full list. Alerts and shift figures come from shifts.h, as they do for
 * the page's cards. The collector's families appear only when its figures are given, and the
 * page's own database and HTTP counters come last. No state is kept between calls.
 */
#include "plant/plantweb/metrics.h"

#include <algorithm>
#include <map>

#include "plant/plantweb/api.h"
#include "plant/plantweb/shifts.h"
#include "shared/web_edges/exposition.h"
#include "shared/web_edges/text.h"

namespace plantweb {
namespace {

using plantstore::LineRow;

// One gauge with a sample per line, its `camera` label the line's camera name.
template <typename Value>
void perLine(web::Exposition& e, const std::vector<LineRow>& lines, const char* name,
             const char* help, Value value) {
  // The label goes through the same ValidUTF8 call as in distinctLabels. If the two differed,
  // names checked there as distinct could still meet here as one label.
  e.byLabel(
      name, "gauge", help, "camera", lines,
      [](const LineRow& l) { return web::ValidUTF8(l.camera); }, value);
}

// Two names that differ only in bytes that are not UTF-8 would give two
// samples with one label set, which the format forbids: such a line is left
// out of the per-line families (its figures stay in the plant's sums).
std::vector<LineRow> distinctLabels(const std::vector<LineRow>& lines) {
  // Counts the lines per cleaned name. Names ending in the bytes FF and FE both end in U+FFFD, so
  // that one key reaches 2.
  std::map<std::string, int> seen;
  for (const LineRow& l : lines) {
    ++seen[web::ValidUTF8(l.camera)];
  }
  std::vector<LineRow> out;
  // Keeps a line only if its cleaned name was counted once, so both lines of a clash go, not just
  // the second. The order of the others stays as it was.
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(out),
               [&](const LineRow& l) { return seen[web::ValidUTF8(l.camera)] == 1; });
  return out;
}

// Copies the collector's figures into their families; MetricsText calls it only when there is a
// collector to report on.
void collectorFamilies(web::Exposition& e, const CollectorFigures& c) {
  e.single("korvel_plant_messages_stored_total", "counter",
           "Messages of the boards whose rows the collector committed.", c.stored);
  e.single("korvel_plant_messages_repeated_total", "counter",
           "Closed batches heard again that were stored before (nothing changed).", c.unchanged);
  // One sample per reason in the map. The map's keys are unique, so no two samples share a reason
  // as long as the reasons are valid UTF-8.
  e.byLabel(
      "korvel_plant_messages_refused_total", "counter",
      "Messages refused as not what a board sends, by reason.", "reason", c.refused,
      [](const auto& refused) { return web::ValidUTF8(refused.first); },
      [](const auto& refused) { return refused.second; });
  e.single("korvel_plant_collector_database_up", "gauge",
           "1 while the collector reaches PostgreSQL, else 0.", c.databaseUp ? 1 : 0);
  e.single("korvel_plant_collector_broker_connected", "gauge",
           "1 while the collector is connected to the broker, else 0.", c.brokerConnected ? 1 : 0);
}

}  // namespace

std::string MetricsText(const MetricsInput& in) {
  web::Exposition e;
  const std::vector<LineRow> lines = distinctLabels(in.lines);
  perLine(e, lines, "korvel_plant_line_online",
          "1 while the line's board says it is online (its last status), else 0.",
          [](const LineRow& l) { return l.online ? 1 : 0; });
  // An offline line gives 0 even if its last stored state was "connected", because that state may
  // no longer hold. A missing state compares unequal and gives 0 too.
  perLine(e, lines, "korvel_plant_line_source_up",
          "1 while the line's board reports its camera connected, else 0.",
          [](const LineRow& l) { return l.online && l.source_state == "connected" ? 1 : 0; });
  perLine(e, lines, "korvel_plant_line_day_chickens",
          "Chickens of the line's stored batches on the plant's counting day.",
          [](const LineRow& l) { return l.chickens; });
  perLine(e, lines, "korvel_plant_line_day_batches",
          "Stored batches of the line on the plant's counting day.",
          [](const LineRow& l) { return l.batches; });
  perLine(e, lines, "korvel_plant_line_day_outage_seconds",
          "Seconds of camera outage in the line's stored batches on the plant's counting day.",
          [](const LineRow& l) { return l.outage_seconds; });
  // The value -1 keeps an unreadable row apart from 0, which means the row was read and no batch
  // was damaged.
  perLine(e, lines, "korvel_plant_line_damaged_batches",
          "Stored batches of the line on the plant's counting day holding values no board can "
          "produce (not in the figures); a line whose row cannot be read at all gives -1.",
          [](const LineRow& l) { return l.damaged ? -1 : l.damaged_batches; });
  perLine(e, lines, "korvel_plant_line_alert",
          "1 while the line has an alert (offline, camera out, accuracy, behind plan, view "
          "changed: the API's alerts), else 0.",
          [](const LineRow& l) {
            // Any alert gives 1, however many there are. The shift figures are worked out for the
            // minute stored with the line's figures, as on its card, so both judge the same
            // moment.
            return Alerts(l, l.figures, ShiftFigures(l.figures, l.figures.now_minute)).empty() ? 0
                                                                                               : 1;
          });
  perLine(
      e, lines, "korvel_plant_line_behind_plan",
      "1 while the line's current shift is under 90 % of its plan so far, else 0.",
      [](const LineRow& l) {
        // Looks for the one word in the Alerts list instead of comparing with the plan here, so
        // this gauge and the general alert gauge cannot disagree about a line.
        for (const auto& a : Alerts(l, l.figures, ShiftFigures(l.figures, l.figures.now_minute)))
          if (a == "behind_plan") return 1;
        return 0;
      });
  // An error of 0 is a real result, so a missing one is sent as -1 and not as 0.
  perLine(e, lines, "korvel_plant_line_accuracy_error_pct_7d",
          "The line's count error over the verified batches of the last 7 counting days, in "
          "percent (-1 without verified chickens).",
          [](const LineRow& l) { return l.figures.error_pct_7d.value_or(-1.0); });
  perLine(e, lines, "korvel_plant_line_day_verified_batches",
          "Batches of the line's counting day that a supervisor verified.",
          [](const LineRow& l) { return l.figures.verified_batches; });
  perLine(e, lines, "korvel_plant_line_day_stood_seconds",
          "Seconds between the line's batches on the plant's counting day.",
          [](const LineRow& l) { return l.figures.stood_seconds; });
  // Gives 0 as well when a batch is open but its count is not known.
  perLine(e, lines, "korvel_plant_line_open_batch_chickens",
          "Count of the line's open batch (0 when none is open).", [](const LineRow& l) {
            return l.open_batch && l.open_batch->count ? *l.open_batch->count : 0;
          });

  // Summed over in.lines, not the filtered list: lines with clashing names still count, so these
  // sums can exceed the sum of the per-line samples.
  const PlantTotals t = TotalsOf(in.lines);
  e.single("korvel_plant_lines", "gauge", "Lines known to the plant database.", t.lines);
  e.single("korvel_plant_lines_online", "gauge", "Lines whose board is online.", t.online);
  e.single("korvel_plant_day_chickens", "gauge",
           "Chickens of every line's stored batches on the plant's counting day.", t.chickens);
  e.single("korvel_plant_day_batches", "gauge",
           "Stored batches of every line on the plant's counting day.", t.batches);
  // Without a collector in this process its families are absent, not zero, so a reader does not
  // take "no collector" for "database down".
  if (in.collector) {
    collectorFamilies(e, *in.collector);
  }
  e.single("korvel_plant_page_database_errors_total", "counter",
           "Reads of the plant page that the database failed.", in.databaseErrors);
  e.single("korvel_plant_http_clients", "gauge", "Open connections to the plant page.",
           in.httpConnections);
  e.single("korvel_plant_http_connections_refused_total", "counter",
           "Connections shut at once because too many were open.", in.httpRefused);
  e.single("korvel_plant_http_request_timeouts_total", "counter",
           "Connections dropped because the request was not sent in time.", in.httpTimedOut);
  return e.take();
}

}  // namespace plantweb
