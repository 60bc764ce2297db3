// The web's parsers of what a client sends: the dates and date ranges of
// the pages and the API, and the segment names of the video routes (the
// recorder's rule, and the evidence path built on it). The input is taken
// whole, and split at line ends into the range's "from" and "to". Whatever
// the text: no crash, and what is accepted has the form the handlers rely
// on; a name that is not a segment's never reaches the file system.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "evidence/evidence.h"
#include "fuzz_check.h"
#include "recorder/segment_name.h"
#include "web/query.h"

namespace {

constexpr const char* kToday = "2026-03-10";
// A folder that is not there: a segment name gives kNotFound, any other
// kInvalid before the file system is asked.
constexpr const char* kOutputDir = "/nonexistent/korvel-fuzz";

void checkDate(const std::string& text) {
  const common::Result<std::string> date = web::ParseDate(text);
  if (!date) {
    return;
  }
  FUZZ_CHECK(*date == text);
  FUZZ_CHECK(date->size() == 10);
  FUZZ_CHECK(web::AddDays(*date, 0) == *date);
  const std::string next = web::AddDays(*date, 1);
  FUZZ_CHECK(web::DayNumber(next) == web::DayNumber(*date) + 1);
  FUZZ_CHECK(web::AddDays(next, -1) == *date);
}

void checkRange(const std::string& from, const std::string& to) {
  const common::Result<web::DateRange> range = web::ParseRange(from, to, kToday, 7);
  if (!range) {
    return;
  }
  FUZZ_CHECK(web::ParseDate(range->from).has_value());
  FUZZ_CHECK(web::ParseDate(range->to).has_value());
  const int64_t span = web::DayNumber(range->to) - web::DayNumber(range->from) + 1;
  FUZZ_CHECK(span >= 1 && span <= web::kMaxRangeDays);
}

void checkSegmentName(std::string_view name) {
  const bool segment = recorder::IsSegmentName(name);
  FUZZ_CHECK(evidence::IsSegmentName(name) == segment);
  if (segment) {
    FUZZ_CHECK(name.size() == 24 && name.starts_with("live_") && name.ends_with(".mp4"));
    FUZZ_CHECK(name.find_first_of("/\\.") == name.size() - 4);
  }
  const common::Result<std::string> path = evidence::SegmentPath(kOutputDir, name);
  FUZZ_CHECK(!path.has_value());
  FUZZ_CHECK(path.error().kind ==
             (segment ? common::ErrorKind::kNotFound : common::ErrorKind::kInvalid));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  checkDate(text);
  checkSegmentName(text);
  const size_t cut = text.find('\n');
  if (cut == std::string::npos) {
    checkRange(text, "");
    checkRange("", text);
  } else {
    checkRange(text.substr(0, cut), text.substr(cut + 1));
  }
  return 0;
}
