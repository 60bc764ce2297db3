/*
 * Turns a line's 96 quarter-hour counts into figures per announced shift, sums them by hour and
 * derives alert words. Each shift text is parsed into a minute span, which decides the quarters
 * summed, the plan and whether the shift is running. Alerts reads the vector ShiftFigures built,
 * so it can report a shift behind plan only if ShiftFigures was given the current minute.
 */
#include "plant/plantweb/shifts.h"

#include <string_view>

#include "shared/settings/parse.h"

namespace plantweb {

namespace {

// The minutes [start, end) of a shift (start == end: the whole day, as on
// the board); nullopt when it is not HH:MM-HH:MM.
std::optional<std::pair<int, int>> span(const std::string& shift) {
  // The length check comes first, so index 5 and substr(6) are in range.
  if (shift.size() != 11 || shift[5] != '-') return std::nullopt;
  auto start = settings::ParseTwoDigitTimeOfDay(std::string_view(shift).substr(0, 5));
  auto end = settings::ParseTwoDigitTimeOfDay(std::string_view(shift).substr(6));
  if (!start || !end) return std::nullopt;
  return std::make_pair(*start, *end);
}

// For 22:00-06:00, held as (1320, 360), 23:00 passes the first test, 05:00 the second and noon
// neither; with equal ends every minute passes.
bool inside(int minute, std::pair<int, int> s) {
  return s.first < s.second ? minute >= s.first && minute < s.second
                            : minute >= s.first || minute < s.second;
}

// 22:00-06:00 gives 1440 - 1320 + 360 = 480 minutes; equal ends give 1440.
int length(std::pair<int, int> s) {
  return s.first < s.second ? s.second - s.first : 24 * 60 - s.first + s.second;
}

}  // namespace

std::vector<ShiftFigure> ShiftFigures(const plantstore::LineFigures& f,
                                      std::optional<int> nowMinute) {
  std::vector<ShiftFigure> out;
  for (const std::string& shift : f.shifts) {
    const auto s = span(shift);
    // A malformed shift is dropped, so positions in the result need not match f.shifts.
    if (!s) continue;
    ShiftFigure fig{.shift = shift};
    for (int q = 0; q < 96; ++q) {
      // A quarter counts whole, by its first minute: 06:00-14:00 takes quarters 24 to 55.
      if (inside(q * 15, *s)) fig.chickens += f.quarters[q];
    }
    if (f.plan_per_hour) {
      fig.planned = *f.plan_per_hour * length(*s) / 60.0;
    }
    if (nowMinute && inside(*nowMinute, *s)) {
      fig.current = true;
      // Adding a day keeps the remainder non-negative: at 05:00 in a 22:00 shift, 300 - 1320 +
      // 1440 = 420 minutes.
      const int gone = (*nowMinute - s->first + 24 * 60) % (24 * 60);
      if (f.plan_per_hour) fig.planned_so_far = *f.plan_per_hour * gone / 60.0;
    }
    out.push_back(fig);
  }
  return out;
}

std::array<int64_t, 24> Hourly(const plantstore::LineFigures& f) {
  std::array<int64_t, 24> hours{};
  for (int q = 0; q < 96; ++q) hours[q / 4] += f.quarters[q];
  return hours;
}

std::vector<std::string> Alerts(const plantstore::LineRow& line, const plantstore::LineFigures& f,
                                const std::vector<ShiftFigure>& shifts) {
  std::vector<std::string> alerts;
  if (!line.online) {
    alerts.push_back("offline");
  } else if (line.source_state.value_or("") != "connected") {
    alerts.push_back("camera_out");
  }
  if (f.accuracy_alert) alerts.push_back("accuracy");
  for (const ShiftFigure& s : shifts) {
    // Half an hour of the plan gone (at least a few chickens' worth), and
    // under 90 % of it counted.
    if (s.current && s.planned_so_far && f.plan_per_hour &&
        *s.planned_so_far >= *f.plan_per_hour / 2 &&
        static_cast<double>(s.chickens) < 0.9 * *s.planned_so_far) {
      alerts.push_back("behind_plan");
    }
  }
  if (f.view_state == "changed") alerts.push_back("view_changed");
  return alerts;
}

std::string Thousands(int64_t n) {
  // Negating n + 1 and adding 1 unsigned avoids overflow for INT64_MIN, whose magnitude does not
  // fit int64_t.
  std::string digits = std::to_string(n < 0 ? -(n + 1) + 1ULL : static_cast<uint64_t>(n));
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes where the digits left are a multiple of three: 1234567 gets one with 6 left and
    // one with 3 left.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

}  // namespace plantweb
