/*
 * Matches the plant's JSON answer against the ids noted in sent_ and moves each matching row into
 * the outcome, so one Sent frees its row at most once.
 */
#include "line/mqtt/confirmations.h"

#include <nlohmann/json.hpp>

namespace mqtt {

Confirmations::Outcome Confirmations::Take(std::string_view payload) {
  Outcome out;
  // A parse failure gives a discarded value instead of throwing; is_object() then rejects it.
  const nlohmann::json j = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) {
    out.malformed = true;
    return out;
  }
  if (auto stored = j.find("stored"); stored != j.end() && stored->is_array()) {
    for (const auto& id : *stored) {
      if (!id.is_string()) continue;
      // Erasing on a match means an id listed twice is taken once; "stored" is read first, so it
      // wins over "refused".
      if (auto it = sent_.find(id.get<std::string>()); it != sent_.end()) {
        out.confirmed.push_back(it->second);
        sent_.erase(it);
      }
    }
  }
  if (auto refused = j.find("refused"); refused != j.end() && refused->is_array()) {
    for (const auto& r : *refused) {
      if (!r.is_object() || !r.contains("event_id") || !r["event_id"].is_string()) continue;
      const std::string id = r["event_id"].get<std::string>();
      auto it = sent_.find(id);
      if (it == sent_.end()) continue;
      out.refused.push_back(it->second);
      sent_.erase(it);
      const std::string reason =
          r.contains("reason") && r["reason"].is_string() ? r["reason"].get<std::string>() : "";
      out.refusedLines.push_back(id + ": " + reason);
    }
  }
  return out;
}

}  // namespace mqtt
