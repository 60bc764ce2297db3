/*
 * Turns a batchState into JSON text and back. Writing appends the text piece by piece to one
 * string. Reading parses the whole document first and then hands it to one small typed reader per
 * member. The readers share a rule: an absent or null member leaves the field at its default, and
 * a wrong type gives a kInvalid error naming the member. Member names are spelled out in both
 * directions and must be changed together.
 */
#include "batchstore/state.h"

#include <limits>
#include <nlohmann/json.hpp>

namespace batchstore {
namespace {

using Json = nlohmann::ordered_json;

common::Status wrongType(const char* member, const char* expected) {
  return common::Fail(std::string("state member \"") + member + "\": expected " + expected,
                      common::ErrorKind::kInvalid);
}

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

// The parser keeps non-negative integers as unsigned, so those are range-checked before the cast:
// 9223372036854775807 passes, 9223372036854775808 is refused instead of turning negative. Negative
// integers take the last path. A number with a fraction or exponent, such as 3.0, is a float and
// is refused.
common::Status readInt(const Json& object, const char* member, int64_t& out) {
  const auto it = object.find(member);
  if (it == object.end() || it->is_null()) {
    return {};
  }
  if (it->is_number_unsigned()) {
    const auto value = it->get<uint64_t>();
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return wrongType(member, "an integer within 64 bits");
    }
    out = static_cast<int64_t>(value);
    return {};
  }
  if (!it->is_number_integer()) {
    return wrongType(member, "an integer");
  }
  out = it->get<int64_t>();
  return {};
}

// On a bad element, out keeps the ids read before it; parseState then drops the whole record.
common::Status readIDs(const Json& object, const char* member, std::vector<std::string>& out) {
  const auto it = object.find(member);
  if (it == object.end() || it->is_null()) {
    return {};
  }
  if (!it->is_array()) {
    return wrongType(member, "an array of strings or null");
  }
  out.reserve(it->size());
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
  // Bytes from 0x80 up fail this test whether char is signed or not: as negative values they miss
  // the lower bound, otherwise the upper one.
  bool plain = true;
  for (const char c : text) {
    plain = plain && c >= 0x20 && c <= 0x7e && c != '"' && c != '\\';
  }
  if (plain) {
    out += '"';
    out += text;
    out += '"';
    return;
  }
  // Here false keeps valid UTF-8 unescaped, and replace substitutes malformed bytes where the
  // default handler would throw.
  out += Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string marshalState(const batchState& s) {
  // The layout of nlohmann's dump(2), written directly: building a JSON
  // value of a long id list first would double the cost of every crossing.
  std::string out;
  // Each id costs its own bytes plus 8: two quotes, a comma, a line end and four spaces. "17"
  // therefore reserves 10.
  size_t idBytes = 0;
  for (const std::string& id : s.CountedEventIDs) {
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
  out += "\n}";
  return out;
}

common::Result<batchState> parseState(std::string_view text) {
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const Json::exception& e) {
    return common::Fail(std::string("parse state: ") + e.what(), common::ErrorKind::kInvalid);
  }
  if (!doc.is_object()) {
    return common::Fail("parse state: not a JSON object", common::ErrorKind::kInvalid);
  }
  batchState s;
  // All six readers run before the first status is looked at; with several bad members, the error
  // returned is that of the first in this list.
  for (const common::Status& step : {
           readString(doc, "counting_date", s.CountingDate),
           readInt(doc, "batch_number", s.BatchNumber),
           readInt(doc, "count", s.Count),
           readString(doc, "start_time", s.StartTime),
           readString(doc, "last_detection_time", s.LastDetection),
           readIDs(doc, "counted_event_ids", s.CountedEventIDs),
       }) {
    if (!step) {
      return std::unexpected(step.error());
    }
  }
  return s;
}

}  // namespace batchstore
