/*
 * Turns an open or closed batch record into the text of its state file and back, and judges
 * whether a record read back is believable. Reading goes in stages that build on each other:
 * parseState bounds the text and fills a record by JSON type alone, checkState then tests the
 * values, and checkResumable compares the record with the present moment and relies on what
 * checkState has established. Writing is the single step marshalState. Failures come back as
 * kInvalid results whose messages quote at most a short, escaped piece of the data. Nothing here
 * touches the disk or keeps state between calls.
 */
#include "line/batchstore/state.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_set>
#include <utility>

#include "shared/common/strfmt.h"

namespace batchstore {
namespace {

// Read into a plain (unordered by insertion) object: ordered_json inserts
// each member with a linear search, so many distinct members cost time
// quadratic in their number. Members other than the six of the file form
// are dropped while parsing (parseState), so whatever a file holds besides
// them costs one pass over its bytes and no memory.
using Json = nlohmann::json;

// A name missing from this list is dropped during parsing, so its reader would find nothing and
// leave the default without an error. Each member that parseState reads must therefore stand here
// too.
constexpr std::string_view kMembers[] = {
    "counting_date",     "start_time", "batch_number", "count",      "last_detection_time",
    "counted_event_ids", "closed_by",  "end_time",     "duration_ms"};

bool isMember(std::string_view key) {
  return std::find(std::begin(kMembers), std::end(kMembers), key) != std::end(kMembers);
}

common::Status wrongType(const char* member, const char* expected) {
  return common::Fail(std::string("state member \"") + member + "\": expected " + expected,
                      common::ErrorKind::kInvalid);
}

// Leaves out untouched when the member is missing or null, so the default set by batchState
// stands. The readers below keep the same rule.
common::Status readString(const Json& object, const char* member, std::string& out) {
  const auto it = object.find(member);
  if (it == object.end() || it->is_null()) {
    return {};
  }
  if (!it->is_string()) {
    return wrongType(member, "a string");
  }
  out = it->get<std::string>();
  return {};
}

common::Status readInt(const Json& object, const char* member, int64_t& out) {
  const auto it = object.find(member);
  if (it == object.end() || it->is_null()) {
    return {};
  }
  // The parser stores a non-negative integer as unsigned, and is_number_integer is true for those
  // as well. This branch must come first, or 9223372036854775808 would wrap to a negative number
  // in get<int64_t>.
  if (it->is_number_unsigned()) {
    const auto value = it->get<uint64_t>();
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return wrongType(member, "an integer within 64 bits");
    }
    out = static_cast<int64_t>(value);
    return {};
  }
  // Only negative integers get past this test. A number written with a fraction or exponent, such
  // as 5.0, is held as floating point and refused, as is an integer too large for 64 bits.
  if (!it->is_number_integer()) {
    return wrongType(member, "an integer");
  }
  out = it->get<int64_t>();
  return {};
}

common::Status readIDs(const Json& object, const char* member, std::vector<std::string>& out) {
  const auto it = object.find(member);
  if (it == object.end() || it->is_null()) {
    return {};
  }
  if (!it->is_array()) {
    return wrongType(member, "an array of strings or null");
  }
  out.reserve(it->size());
  // null may stand for the whole list but not for an element: [null] is refused. Ids read before a
  // bad one stay in out, which does no harm because parseState then gives up the record.
  for (const Json& id : *it) {
    if (!id.is_string()) {
      return wrongType(member, "an array of strings or null");
    }
    out.push_back(id.get<std::string>());
  }
  return {};
}

// Appends text as a JSON string the way nlohmann's dump writes it.
// Printable ASCII other than the quote and the backslash stands for itself
// (all that ids and times hold); anything else goes through the library.
void appendQuoted(std::string& out, const std::string& text) {
  bool plain = true;
  for (const char c : text) {
    // Bytes from 0x80 up fail this test whether char is signed (they are negative) or unsigned
    // (they exceed 0x7e), so UTF-8 text takes the library path.
    plain = plain && c >= 0x20 && c <= 0x7e && c != '"' && c != '\\';
  }
  if (plain) {
    out += '"';
    out += text;
    out += '"';
    return;
  }
  // The replace handler matters: with the default strict one, dump throws on text that is not
  // valid UTF-8.
  out += Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

common::Status invalid(std::string message) {
  return common::Fail(std::move(message), common::ErrorKind::kInvalid);
}

// A value for an error message: quoted, at most 40 bytes of it, bytes
// outside printable ASCII as \xNN.
std::string shown(std::string_view value) {
  constexpr size_t kShown = 40;
  std::string out(1, '"');
  // The cut comes before the escaping, so the limit counts bytes of the value. A value of 60 bytes
  // shows its first 40, followed by "... (60 bytes)".
  out += common::EscapeBytes(value.substr(0, kShown));
  out += '"';
  if (value.size() > kShown) {
    out += "... (" + std::to_string(value.size()) + " bytes)";
  }
  return out;
}

constexpr int kFirstYear = 1900;
constexpr int kLastYear = 2200;

// Digits only, parsed as a non-negative number; nullopt otherwise.
std::optional<int> digitsValue(std::string_view text) {
  int value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars accepts a leading minus, hence the test of the first character. Comparing ptr with
  // the end refuses trailing text such as "12a", and text.empty() stands before front(), which
  // needs at least one character.
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty() || text.front() < '0' ||
      text.front() > '9') {
    return std::nullopt;
  }
  return value;
}

bool isCalendarDate(std::string_view text) {
  // The fixed length and separators make the substr positions below valid.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') {
    return false;
  }
  const auto year = digitsValue(text.substr(0, 4));
  const auto month = digitsValue(text.substr(5, 2));
  const auto day = digitsValue(text.substr(8, 2));
  if (!year || !month || !day || *year < kFirstYear || *year > kLastYear) {
    return false;
  }
  const std::chrono::year_month_day date{std::chrono::year(*year),
                                         std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // Knows month lengths and leap years: 2024-02-29 passes, 2023-02-29 and month 13 do not.
  return date.ok();
}

// A track id as written by the service: 1 to kMaxEventID in decimal, no
// sign, no leading zero.
bool isEventID(std::string_view id) {
  // Refusing "0", "-5" and "017" gives each number exactly one spelling. The duplicate test in
  // checkState compares texts and depends on that.
  if (id.empty() || id.front() < '1' || id.front() > '9') {
    return false;
  }
  int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(id.data(), id.data() + id.size(), value);
  return ec == std::errc() && ptr == id.data() + id.size() && value <= kMaxEventID;
}

}  // namespace

