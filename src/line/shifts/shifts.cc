/*
 * Turns the shift text and the daily cutoff into dated time spans, then measures a span against
 * the crossing times. Text is first parsed to minutes after midnight; localAt later places those
 * minutes on calendar days, so a span's ends follow the wall clock and not a fixed number of
 * seconds. Spans are half-open: an instant on a boundary belongs to the span that begins there.
 * Callers get a span for an instant or for a counting day and pass it to FiguresOf with the
 * crossings.
 */
#include "line/shifts/shifts.h"

#include <algorithm>
#include <array>
#include <ctime>

#include "line/batchstore/counting_day.h"
#include "shared/common/strfmt.h"
#include "shared/settings/parse.h"

namespace shifts {
namespace {

constexpr int kMinutesPerDay = 24 * 60;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && text.front() == ' ') {
    text.remove_prefix(1);
  }
  while (!text.empty() && text.back() == ' ') {
    text.remove_suffix(1);
  }
  return text;
}

// An empty part has no dash and is refused here, which is how ParseShifts rejects a stray comma.
std::optional<Shift> parseShift(std::string_view text) {
  const size_t dash = text.find('-');
  if (dash == std::string_view::npos) {
    return std::nullopt;
  }
  const auto start = settings::ParseTwoDigitTimeOfDay(trimmed(text.substr(0, dash)));
  const auto end = settings::ParseTwoDigitTimeOfDay(trimmed(text.substr(dash + 1)));
  if (!start || !end) {
    return std::nullopt;
  }
  return Shift{*start, *end};
}

// The local instant of `minute` after midnight on the calendar day of the
// fields (mktime settles daylight saving time), `dayOffset` days later.
common::TimePoint localAt(std::tm day, int minute, int dayOffset) {
  // mktime normalises fields that are out of range, so day 0 becomes the last day of the previous
  // month, and minute 1800 (hour 30) becomes 06:00 the next day.
  day.tm_mday += dayOffset;
  day.tm_hour = minute / 60;
  day.tm_min = minute % 60;
  day.tm_sec = 0;
  // -1 makes mktime work out whether daylight saving time holds on the resulting day, whatever the
  // copied fields said.
  day.tm_isdst = -1;
  return common::Clock::from_time_t(std::mktime(&day));
}

// Checks form and ranges, not the month's length: "2024-02-31" passes, and mktime later rolls it
// over to 2 March.
std::optional<std::tm> dateFields(std::string_view date) {
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') {
    return std::nullopt;
  }
  int parts[3] = {0, 0, 0};
  // Offset and length of year, month and day within the text.
  const size_t at[3][2] = {{0, 4}, {5, 2}, {8, 2}};
  for (int p = 0; p < 3; ++p) {
    for (size_t i = at[p][0]; i < at[p][0] + at[p][1]; ++i) {
      if (!isDigit(date[i])) {
        return std::nullopt;
      }
      parts[p] = parts[p] * 10 + (date[i] - '0');
    }
  }
  if (parts[1] < 1 || parts[1] > 12 || parts[2] < 1 || parts[2] > 31) {
    return std::nullopt;
  }
  std::tm fields{};
  fields.tm_year = parts[0] - 1900;
  fields.tm_mon = parts[1] - 1;
  fields.tm_mday = parts[2];
  return fields;
}

}  // namespace

int Shift::LengthMinutes() const {
  // Adding a day keeps the left side of % from going negative: 22:00-06:00 gives (360 - 1320 +
  // 1440) % 1440 = 480.
  const int length = (endMinute - startMinute + kMinutesPerDay) % kMinutesPerDay;
  return length == 0 ? kMinutesPerDay : length;
}

std::string Shift::Name() const {
  return common::Sprintf("%02d:%02d-%02d:%02d", startMinute / 60, startMinute % 60, endMinute / 60,
                         endMinute % 60);
}

common::Result<std::vector<Shift>> ParseShifts(std::string_view text) {
  std::vector<Shift> shifts;
  std::array<bool, kMinutesPerDay> taken{};
  if (trimmed(text).empty()) {
    return shifts;
  }
  size_t from = 0;
  // "<=" lets a trailing comma yield one more, empty part, which fails; after the last part `from`
  // is size + 1 and the loop ends.
  while (from <= text.size()) {
    const size_t comma = std::min(text.find(',', from), text.size());
    const std::string_view part = trimmed(text.substr(from, comma - from));
    const std::optional<Shift> shift = parseShift(part);
    if (!shift) {
      return common::Fail("\"" + std::string(part) + "\" is no shift HH:MM-HH:MM",
                          common::ErrorKind::kInvalid);
    }
    // Marks the minutes the shift covers, wrapping at midnight. The end minute stays free, so
    // 06:00-14:00 and 14:00-22:00 can adjoin.
    for (int m = 0; m < shift->LengthMinutes(); ++m) {
      bool& minute = taken[static_cast<size_t>((shift->startMinute + m) % kMinutesPerDay)];
      if (minute) {
        return common::Fail("shift " + shift->Name() + " overlaps another",
                            common::ErrorKind::kInvalid);
      }
      minute = true;
    }
    shifts.push_back(*shift);
    from = comma + 1;
  }
  return shifts;
}

