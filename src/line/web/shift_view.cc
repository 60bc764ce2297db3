/*
 * Turns the plan, a status snapshot and the crossing times in the database into shift figures,
 * then into JSON or HTML. CurrentShift, CurrentShiftReader and ShiftsOfDay all find their
 * occurrences in the plan, read times through crossingsIn and hand them to shifts::FiguresOf. Only
 * CurrentShiftReader keeps state: the last times read and the key they belong to, both under its
 * mutex. The functions after it only format figures and read nothing.
 */
#include "line/web/shift_view.h"

#include <cstdlib>

#include "line/web/pages.h"
#include "shared/common/strfmt.h"

namespace web {
namespace {

using Json = nlohmann::ordered_json;

Json optionalNumber(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

// The one place where the query is put together, so a cached read and a direct one ask the same
// thing. The snapshot's date, number and start time tell the reader which batch is open.
common::Result<std::vector<common::TimePoint>> crossingsIn(batchstore::Reader& reader,
                                                           const shifts::Plan& plan,
                                                           const shifts::Occurrence& o,
                                                           const status::Snapshot& s) {
  return reader.CountedCrossingTimes(o.start, o.end, shifts::CountingDaysOf(plan, o),
                                     {s.countingDate, s.batchNumber, s.batchStartTime});
}

}  // namespace

common::Result<std::optional<shifts::Figures>> CurrentShift(batchstore::Reader& reader,
                                                            const shifts::Plan& plan,
                                                            const status::Snapshot& s,
                                                            common::TimePoint now) {
  const std::optional<shifts::Occurrence> o = shifts::OccurrenceAt(plan, now);
  if (!o) {
    return std::optional<shifts::Figures>();
  }
  auto crossings = crossingsIn(reader, plan, *o, s);
  // A failed read is returned as an error, so the caller can tell it from the empty optional that
  // means no shift is running.
  if (!crossings) {
    return std::unexpected(crossings.error());
  }
  return shifts::FiguresOf(*o, now, *crossings, plan.perHour);
}

common::Result<std::optional<shifts::Figures>> CurrentShiftReader::Read(const status::Snapshot& s,
                                                                        common::TimePoint now) {
  const std::optional<shifts::Occurrence> o = shifts::OccurrenceAt(plan_, now);
  if (!o) {
    return std::optional<shifts::Figures>();
  }
  // The key joins the shift's start with the snapshot's counts and open batch, so a change in one
  // of them forces a new read. The time now is left out on purpose: it differs at each poll and
  // would defeat the cache.
  const std::string key = common::Sprintf(
      "%lld/%lld/%lld/%lld/%lld/%s/%s", static_cast<long long>(o->start.time_since_epoch().count()),
      static_cast<long long>(s.chickensCounted), static_cast<long long>(s.closedTotal),
      static_cast<long long>(s.batchCount), static_cast<long long>(s.batchNumber),
      s.batchStartTime.c_str(), s.countingDate.c_str());
  // Held through the read and the figures, because FiguresOf uses times_. Calls that arrive during
  // a read wait, then reuse its result if their key is the same.
  common::MutexLock lock(mu_);
  if (key != key_) {
    auto crossings = crossingsIn(reader_, plan_, *o, s);
    if (!crossings) {
      // A built key contains slashes and so never equals the empty text: the next call reads
      // again, and the old times_ are not used meanwhile.
      key_.clear();
      return std::unexpected(crossings.error());
    }
    times_ = std::move(*crossings);
    key_ = key;
  }
  return shifts::FiguresOf(*o, now, times_, plan_.perHour);
}

common::Result<std::vector<shifts::Figures>> ShiftsOfDay(batchstore::Reader& reader,
                                                         const shifts::Plan& plan,
                                                         const std::string& countingDate,
                                                         const status::Snapshot& s,
                                                         common::TimePoint now) {
  std::vector<shifts::Figures> figures;
  for (const shifts::Occurrence& o : shifts::OccurrencesOfDay(plan, countingDate)) {
    // Leaving the loop, rather than skipping one shift, relies on the occurrences coming in order
    // of start. A shift that starts exactly at now is included.
    if (o.start > now) {
      break;  // still to come
    }
    auto crossings = crossingsIn(reader, plan, o, s);
    if (!crossings) {
      // One failed read drops the figures already gathered, so the caller never gets part of a day
      // as if it were whole.
      return std::unexpected(crossings.error());
    }
    figures.push_back(shifts::FiguresOf(o, now, *crossings, plan.perHour));
  }
  return figures;
}

Json FiguresJSON(const shifts::Figures& f) {
  // Each inner pair starts with a string, which makes the library build an object and not an
  // array. The casts to int64_t drop any fraction of a second.
  return Json{{"name", f.occurrence.name},
              {"start", common::FormatRFC3339(f.occurrence.start)},
              {"end", common::FormatRFC3339(f.occurrence.end)},
              {"elapsed_seconds", static_cast<int64_t>(f.elapsedSeconds)},
              {"planned", optionalNumber(f.planned)},
              {"actual", f.actual},
              {"ahead", optionalNumber(f.ahead)},
              {"stood_seconds", static_cast<int64_t>(f.stoodSeconds)}};
}

Json ShiftJSON(const shifts::Plan& plan, const std::optional<shifts::Figures>& current) {
  // Starts as an explicit array so that a plan without shifts gives [] and not null.
  Json names = Json::array();
  for (const shifts::Shift& s : plan.shifts) {
    names.push_back(s.Name());
  }
  return Json{{"plan_per_hour", plan.perHour ? Json(*plan.perHour) : Json(nullptr)},
              {"shifts", names},
              {"current", current ? FiguresJSON(*current) : Json(nullptr)}};
}

std::string AheadText(const shifts::Figures& f) {
  if (!f.ahead) {
    return "";
  }
  if (*f.ahead == 0) {
    return "on plan";
  }
  // The word carries the sign and the number is absolute: -40 gives "behind by 40".
  return common::Sprintf("%s by %lld", *f.ahead > 0 ? "ahead" : "behind",
                         static_cast<long long>(std::llabs(*f.ahead)));
}

std::string ShiftsTable(const std::vector<shifts::Figures>& figures) {
  if (figures.empty()) {
    return "";
  }
  std::string rows;
  for (const shifts::Figures& f : figures) {
    const std::string planned = f.planned ? std::to_string(*f.planned) : "-";
    // AheadText is empty without a plan, so the dash is put in here to keep the cell from being
    // blank.
    const std::string ahead = f.ahead ? AheadText(f) : "-";
    // The temporary strings behind c_str() live until the whole statement ends, so they outlast
    // the Sprintf call. Being on plan or having no plan also gets the class "ahead"; only a
    // negative figure gets "behind".
    rows += common::Sprintf(
        "<tr><td>%s</td><td>%s</td><td class=\"num\">%s</td><td class=\"num\">%lld</td>"
        "<td class=\"%s\">%s</td><td>%s</td></tr>",
        HtmlEscape(f.occurrence.name).c_str(),
        HtmlEscape(LocalDateTimeText(common::FormatRFC3339(f.occurrence.start))).c_str(),
        planned.c_str(), static_cast<long long>(f.actual),
        f.ahead && *f.ahead < 0 ? "behind" : "ahead", HtmlEscape(ahead).c_str(),
        HtmlEscape(DurationText(f.stoodSeconds)).c_str());
  }
  return "<div class=\"card\"><h2>Shifts</h2><div class=\"tablebox\"><table class=\"shifts\">"
         "<thead><tr><th>Shift</th><th>From</th><th>Planned</th><th>Actual</th>"
         "<th>Against plan</th><th>Line stood</th></tr></thead><tbody>" +
         rows + "</tbody></table></div></div>";
}

}  // namespace web
