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

}  // namespace

std::string marshalState(const batchState& s) {
  Json doc;
  doc["counting_date"] = s.CountingDate;
  doc["batch_number"] = s.BatchNumber;
  doc["count"] = s.Count;
  doc["start_time"] = s.StartTime;
  doc["last_detection_time"] = s.LastDetection;
  if (s.CountedEventIDs.empty()) {
    doc["counted_event_ids"] = nullptr;
  } else {
    doc["counted_event_ids"] = s.CountedEventIDs;
  }
  return doc.dump(2, ' ', false, Json::error_handler_t::replace);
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
