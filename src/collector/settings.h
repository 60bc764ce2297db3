// The collector's settings, checked: the broker's address (PLANT_MQTT_URL,
// by the counter's MQTT_URL rules), the topic root and the filters it
// subscribes to, the fixed client id and the database's connection string.
#pragma once

#include <string>
#include <vector>

#include "collector/subscriber.h"
#include "common/error.h"

namespace collector {

struct Settings {
  std::string dbURL;    // libpq connection string or URL (may be empty)
  std::string mqttURL;  // as given, for console lines
  std::string root;     // without a trailing '/'
  SubscriberOptions mqtt;
};

// The four filters under root: <root>/+/batch/closed, <root>/+/day,
// <root>/+/batch/open, <root>/+/status, each under $share/<group>/ when a
// group is given.
[[nodiscard]] std::vector<std::string> TopicFilters(const std::string& root,
                                                    const std::string& shareGroup);

// Checks and completes the settings. Fails with the console's reason:
// "PLANT_MQTT_URL \"...\" is not mqtt://host[:port]" (an mqtts:// URL is
// refused too: this collector speaks plain TCP), "PLANT_MQTT_ROOT \"...\" is
// not a topic root" (empty, or with '+', '#' or NUL), "PLANT_MQTT_SHARE_GROUP
// \"...\" is not a share name" (with '/', '+', '#' or NUL),
// "PLANT_MQTT_CLIENT_ID \"...\" is longer than 65535 bytes".
[[nodiscard]] common::Result<Settings> MakeSettings(const std::string& dbURL,
                                                    const std::string& mqttURL,
                                                    const std::string& root,
                                                    const std::string& clientID,
                                                    const std::string& shareGroup);

}  // namespace collector
