// The plant's "today": its counting day from the plant's own clock and time
// zone (the process' TZ, set from PLANT_TIME_ZONE) and the lines' cutoffs,
// never from a date a board sent. A line's counting day is, as on its
// board, the local calendar date before its cutoff ("HH:MM") and the next
// date from the cutoff on; a line that announced no cutoff uses the plant's
// (PLANT_DAILY_CUTOFF), and without that the calendar date. The plant's
// today is the newest of its lines' days, so the page turns to the next day
// when the first line does.
//
// Pure: any thread.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace plantweb {

// Minutes after midnight of "H:MM" or "HH:MM"; nullopt for anything else.
[[nodiscard]] std::optional<int> CutoffMinutes(const std::string& text);

// `cutoffs`: every line's announced cutoff (nullopt for a line without
// one); `plantCutoff`: PLANT_DAILY_CUTOFF ("" when unset); `now`: the
// local time.
[[nodiscard]] std::string PlantToday(const std::tm& now,
                                     const std::vector<std::optional<std::string>>& cutoffs,
                                     const std::string& plantCutoff);

// The local time now, in the process' zone.
[[nodiscard]] std::tm LocalNow();

}  // namespace plantweb
