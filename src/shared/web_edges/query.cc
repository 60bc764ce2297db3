/*
 * Checks and decodes request parameters, and does the calendar arithmetic behind dates and ranges.
 * Dates travel as text: a calculation turns YYYY-MM-DD into a day count, works on that and turns
 * it back. DayNumber and AddDays do not check their input, so ParseDate must have accepted a date
 * first; this holds for the today given to ParseRange too. ParseParameters stands apart: it
 * splits, decodes and filters by name, and does not look at what a value means.
 */
#include "shared/web_edges/query.h"

#include <algorithm>
#include <cstdio>
#include <optional>

namespace web {
namespace {

// Howard Hinnant's days-from-civil for the proleptic Gregorian calendar.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before. 1970-01-01 gives y = 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097
  // + 135080 - 719468 is 0.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t z, int64_t& y, int64_t& m, int64_t& d) {
  z += 719468;
  // Division truncates towards zero, so a negative z is shifted first; doe then stays within 0 to
  // 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. The last term keeps the final day of an era,
  // doe 146096, in year 399 instead of 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp + (mp < 10 ? 3 : -9);
  y = yoe + era * 400 + (m <= 2 ? 1 : 0);
}

// The caller makes sure that s reaches pos + n. After false, out holds only the digits read so
// far.
bool digitsAt(const std::string& s, size_t pos, size_t n, int64_t& out) {
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') {
      return false;
    }
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Percent-decoding of one name or value; nullopt for a '%' without two hex digits.
std::optional<std::string> decoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] != '%') {
      out += text[i];
    } else if (i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

common::Result<std::map<std::string, std::string>> ParseParameters(
    std::string_view text, const std::vector<std::string_view>& allowed) {
  const auto bad = [](const std::string& why) {
    return common::Fail(why, common::ErrorKind::kInvalid);
  };
  std::map<std::string, std::string> params;
  while (!text.empty()) {
    const size_t amp = text.find('&');
    const std::string_view part = text.substr(0, amp);
    // The rest is cut off before part is checked. A trailing '&' leaves nothing and ends the loop,
    // while "a=1&&b=2" yields an empty part, which fails below.
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    const size_t eq = part.find('=');
    if (eq == 0 || eq == std::string_view::npos ||
        part.find('=', eq + 1) != std::string_view::npos) {
      return bad("a parameter must be name=value");
    }
    // Decoded only after the split, so "%26" and "%3D" can carry '&' and '=' inside a value.
    const auto name = decoded(part.substr(0, eq));
    const auto value = decoded(part.substr(eq + 1));
    if (!name || !value) {
      return bad("a parameter has a bad %-escape");
    }
    if (std::find(allowed.begin(), allowed.end(), *name) == allowed.end()) {
      return bad("unknown parameter");
    }
    // Names are compared decoded, so "a=1&%61=2" counts as a given twice.
    if (!params.emplace(*name, *value).second) {
      return bad("a parameter is given twice");
    }
  }
  return params;
}

common::Result<std::string> ParseDate(const std::string& text, const char* name) {
  const auto bad = [&] {
    return common::Fail(std::string(name) + " must be a day as YYYY-MM-DD",
                        common::ErrorKind::kInvalid);
  };
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') {
    return bad();
  }
  int64_t y = 0, m = 0, d = 0;
  if (!digitsAt(text, 0, 4, y) || !digitsAt(text, 5, 2, m) || !digitsAt(text, 8, 2, d)) {
    return bad();
  }
  if (y < 2000 || y > 2999 || m < 1 || m > 12 || d < 1) {
    return bad();
  }
  int64_t y2 = 0, m2 = 0, d2 = 0;
  civilFromDays(daysFromCivil(y, m, d), y2, m2, d2);
  // 2026-02-30 comes back as 2026-03-02. A day of two digits that is too large always lands in
  // another month, so the year need not be compared.
  if (m2 != m || d2 != d) {
    return bad();  // the 31st of a shorter month, or 29 February of a common year
  }
  return text;
}

int64_t DayNumber(const std::string& date) {
  int64_t y = 0, m = 0, d = 0;
  digitsAt(date, 0, 4, y);
  digitsAt(date, 5, 2, m);
  digitsAt(date, 8, 2, d);
  return daysFromCivil(y, m, d);
}

std::string AddDays(const std::string& date, int64_t days) {
  int64_t y = 0, m = 0, d = 0;
  civilFromDays(DayNumber(date) + days, y, m, d);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld", static_cast<long long>(y),
                static_cast<long long>(m), static_cast<long long>(d));
  return buf;
}

common::Result<DateRange> ParseRange(const std::string& from, const std::string& to,
                                     const std::string& today, int defaultDays) {
  if (from.empty() && to.empty()) {
    // Both ends count, hence the 1: 7 days ending 2026-12-20 start 6 days earlier, on 2026-12-14.
    return DateRange{AddDays(today, 1 - defaultDays), today};
  }
  auto f = ParseDate(from.empty() ? to : from, "from");
  if (!f) {
    return std::unexpected(f.error());
  }
  auto t = ParseDate(to.empty() ? from : to, "to");
  if (!t) {
    return std::unexpected(t.error());
  }
  const int64_t span = DayNumber(*t) - DayNumber(*f) + 1;
  if (span < 1) {
    return common::Fail("from must not be after to", common::ErrorKind::kInvalid);
  }
  if (span > kMaxRangeDays) {
    return common::Fail("a range spans at most 366 days", common::ErrorKind::kInvalid);
  }
  return DateRange{*f, *t};
}

}  // namespace web
