// The web's parsers of what a client sends: the dates and date ranges of
// the pages and the API, the segment names of the video routes (the
// recorder's rule, and the evidence path built on it), the Range header of
// those routes and the parameters of a query or a form. The input is taken
// whole, and split at line ends into the range's "from" and "to". Whatever
// the text: no crash, and what is accepted has the form the handlers rely
// on; a name that is not a segment's never reaches the file system, a part
// of a file never reaches past its end, and parameters read back as they
// were sent.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "line/evidence/evidence.h"
#include "line/recorder_names/segment_name.h"
#include "line/web/byte_range.h"
#include "shared/common/error.h"
#include "shared/web_edges/query.h"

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
    // live_YYYYMMDD_HHMMSS.mp4, or with a copy's suffix _2 ... _9999 before
    // the extension (a name taken already).
    FUZZ_CHECK(name.size() >= 24 && name.size() <= 29 && name.starts_with("live_") &&
               name.ends_with(".mp4"));
    if (name.size() > 24) {
      const std::string_view suffix = name.substr(20, name.size() - 24);
      FUZZ_CHECK(suffix.size() >= 2 && suffix[0] == '_' && suffix[1] != '0');
      FUZZ_CHECK(suffix.find_first_not_of("0123456789", 1) == std::string_view::npos);
      FUZZ_CHECK(suffix != "_1");
    }
    FUZZ_CHECK(name.find_first_of("/\\.") == name.size() - 4);
  }
  const common::Result<std::string> path = evidence::SegmentPath(kOutputDir, name);
  FUZZ_CHECK(!path.has_value());
  FUZZ_CHECK(path.error().kind ==
             (segment ? common::ErrorKind::kNotFound : common::ErrorKind::kInvalid));
}

// Sizes of a file served in parts: none, one byte, a segment, the largest.
constexpr int64_t kFileSizes[] = {0, 1, 12260859, std::numeric_limits<int64_t>::max()};

void checkByteRange(std::string_view header) {
  for (const int64_t size : kFileSizes) {
    const web::ByteRange range = web::ResolveByteRange(header, false, size);
    if (range.kind == web::ByteRange::Kind::kPart) {
      FUZZ_CHECK(range.first >= 0 && range.first < size);
      FUZZ_CHECK(range.length >= 1 && range.length <= size - range.first);
      const std::string last = std::to_string(range.first + range.length - 1);
      FUZZ_CHECK(web::ContentRange(range, size) ==
                 "bytes " + std::to_string(range.first) + "-" + last + "/" + std::to_string(size));
    }
    if (size == 0) {
      FUZZ_CHECK(range.kind != web::ByteRange::Kind::kPart);
    }
    FUZZ_CHECK(web::ResolveByteRange(header, true, size).kind == web::ByteRange::Kind::kWhole);
  }
}

// Every byte but letters and digits as %XX, so that nothing in a value can
// split the text again.
std::string percentEncoded(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') ||
        (byte >= 'a' && byte <= 'z')) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

void checkParameters(std::string_view text) {
  const std::vector<std::string_view> allowed = {"from", "to", "camera", "a b", "x=y"};
  const auto params = web::ParseParameters(text, allowed);
  if (!params) {
    FUZZ_CHECK(params.error().kind == common::ErrorKind::kInvalid);
    return;
  }
  std::string again;
  for (const auto& [name, value] : *params) {
    FUZZ_CHECK(std::find(allowed.begin(), allowed.end(), name) != allowed.end());
    again += percentEncoded(name) + "=" + percentEncoded(value) + "&";
  }
  const auto reread = web::ParseParameters(again, allowed);
  FUZZ_CHECK(reread.has_value() && *reread == *params);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  checkDate(text);
  checkSegmentName(text);
  checkByteRange(text);
  checkParameters(text);
  const size_t cut = text.find('\n');
  if (cut == std::string::npos) {
    checkRange(text, "");
    checkRange("", text);
  } else {
    checkRange(text.substr(0, cut), text.substr(cut + 1));
  }
  return 0;
}