// `problem` is written only on failure; the rate and the cutoff hold even when the shifts do not
// read.
Plan PlanOf(const config::Config& cfg, std::string* problem) {
  Plan plan;
  if (cfg.PlanPerHour > 0) {
    plan.perHour = cfg.PlanPerHour;
  }
  plan.cutoffMinute = batchstore::parseCutoffMinutes(cfg.DailyCutoffTime);
  auto parsed = ParseShifts(cfg.Shifts);
  if (parsed) {
    plan.shifts = std::move(*parsed);
  } else if (problem != nullptr) {
    *problem = parsed.error().message;
  }
  return plan;
}

std::vector<Occurrence> OccurrencesStarting(const std::vector<Shift>& shifts,
                                            common::TimePoint from, common::TimePoint to) {
  std::vector<Occurrence> found;
  // Every calendar day from the day before `from` to the day of `to`.
  const std::tm first = common::LocalTime(from - std::chrono::hours(24));
  // Caps the walk at 400 calendar days, however wide the range.
  for (int day = 0; day < 400; ++day) {
    const common::TimePoint midnight = localAt(first, 0, day);
    if (midnight >= to + std::chrono::hours(24)) {
      break;
    }
    for (const Shift& s : shifts) {
      Occurrence o{s.Name(), localAt(first, s.startMinute, day), {}};
      // The end is counted in minutes from the start day's midnight, so a shift crossing midnight
      // runs past 1440 and lands on the next day.
      o.end = localAt(first, s.startMinute + s.LengthMinutes(), day);
      if (o.start >= from && o.start < to) {
        found.push_back(std::move(o));
      }
    }
  }
  std::sort(found.begin(), found.end(),
            [](const Occurrence& a, const Occurrence& b) { return a.start < b.start; });
  return found;
}

std::optional<Occurrence> CountingDayOccurrence(int cutoffMinute, std::string_view countingDate) {
  const std::optional<std::tm> day = dateFields(countingDate);
  if (!day) {
    return std::nullopt;
  }
  // With a 20:00 cutoff, "2024-05-02" runs from 1 May 20:00 to 2 May 20:00.
  return Occurrence{"day", localAt(*day, cutoffMinute, -1), localAt(*day, cutoffMinute, 0)};
}

std::optional<Occurrence> OccurrenceAt(const Plan& plan, common::TimePoint t) {
  if (plan.shifts.empty()) {
    // The counting day of t: the one whose cutoff comes next.
    const std::tm local = common::LocalTime(t);
    const common::TimePoint cutoff = localAt(local, plan.cutoffMinute, 0);
    return t < cutoff ? Occurrence{"day", localAt(local, plan.cutoffMinute, -1), cutoff}
                      : Occurrence{"day", cutoff, localAt(local, plan.cutoffMinute, 1)};
  }
  const auto day = std::chrono::hours(24);
  // A whole-day shift lasts 25 hours when the clocks go back, so the search reaches 26 hours
  // behind t to find its start.
  for (Occurrence& o : OccurrencesStarting(plan.shifts, t - day - std::chrono::hours(2), t + day)) {
    if (o.start <= t && t < o.end) {
      return std::move(o);
    }
  }
  return std::nullopt;
}

std::vector<Occurrence> OccurrencesOfDay(const Plan& plan, std::string_view countingDate) {
  const std::optional<Occurrence> day = CountingDayOccurrence(plan.cutoffMinute, countingDate);
  if (!day) {
    return {};
  }
  if (plan.shifts.empty()) {
    return {*day};
  }
  // A shift belongs wholly to the day it begins in: with a 20:00 cutoff, 14:00-22:00 is not split.
  return OccurrencesStarting(plan.shifts, day->start, day->end);
}

std::pair<std::string, std::string> CountingDaysOf(const Plan& plan, const Occurrence& o) {
  const std::string cutoff =
      common::Sprintf("%02d:%02d", plan.cutoffMinute / 60, plan.cutoffMinute % 60);
  // The end is exclusive; without the millisecond, a shift ending exactly at the cutoff would also
  // name the next counting day. max keeps an empty span at its start.
  const common::TimePoint last = std::max(o.start, o.end - std::chrono::milliseconds(1));
  return {batchstore::countingDate(cutoff, o.start), batchstore::countingDate(cutoff, last)};
}

Figures FiguresOf(const Occurrence& o, common::TimePoint now,
                  const std::vector<common::TimePoint>& crossings, std::optional<double> perHour) {
  Figures f;
  f.occurrence = o;
  // Before the start this gives zero elapsed time; after the end the figures stay fixed.
  f.upTo = std::clamp(now, o.start, o.end);
  f.elapsedSeconds = std::chrono::duration<double>(f.upTo - o.start).count();
  common::TimePoint previous = o.start;
  // Needs the crossings in order, as each call measures from the one before. With a start at
  // 06:00:00, crossings at 06:00:30 and 06:02:00 and now 06:02:40, the gaps are 30, 90 and 40 s,
  // so 90 s stood.
  auto addGap = [&](common::TimePoint next) {
    const double gap = std::chrono::duration<double>(next - previous).count();
    if (gap > kStandGapSeconds) {
      f.stoodSeconds += gap;
    }
    previous = next;
  };
  for (const common::TimePoint c : crossings) {
    if (c < o.start || c >= o.end || c > f.upTo) {
      continue;
    }
    ++f.actual;
    addGap(c);
  }
  // Closes the last gap; with no crossings it spans the whole elapsed time.
  addGap(f.upTo);
  if (perHour) {
    // 1000 per hour after 5400 s plans 1500; with 1480 counted, `ahead` is -20.
    f.planned = static_cast<int64_t>(*perHour * f.elapsedSeconds / 3600);
    f.ahead = f.actual - *f.planned;
  }
  return f;
}

}  // namespace shifts
