// What the plant page makes of a line's figures (plantstore/figures.h):
// the chickens of each shift the board announced against its plan, the
// hourly rate, and the line's alert state.
//
// A shift "HH:MM-HH:MM" counts the batches that ended in it (by quarter
// hour, on the counting day's clock; a shift that ends before it starts
// runs over midnight and takes both ends of the day; one that ends where it
// starts is the whole day, as the board reads it). Its plan is
// plan_per_hour times its length; the current shift's plan so far is
// plan_per_hour times the time gone.
//
// Alerts, each a short word for the page, the API and the metrics:
//   "offline"      the board's last status is its last will
//   "camera_out"   online, and its camera is not connected
//   "accuracy"     the board announces its accuracy alert (ACCURACY_ALERT_PCT)
//   "behind_plan"  in the current shift, after 30 minutes of it, fewer than
//                  90 % of the plan so far
//   "view_changed" the board's view guard says the camera's view changed
//
// Pure: any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "plant/plantstore/figures.h"
#include "plant/plantstore/reader.h"

namespace plantweb {

struct ShiftFigure {
  std::string shift;  // "HH:MM-HH:MM" as announced
  int64_t chickens = 0;
  std::optional<double> planned;         // the whole shift's plan
  std::optional<double> planned_so_far;  // the current shift only
  bool current = false;
};

// `nowMinute`: minutes after midnight on the plant's clock when the day
// shown is today; nullopt for another day (every shift is over).
[[nodiscard]] std::vector<ShiftFigure> ShiftFigures(const plantstore::LineFigures& f,
                                                    std::optional<int> nowMinute);

// Chickens by the hour (0..23) in which their batch ended.
[[nodiscard]] std::array<int64_t, 24> Hourly(const plantstore::LineFigures& f);

[[nodiscard]] std::vector<std::string> Alerts(const plantstore::LineRow& line,
                                              const plantstore::LineFigures& f,
                                              const std::vector<ShiftFigure>& shifts);

// A whole number with thin-space-free thousands separators: 1,234,567.
[[nodiscard]] std::string Thousands(int64_t n);

}  // namespace plantweb