// parseState reads this form back. The fields that are not written return as defaults, and
// operator== compares them too, so a record with its steady moments set does not equal its own
// round trip.
std::string marshalState(const batchState& s) {
  // The layout of nlohmann's dump(2), written directly: building a JSON
  // value of a long id list first would double the cost of every crossing.
  std::string out;
  size_t idBytes = 0;
  for (const std::string& id : s.CountedEventIDs) {
    // The 8 bytes are two quotes, a comma, a line end and four spaces, so "17" is reckoned at 10.
    // The sum is only an estimate; longer text makes the string grow.
    idBytes += id.size() + 8;
  }
  out.reserve(256 + idBytes);
  out += "{\n  \"counting_date\": ";
  appendQuoted(out, s.CountingDate);
  out += ",\n  \"batch_number\": ";
  out += std::to_string(s.BatchNumber);
  out += ",\n  \"count\": ";
  out += std::to_string(s.Count);
  out += ",\n  \"start_time\": ";
  appendQuoted(out, s.StartTime);
  out += ",\n  \"last_detection_time\": ";
  appendQuoted(out, s.LastDetection);
  out += ",\n  \"counted_event_ids\": ";
  if (s.CountedEventIDs.empty()) {
    out += "null";
  } else {
    out += "[";
    for (size_t i = 0; i < s.CountedEventIDs.size(); ++i) {
      out += i == 0 ? "\n    " : ",\n    ";
      appendQuoted(out, s.CountedEventIDs[i]);
    }
    out += "\n  ]";
  }
  // ClosedBy alone decides: with it empty, EndTime and DurationMs are left out even when they are
  // set.
  if (!s.ClosedBy.empty()) {  // a closed batch that waits to be stored
    out += ",\n  \"closed_by\": ";
    appendQuoted(out, s.ClosedBy);
    out += ",\n  \"end_time\": ";
    appendQuoted(out, s.EndTime);
    out += ",\n  \"duration_ms\": ";
    out += std::to_string(s.DurationMs);
  }
  out += "\n}";
  return out;
}

common::Result<batchState> parseState(std::string_view text) {
  if (text.size() > kMaxStateFileBytes) {
    return common::Fail("parse state: " + std::to_string(text.size()) +
                            " bytes, more than the limit of " + std::to_string(kMaxStateFileBytes),
                        common::ErrorKind::kInvalid);
  }
  if (common::JsonNestingDepth(text, kMaxStateNesting) > kMaxStateNesting) {
    return common::Fail(
        "parse state: nested deeper than " + std::to_string(kMaxStateNesting) + " levels",
        common::ErrorKind::kInvalid);
  }
  Json doc;
  try {
    // Depth 1 is the file's object: an unknown member there is dropped with
    // its value as soon as its key is read.
    const Json::parser_callback_t keepKnown = [](int depth, Json::parse_event_t event,
                                                 Json& parsed) {
      // Keys deeper down are kept, which matters only inside a known member. In
      // {"extra":{"count":5}} the whole of extra goes; {"count":{"x":1}} is parsed and then
      // refused by readInt.
      return event != Json::parse_event_t::key || depth != 1 ||
             isMember(parsed.get_ref<const std::string&>());
    };
    doc = Json::parse(text, keepKnown);
  } catch (const Json::exception& e) {
    // Catches the library's base exception, because a number such as 1e999 raises out_of_range and
    // not parse_error.
    return common::Fail(std::string("parse state: ") + e.what(), common::ErrorKind::kInvalid);
  }
  if (!doc.is_object()) {
    return common::Fail("parse state: not a JSON object", common::ErrorKind::kInvalid);
  }
  batchState s;
  // All the readers run, in this order, before the loop looks at the first result. The error
  // reported is thus the first in this list, not the first in the file.
  for (const common::Status& step : {
           readString(doc, "counting_date", s.CountingDate),
           readInt(doc, "batch_number", s.BatchNumber),
           readInt(doc, "count", s.Count),
           readString(doc, "start_time", s.StartTime),
           readString(doc, "last_detection_time", s.LastDetection),
           readIDs(doc, "counted_event_ids", s.CountedEventIDs),
           readString(doc, "closed_by", s.ClosedBy),
           readString(doc, "end_time", s.EndTime),
           readInt(doc, "duration_ms", s.DurationMs),
       }) {
    if (!step) {
      return std::unexpected(step.error());
    }
  }
  // Success says nothing about the values: "{}" gives an empty record here, which checkState
  // refuses at its counting_date.
  return s;
}

