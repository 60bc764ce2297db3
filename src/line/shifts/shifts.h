// A target to count against: the planned chickens per hour (PLAN_PER_HOUR)
// and the line's shifts (SHIFTS, e.g. "06:00-14:00,14:00-22:00", local
// time; a shift may cross midnight), and the figures of one shift so far:
// planned against actual, ahead or behind by N, and the time the line stood.
//
// Everything here is a plain function of its arguments (the local time zone
// aside): the web page, the status API and the MQTT status compute the
// figures from the counted chickens' crossing times, which the database
// keeps, so a restart or an outage loses nothing of a shift.
//
// Without SHIFTS, a plan is held against the counting day (from the daily
// cutoff). With neither setting, nothing here is used and no page or
// message changes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "line/config/config.h"
#include "shared/common/error.h"
#include "shared/common/timefmt.h"

namespace shifts {

// One shift of every day, by minutes after local midnight. End before (or
// at) start: the shift crosses midnight; equal: a whole day.
struct Shift {
  int startMinute = 0;
  int endMinute = 0;

  [[nodiscard]] int LengthMinutes() const;
  [[nodiscard]] std::string Name() const;  // "06:00-14:00"
  bool operator==(const Shift&) const = default;
};

// Reads SHIFTS: shifts "HH:MM-HH:MM" (hour 00-23, minute 00-59) separated by
// commas, spaces around them allowed. Empty text: no shifts. Fails with
// kInvalid naming the part that does not read, or two shifts that overlap.
[[nodiscard]] common::Result<std::vector<Shift>> ParseShifts(std::string_view text);

// The settings, as config read them.
struct Plan {
  std::optional<double> perHour;  // PLAN_PER_HOUR, > 0; nullopt: none
  std::vector<Shift> shifts;      // SHIFTS; empty: the counting day is the shift
  int cutoffMinute = 20 * 60;     // DAILY_CUTOFF_TIME, where a counting day begins

  // True when either setting is given: only then are shift figures shown.
  [[nodiscard]] bool Set() const { return perHour.has_value() || !shifts.empty(); }
};

// The plan of the configuration: PLAN_PER_HOUR, SHIFTS and the daily
// cutoff. A SHIFTS that does not read leaves the shifts empty and says why
// in `problem` (the service prints it once); empty otherwise.
[[nodiscard]] Plan PlanOf(const config::Config& cfg, std::string* problem);

// One shift on one day: its name ("06:00-14:00", or "day" for a counting
// day) and its two ends.
struct Occurrence {
  std::string name;
  common::TimePoint start{};
  common::TimePoint end{};
};

// The shift occurrences that begin in [from, to), by start.
[[nodiscard]] std::vector<Occurrence> OccurrencesStarting(const std::vector<Shift>& shifts,
                                                          common::TimePoint from,
                                                          common::TimePoint to);

// The counting day "YYYY-MM-DD" as one occurrence named "day": from the
// cutoff on the day before to the cutoff on the day. nullopt for a text
// that is no date.
[[nodiscard]] std::optional<Occurrence> CountingDayOccurrence(int cutoffMinute,
                                                              std::string_view countingDate);

// The occurrence the plan holds against at `t`: the shift that runs at t
// (nullopt between shifts), or, without shifts, the counting day of t.
[[nodiscard]] std::optional<Occurrence> OccurrenceAt(const Plan& plan, common::TimePoint t);

// The occurrences of a counting day: the shifts that begin in it, or the
// day itself without shifts.
[[nodiscard]] std::vector<Occurrence> OccurrencesOfDay(const Plan& plan,
                                                       std::string_view countingDate);

// The counting days ("YYYY-MM-DD") of the occurrence's start and of its
// last moment, by the plan's cutoff: the days its chickens are stored under.
[[nodiscard]] std::pair<std::string, std::string> CountingDaysOf(const Plan& plan,
                                                                 const Occurrence& o);

// A gap between counted chickens longer than this is time the line stood
// (an outage is such a gap too: nothing is counted while frames are
// missing). The whole gap counts.
inline constexpr double kStandGapSeconds = 60;

// The figures of a shift from its start up to `upTo` (its end, or now while
// it runs).
struct Figures {
  Occurrence occurrence;
  common::TimePoint upTo{};
  double elapsedSeconds = 0;
  int64_t actual = 0;              // chickens counted from start to upTo (before end)
  std::optional<int64_t> planned;  // perHour × elapsed hours, rounded down; none without a plan
  std::optional<int64_t> ahead;    // actual − planned: negative is behind
  double stoodSeconds = 0;         // the gaps longer than kStandGapSeconds
};

// The figures of `o` at `now`, from the crossing times of the counted
// chickens (sorted; those outside the shift are ignored).
[[nodiscard]] Figures FiguresOf(const Occurrence& o, common::TimePoint now,
                                const std::vector<common::TimePoint>& crossings,
                                std::optional<double> perHour);

}  // namespace shifts
