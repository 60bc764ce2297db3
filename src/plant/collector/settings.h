// The collector's settings, checked: the broker's address (PLANT_MQTT_URL,
// by the counter's MQTT_URL rules), the topic root and the filters it
// subscribes to, the fixed client id, the credentials at the broker (by the
// counter's MQTT_USERNAME, MQTT_PASSWORD and MQTT_PASSWORD_FILE rules) and the
// database's connection string.
#pragma once

#include <string>
#include <vector>

#include "plant/collector/subscriber.h"
#include "shared/common/error.h"

namespace collector {

struct Settings {
  std::string dbURL;    // libpq connection string or URL (may be empty)
  std::string mqttURL;  // as given, for console lines
  std::string root;     // without a trailing '/'
  // The setting the password came from (PLANT_MQTT_PASSWORD or
  // PLANT_MQTT_PASSWORD_FILE), for the line of a broker that refuses it.
  std::string passwordSetting = "PLANT_MQTT_PASSWORD";
  SubscriberOptions mqtt;  // its password: secret, never printed
};

// The credentials at the broker as given: PLANT_MQTT_USERNAME,
// PLANT_MQTT_PASSWORD and PLANT_MQTT_PASSWORD_FILE (empty: unset).
struct CredentialSettings {
  std::string username;
  std::string password;  // secret: never printed
  std::string passwordFile;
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
//
// The credentials: a user name alone is sent alone; the password comes from
// the file when PLANT_MQTT_PASSWORD_FILE is set (its content without one
// trailing line end), else from PLANT_MQTT_PASSWORD; an empty password is
// none. Fails with "PLANT_MQTT_PASSWORD is set without PLANT_MQTT_USERNAME
// (MQTT 3.1.1 sends a password only with a user name)" (or
// PLANT_MQTT_PASSWORD_FILE), "cannot read PLANT_MQTT_PASSWORD_FILE <path>:
// <reason>", "PLANT_MQTT_USERNAME is longer than 65535 bytes" and "the
// password of PLANT_MQTT_PASSWORD is longer than 65535 bytes" (or
// PLANT_MQTT_PASSWORD_FILE). No message holds the password.
[[nodiscard]] common::Result<Settings> MakeSettings(const std::string& dbURL,
                                                    const std::string& mqttURL,
                                                    const std::string& root,
                                                    const std::string& clientID,
                                                    const std::string& shareGroup,
                                                    const CredentialSettings& credentials);

}  // namespace collector
