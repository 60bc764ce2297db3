/*
 * Turns clock readings into local date and time text, and reads RFC 3339 text back into clock
 * readings. Writing takes the zone offset from the same calendar fields as the digits, so the two
 * agree. Reading goes through a fixed 19-character head, an optional fraction and the zone, and
 * fails unless these use up the whole text. It then counts seconds since 1970 by arithmetic alone,
 * so the process's own zone plays no part in it.
 */
#include "shared/common/timefmt.h"

#include <cstdio>
#include <ctime>

#include "shared/common/strfmt.h"

namespace common {
namespace {

// Reads exactly `count` decimal digits at text[pos].
bool readDigits(std::string_view text, size_t pos, size_t count, int& out) {
  // Keeps the loop inside the text, so a caller may ask for digits past the end. On failure out is
  // left untouched.
  if (pos + count > text.size()) {
    return false;
  }
  int value = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') {
      return false;
    }
    value = value * 10 + (c - '0');
  }
  out = value;
  return true;
}

// 2024 and 2000 are leap years, 1900 is not.
bool isLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month indexes the table, so it must be 1 to 12 here; ParseRFC3339 tests it before the call.
int daysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
long long daysFromCivil(int year, int month, int day) {
  const std::chrono::year_month_day ymd{std::chrono::year{year},
                                        std::chrono::month{static_cast<unsigned>(month)},
                                        std::chrono::day{static_cast<unsigned>(day)}};
  return std::chrono::sys_days{ymd}.time_since_epoch().count();
}

}  // namespace

std::tm LocalTime(TimePoint t) {
  const std::time_t seconds = Clock::to_time_t(t);
  std::tm local{};
  localtime_r(&seconds, &local);
  return local;
}

std::string FormatLocalDateTime(TimePoint t) {
  const std::tm local = LocalTime(t);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

std::string FormatRFC3339(TimePoint t) {
  const std::tm local = LocalTime(t);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  const long offset = local.tm_gmtoff;
  if (offset == 0) {
    return std::string(text) + "Z";
  }
  // The sign is printed apart, so the divisions run on the magnitude: -12600 gives "-03:30".
  const long magnitude = offset < 0 ? -offset : offset;
  return std::string(text) + Sprintf("%c%02ld:%02ld", offset < 0 ? '-' : '+', magnitude / 3600,
                                     (magnitude % 3600) / 60);
}

std::string FormatRFC3339Millis(TimePoint t) {
  const std::string whole = FormatRFC3339(t);
  const auto sinceEpoch = t.time_since_epoch();
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count() % 1000;
  // With a four-digit year the zone starts at index 19, whether "Z" or an offset, so the
  // milliseconds go in there.
  constexpr size_t kSecondsEnd = 19;  // "YYYY-MM-DDTHH:MM:SS"
  return whole.substr(0, kSecondsEnd) + Sprintf(".%03lld", static_cast<long long>(millis)) +
         whole.substr(kSecondsEnd);
}

Result<TimePoint> ParseRFC3339(std::string_view text) {
  const auto invalid = [&] {
    return Fail("parse time \"" + std::string(text) + "\": not RFC 3339", ErrorKind::kInvalid);
  };
  int year, month, day, hour, minute, second;
  // The length test comes before the fixed indexes, which would run past the end of a short text;
  // readDigits checks its own bounds.
  if (!readDigits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' ||
      !readDigits(text, 5, 2, month) || text[7] != '-' || !readDigits(text, 8, 2, day) ||
      (text[10] != 'T' && text[10] != 't') || !readDigits(text, 11, 2, hour) || text[13] != ':' ||
      !readDigits(text, 14, 2, minute) || text[16] != ':' || !readDigits(text, 17, 2, second)) {
    return invalid();
  }
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return invalid();
  }
  size_t pos = 19;
  std::chrono::nanoseconds fraction{0};
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const size_t start = pos;
    // The first digit is worth 100,000,000 ns and each next one a tenth of that: ".25" gives
    // 200,000,000 + 50,000,000. From the tenth digit on the scale is 0, so further digits are
    // accepted and add nothing.
    long long scale = 100000000;
    long long nanos = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) {
      return invalid();
    }
    fraction = std::chrono::nanoseconds{nanos};
  }
  long offsetSeconds = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int offHour, offMinute;
    if (!readDigits(text, pos + 1, 2, offHour) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !readDigits(text, pos + 4, 2, offMinute) || offHour > 23 || offMinute > 59) {
      return invalid();
    }
    offsetSeconds = (offHour * 3600L + offMinute * 60L) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return invalid();
  }
  if (pos != text.size()) {
    return invalid();
  }
  // Local time is UTC plus the offset, so the offset is taken off: 13:05:09+07:00 loses 25,200
  // seconds and is 06:05:09 UTC.
  const long long epochSeconds = daysFromCivil(year, month, day) * 86400LL + hour * 3600LL +
                                 minute * 60LL + second - offsetSeconds;
  // The clock counts nanoseconds in 64 bits: about 292 years either side of 1970.
  constexpr long long kLimitSeconds = 9'000'000'000LL;
  // Tested in whole seconds, before the conversion to the clock's unit could overflow; the limit
  // is about 285 years.
  if (epochSeconds > kLimitSeconds || epochSeconds < -kLimitSeconds) {
    return invalid();
  }
  return TimePoint{
      std::chrono::duration_cast<Clock::duration>(std::chrono::seconds{epochSeconds} + fraction)};
}

}  // namespace common
