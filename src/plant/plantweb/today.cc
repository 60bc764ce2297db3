/*
 * Works out the plant's counting day as YYYY-MM-DD text from a local time and the cutoffs.
 * PlantToday gets today's or tomorrow's date for each cutoff and keeps the latest. LocalNow reads
 * the clock separately, so PlantToday depends on its arguments alone.
 */
#include "plant/plantweb/today.h"

#include <algorithm>

#include "shared/common/strfmt.h"
#include "shared/settings/parse.h"

namespace plantweb {

std::optional<int> CutoffMinutes(const std::string& text) { return settings::ParseTimeOfDay(text); }

namespace {

std::string dateOf(std::tm t, int addDays) {
  t.tm_mday += addDays;
  t.tm_hour = 12;  // away from any daylight-saving step
  t.tm_isdst = -1;
  // timegm carries an overflowing day, so 32 December becomes 1 January of the next year.
  const std::time_t normalised = timegm(&t);
  std::tm out{};
  gmtime_r(&normalised, &out);
  return common::Sprintf("%04d-%02d-%02d", out.tm_year + 1900, out.tm_mon + 1, out.tm_mday);
}

}  // namespace

std::string PlantToday(const std::tm& now, const std::vector<std::optional<std::string>>& cutoffs,
                       const std::string& plantCutoff) {
  const int minute = now.tm_hour * 60 + now.tm_min;
  const std::optional<int> plant = CutoffMinutes(plantCutoff);
  auto dayWith = [&](std::optional<int> cutoff) {
    return dateOf(now, cutoff && minute >= *cutoff ? 1 : 0);
  };
  std::string today = dayWith(plant);
  for (const auto& cutoff : cutoffs) {
    std::optional<int> minutes = cutoff ? CutoffMinutes(*cutoff) : std::nullopt;
    // Zero-padded, year-first dates sort as text in date order, so max picks the later day.
    today = std::max(today, dayWith(minutes ? minutes : plant));
  }
  return today;
}

std::tm LocalNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

}  // namespace plantweb
