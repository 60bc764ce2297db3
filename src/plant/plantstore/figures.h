// A line's figures for the plant manager, beside those of LineRow
// (reader.h): the day's chickens by quarter hour of the plant's clock, the
// time the line stood between batches, the supervisors' verified counts and
// the accuracy of the last 7 days, and what the board announces in its
// status (its shifts, plan per hour, accuracy alert and view guard state).
//
// Read by Reader::Figures; values a board cannot produce are left out (as
// the day figures are), and an announcement that is not of the announced
// form is taken as absent.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace plantstore {

struct LineFigures {
  // Chickens of the day's stored batches by the quarter hour (0..95) in
  // which each batch ended, in the plant's time zone.
  std::array<int64_t, 96> quarters{};
  // Seconds between the day's batches (from one's end to the next's start).
  double stood_seconds = 0;
  // The day's verified batches (the latest verdict of each): their stored
  // counts and the supervisors' true counts.
  int64_t verified_batches = 0;
  int64_t verified_count = 0;
  int64_t verified_true_count = 0;
  // 100 * sum |count - true_count| / sum true_count over the verdicts of
  // the 7 counting days ending with the day; nullopt without verified
  // chickens in them.
  std::optional<double> error_pct_7d;
  // From the line's last status.
  std::vector<std::string> shifts;  // "HH:MM-HH:MM" each
  std::optional<double> plan_per_hour;
  bool accuracy_alert = false;            // the board's own alert (ACCURACY_ALERT_PCT)
  std::optional<std::string> view_state;  // "ok" or "changed", when announced
  // Set by the page, not read: minutes after midnight on the plant's clock
  // when the day is today (for the current shift); nullopt otherwise.
  std::optional<int> now_minute;
};

using FiguresByCamera = std::map<std::string, LineFigures>;

}  // namespace plantstore
