/*
 * Turns verified batches into error figures and groups them by counting day and ISO week. ReportOf
 * drives the work: it runs FiguresOf over the whole range, then over each day and each week, with
 * IsoWeek supplying the week keys. Dates travel as text and become calendar days only inside the
 * date functions, which answer with an empty string when the text does not parse. Nothing is kept
 * between calls.
 */
#include "line/accuracy/accuracy.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <utility>

#include "shared/common/strfmt.h"

namespace accuracy {
namespace {

namespace chr = std::chrono;

std::optional<chr::sys_days> parseDate(const std::string& date) {
  int y = 0;
  unsigned m = 0, d = 0;
  // Catches a character left after the day: it would make sscanf return 4 instead of 3, and the
  // date is refused.
  char rest = 0;
  if (date.size() != 10 || std::sscanf(date.c_str(), "%4d-%2u-%2u%c", &y, &m, &d, &rest) != 3) {
    return std::nullopt;
  }
  const chr::year_month_day ymd{chr::year(y), chr::month(m), chr::day(d)};
  // Without this check 2026-02-30 would convert silently to March 2.
  if (!ymd.ok()) {
    return std::nullopt;
  }
  return chr::sys_days(ymd);
}

std::string formatDate(chr::sys_days day) {
  const chr::year_month_day ymd(day);
  return common::Sprintf("%04d-%02u-%02u", static_cast<int>(ymd.year()),
                         static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

std::optional<double> changeOf(const std::optional<double>& before,
                               const std::optional<double>& after) {
  if (!before || !after) {
    return std::nullopt;
  }
  return *after - *before;
}

}  // namespace

Figures FiguresOf(const std::vector<VerifiedBatchRow>& batches) {
  Figures f;
  double percentSum = 0;
  int64_t percentBatches = 0;
  for (const VerifiedBatchRow& b : batches) {
    ++f.verified_batches;
    f.counted += b.count;
    f.verified += b.true_count;
    // Each batch falls on one side only, so one 10 short and another 5 over give 10 missed and 5
    // extra, 15 off in all, instead of cancelling to 5.
    const int64_t off = b.count - b.true_count;
    if (off < 0) {
      f.missed += -off;
    } else {
      f.extra += off;
    }
    // Skips a division by zero, and the separate counter keeps such batches from diluting the
    // mean.
    if (b.true_count > 0) {
      percentSum += static_cast<double>(std::llabs(off)) / static_cast<double>(b.true_count) * 100;
      ++percentBatches;
    }
  }
  const int64_t off = f.missed + f.extra;
  if (f.verified > 0) {
    f.error_pct = static_cast<double>(off) / static_cast<double>(f.verified) * 100;
  } else if (off == 0 && f.verified_batches > 0) {
    f.error_pct = 0.0;  // verified empty and counted empty: right
  }
  // MAPE weighs batches equally while error_pct weighs chickens: 10 off of 100 and 5 off of 10
  // give a mean of 30 % but an error of 15/110, about 13.6 %.
  if (percentBatches > 0) {
    f.mape_pct = percentSum / static_cast<double>(percentBatches);
  }
  return f;
}

std::string AddDays(const std::string& date, int days) {
  const auto day = parseDate(date);
  return day ? formatDate(*day + chr::days(days)) : std::string();
}

// On a date that does not parse, monday and sunday are left untouched.
std::string IsoWeek(const std::string& date, std::string* monday, std::string* sunday) {
  const auto day = parseDate(date);
  if (!day) {
    return "";
  }
  const chr::weekday wd(*day);
  // iso_encoding runs from 1 for Monday to 7 for Sunday, so Sunday 2026-12-20 goes back 6 days to
  // the 14th.
  const chr::sys_days first = *day - chr::days(wd.iso_encoding() - 1);
  // The ISO year is the year of the week's Thursday; week 1 holds its
  // first Thursday.
  const chr::sys_days thursday = first + chr::days(3);
  const chr::year isoYear = chr::year_month_day(thursday).year();
  const chr::sys_days yearStart = chr::sys_days(isoYear / chr::January / 1);
  // For 2021-01-03 the Thursday is 2020-12-31, 365 days after January 1; 365 / 7 is 52, plus 1
  // gives week 53 of 2020.
  const int week = static_cast<int>((thursday - yearStart).count() / 7) + 1;
  if (monday != nullptr) {
    *monday = formatDate(first);
  }
  if (sunday != nullptr) {
    *sunday = formatDate(first + chr::days(6));
  }
  return common::Sprintf("%04d-W%02d", static_cast<int>(isoYear), week);
}

Report ReportOf(const std::string& from, const std::string& to,
                std::vector<VerifiedBatchRow> batches) {
  Report r;
  r.from = from;
  r.to = to;
  r.total = FiguresOf(batches);
  // The maps sort by text, which is also order in time because years, months, days and weeks are
  // zero-padded.
  std::map<std::string, std::vector<VerifiedBatchRow>> byDay, byWeek;
  std::map<std::string, std::pair<std::string, std::string>> weekDays;
  for (const VerifiedBatchRow& b : batches) {
    byDay[b.counting_date].push_back(b);
    std::string monday, sunday;
    const std::string week = IsoWeek(b.counting_date, &monday, &sunday);
    byWeek[week].push_back(b);
    weekDays[week] = {monday, sunday};
  }
  for (const auto& [day, rows] : byDay) {
    r.days.push_back(Period{day, day, day, FiguresOf(rows), std::nullopt});
  }
  for (const auto& [week, rows] : byWeek) {
    Period p{week, weekDays[week].first, weekDays[week].second, FiguresOf(rows), std::nullopt};
    // Compares with the last week already in the report, which may lie more than one calendar week
    // back; so this has to run before the push.
    if (!r.weeks.empty()) {
      p.change_pct_points = changeOf(r.weeks.back().figures.error_pct, p.figures.error_pct);
    }
    r.weeks.push_back(std::move(p));
  }
  std::optional<double> first, last;
  int weeksWithError = 0;
  for (const Period& w : r.weeks) {
    if (w.figures.error_pct) {
      if (!first) {
        first = w.figures.error_pct;
      }
      last = w.figures.error_pct;
      ++weeksWithError;
    }
  }
  // With a single week first and last are the same figure, and the trend would read as a steady 0.
  if (weeksWithError >= 2) {
    r.trend_pct_points = changeOf(first, last);
  }
  // Moved last, since the totals and the grouping above read batches.
  r.batches = std::move(batches);
  return r;
}

}  // namespace accuracy