common::Result<common::TimePoint> parseStateTime(std::string_view text) {
  const auto year = digitsValue(text.substr(0, std::min<size_t>(4, text.size())));
  // The year is tested before the conversion, since a signed 64-bit count of nanoseconds from 1970
  // ends in 2262.
  if (text.size() < 4 || !year || *year < kFirstYear || *year > kLastYear) {
    return common::Fail("time " + shown(text) + " out of range", common::ErrorKind::kInvalid);
  }
  return common::ParseRFC3339(text);
}

common::Status checkState(const batchState& s) {
  if (!isCalendarDate(s.CountingDate)) {
    return invalid("counting_date " + shown(s.CountingDate) +
                   " is not a calendar date (YYYY-MM-DD)");
  }
  if (s.BatchNumber < 1 || s.BatchNumber > kMaxBatchNumber) {
    return invalid("batch_number " + std::to_string(s.BatchNumber) + " is outside 1 to " +
                   std::to_string(kMaxBatchNumber));
  }
  const auto start = parseStateTime(s.StartTime);
  if (!start) {
    return invalid("start_time " + shown(s.StartTime) + " is not an RFC 3339 time");
  }
  const auto last = parseStateTime(s.LastDetection);
  if (!last) {
    return invalid("last_detection_time " + shown(s.LastDetection) + " is not an RFC 3339 time");
  }
  // With a last detection at 12:00:00, a start at 12:10:00 still passes and one at 12:10:01 fails.
  if (*start > *last + kClockStepTolerance) {
    return invalid("start_time " + shown(s.StartTime) + " is later than last_detection_time " +
                   shown(s.LastDetection));
  }
  // The views point into the ids of s, which stays unchanged during the call, so no id is copied.
  std::unordered_set<std::string_view> seen;
  seen.reserve(s.CountedEventIDs.size());
  for (const std::string& id : s.CountedEventIDs) {
    if (!isEventID(id)) {
      return invalid("counted_event_ids: " + shown(id) + " is not a track id (1 to " +
                     std::to_string(kMaxEventID) + ")");
    }
    if (!seen.insert(id).second) {
      return invalid("counted_event_ids: " + shown(id) + " is listed twice");
    }
  }
  // Must precede the cast below, where -1 would become a huge unsigned number and be reported as
  // more than the ids.
  if (s.Count < 0) {
    return invalid("count " + std::to_string(s.Count) + " is negative");
  }
  // Fewer than the ids is normal: 50 carried over and 120 counted give 170 ids and a count of 120.
  if (static_cast<uint64_t>(s.Count) > s.CountedEventIDs.size()) {
    return invalid("count " + std::to_string(s.Count) + " is more than the " +
                   std::to_string(s.CountedEventIDs.size()) + " ids of counted_event_ids");
  }
  return {};
}

common::Status checkResumable(const batchState& s, common::TimePoint now, std::string_view today) {
  const common::TimePoint latest = now + kClockStepTolerance;
  for (const auto& [member, text] : {std::pair{"start_time", &s.StartTime},
                                     std::pair{"last_detection_time", &s.LastDetection}}) {
    const auto at = parseStateTime(*text);
    // A time that does not parse is passed over here; checkState is what refuses it.
    if (at && *at > latest) {
      return invalid(std::string(member) + " " + shown(*text) + " is later than the clock (" +
                     common::FormatRFC3339(now) + ")");
    }
  }
  // Comparing texts orders the dates correctly because both have the fixed width YYYY-MM-DD.
  if (s.CountingDate > today) {
    return invalid("counting_date " + shown(s.CountingDate) +
                   " is after the current counting day " + std::string(today));
  }
  constexpr int64_t kLargestResumable = kMaxEventID - kTrackIDRoom;
  for (const std::string& id : s.CountedEventIDs) {
    int64_t value = 0;
    // The result goes unchecked because isEventID has already parsed the same text in full. An id
    // that had not been through it could leave value at 0 and pass.
    std::from_chars(id.data(), id.data() + id.size(), value);
    if (value > kLargestResumable) {
      return invalid("counted_event_ids: " + shown(id) + " leaves new track ids no room (at most " +
                     std::to_string(kLargestResumable) + ")");
    }
  }
  return {};
}

}  // namespace batchstore
