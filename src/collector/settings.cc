/*
 * Checks the collector's raw settings and derives the broker address and topic filters from them.
 * Checks run in a fixed order and the first failure is returned, quoting the value as given with
 * its bytes escaped. The database string is passed on unchecked.
 */
#include "collector/settings.h"

#include "common/strfmt.h"
#include "mqtt/settings.h"

namespace collector {

// With root "korvel" and group "plant" the second filter is "$share/plant/korvel/+/day"; without a
// group it is "korvel/+/day". The '+' matches exactly one topic level.
std::vector<std::string> TopicFilters(const std::string& root, const std::string& shareGroup) {
  std::string share = shareGroup.empty() ? "" : "$share/" + shareGroup + "/";
  std::vector<std::string> filters;
  for (const char* subject : {"batch/closed", "day", "batch/open", "status"}) {
    filters.push_back(share + root + "/+/" + subject);
  }
  return filters;
}

common::Result<Settings> MakeSettings(const std::string& dbURL, const std::string& mqttURL,
                                      const std::string& root, const std::string& clientID,
                                      const std::string& shareGroup) {
  auto invalid = [](const std::string& text) {
    return common::Fail(text, common::ErrorKind::kInvalid);
  };
  auto address = mqtt::ParseBrokerURL(mqttURL);
  if (!address || address->tls) {
    return invalid("PLANT_MQTT_URL \"" + common::EscapeBytes(mqttURL) +
                   "\" is not mqtt://host[:port]");
  }
  std::string trimmed = root;
  // A slash left at the end would add an empty level to each filter, as in "korvel//+/day". A root
  // of slashes alone becomes empty and is refused below.
  while (trimmed.ends_with('/')) {
    trimmed.pop_back();
  }
  // The explicit length 3 keeps the NUL in the searched set; without it the string would end
  // before it.
  if (trimmed.empty() || trimmed.find_first_of(std::string("+#\0", 3)) != std::string::npos ||
      trimmed.size() > 1024) {
    return invalid("PLANT_MQTT_ROOT \"" + common::EscapeBytes(root) + "\" is not a topic root");
  }
  if (shareGroup.find_first_of(std::string("/+#\0", 4)) != std::string::npos) {
    return invalid("PLANT_MQTT_SHARE_GROUP \"" + common::EscapeBytes(shareGroup) +
                   "\" is not a share name");
  }
  // MQTT strings carry a two-byte length, hence the limit. The message quotes just the first 32
  // bytes.
  if (clientID.size() > 65535) {
    return invalid("PLANT_MQTT_CLIENT_ID \"" + common::EscapeBytes(clientID.substr(0, 32)) +
                   "...\" is longer than 65535 bytes");
  }
  Settings s;
  s.dbURL = dbURL;
  s.mqttURL = mqttURL;
  s.root = trimmed;
  s.mqtt.host = address->host;
  s.mqtt.port = address->port;
  s.mqtt.clientID = clientID;
  s.mqtt.filters = TopicFilters(trimmed, shareGroup);
  return s;
}

}  // namespace collector
