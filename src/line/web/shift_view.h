// The plan's figures on the web: the current shift in the status API and on
// the line screen, every shift of a counting day on the day page.
//
// Only with PLAN_PER_HOUR or SHIFTS set (shifts::Plan::Set); without them
// the status API has no "shift" member and no page shows a shift.
// Pure functions but the reads; any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "line/batchstore/reader.h"
#include "line/shifts/shifts.h"
#include "line/status/status.h"
#include "shared/common/error.h"
#include "shared/common/mutex.h"

namespace web {

// The figures of the shift running at `now` (nullopt between shifts), from
// the counted chickens in the database and the open batch of `s`.
[[nodiscard]] common::Result<std::optional<shifts::Figures>> CurrentShift(
    batchstore::Reader& reader, const shifts::Plan& plan, const status::Snapshot& s,
    common::TimePoint now);

// CurrentShift for the status API's polls: the shift's crossing times are
// read again only when the counts changed (a chicken counted, a batch
// stored, discarded or opened) or another shift began; between them a poll
// costs the figures alone. Thread-safe; `reader` must outlive it.
class CurrentShiftReader {
 public:
  CurrentShiftReader(batchstore::Reader& reader, shifts::Plan plan)
      : reader_(reader), plan_(std::move(plan)) {}
  [[nodiscard]] common::Result<std::optional<shifts::Figures>> Read(const status::Snapshot& s,
                                                                    common::TimePoint now)
      EXCLUDES(mu_);

 private:
  batchstore::Reader& reader_;
  const shifts::Plan plan_;
  common::Mutex mu_;
  std::string key_ GUARDED_BY(mu_);  // the shift and the counts the times were read at
  std::vector<common::TimePoint> times_ GUARDED_BY(mu_);
};

// The figures of every shift of the counting day, up to `now` for the one
// running and nothing for those still to come.
[[nodiscard]] common::Result<std::vector<shifts::Figures>> ShiftsOfDay(
    batchstore::Reader& reader, const shifts::Plan& plan, const std::string& countingDate,
    const status::Snapshot& s, common::TimePoint now);

// The status API's "shift": {"plan_per_hour": 600 or null, "shifts":
// ["06:00-14:00", ...], "current": null or {"name", "start", "end",
// "elapsed_seconds", "planned", "actual", "ahead", "stood_seconds"}}.
// planned and ahead are null without a plan.
[[nodiscard]] nlohmann::ordered_json ShiftJSON(const shifts::Plan& plan,
                                               const std::optional<shifts::Figures>& current);

// One shift's figures as the JSON member above.
[[nodiscard]] nlohmann::ordered_json FiguresJSON(const shifts::Figures& f);

// "ahead by 12", "behind by 40", "on plan"; empty without a plan.
[[nodiscard]] std::string AheadText(const shifts::Figures& f);

// The day page's table of its shifts: shift, planned, actual, ahead or
// behind, stood. Empty text for no shifts.
[[nodiscard]] std::string ShiftsTable(const std::vector<shifts::Figures>& figures);

}  // namespace web
