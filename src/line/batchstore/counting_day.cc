#include "line/batchstore/counting_day.h"

#include <ctime>

namespace batchstore {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string formatDate(common::TimePoint t) {
  const std::tm local = common::LocalTime(t);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

}  // namespace

int parseCutoffMinutes(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon != 1 && colon != 2) {
    return 0;
  }
  if (text.size() != colon + 3) {
    return 0;
  }
  int hour = 0;
  for (size_t i = 0; i < colon; ++i) {
    if (!isDigit(text[i])) {
      return 0;
    }
    hour = hour * 10 + (text[i] - '0');
  }
  if (!isDigit(text[colon + 1]) || !isDigit(text[colon + 2])) {
    return 0;
  }
  const int minute = (text[colon + 1] - '0') * 10 + (text[colon + 2] - '0');
  if (hour > 23 || minute > 59) {
    return 0;
  }
  return hour * 60 + minute;
}

std::string countingDate(std::string_view cutoffTime, common::TimePoint t) {
  const int cutoffMinutes = parseCutoffMinutes(cutoffTime);
  // The cutoff instant on t's calendar day, in t's zone (mktime settles
  // daylight saving time and a cutoff inside a skipped hour).
  std::tm cutoffFields = common::LocalTime(t);
  cutoffFields.tm_hour = cutoffMinutes / 60;
  cutoffFields.tm_min = cutoffMinutes % 60;
  cutoffFields.tm_sec = 0;
  cutoffFields.tm_isdst = -1;
  const common::TimePoint cutoff = common::Clock::from_time_t(std::mktime(&cutoffFields));
  if (t < cutoff) {
    return formatDate(t);
  }
  return formatDate(t + std::chrono::hours(24));
}

}  // namespace batchstore
