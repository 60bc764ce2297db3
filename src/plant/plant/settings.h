// Settings of korvel-plant (the collector and the plant page), read once
// from the environment at start-up by the counter's rules (config): unset
// and empty are the same and take the default; values are taken as they
// stand (no trimming).
//
//   PLANT_DB_URL           libpq connection string or URL; empty: libpq's
//                          defaults and its PG* variables
//   PLANT_MQTT_URL         mqtt://host[:port] or mqtts://host[:port]
//                          (default mqtt://127.0.0.1:1883)
//   PLANT_MQTT_ROOT        the boards' topic root (default korvel)
//   PLANT_MQTT_CLIENT_ID   the collector's fixed client id (default korvel-plant)
//   PLANT_MQTT_SHARE_GROUP empty: a plain subscription; else the MQTT 5
//                          shared subscription $share/<group>/...
//   PLANT_MQTT_USERNAME    user name at the broker (default none)
//   PLANT_MQTT_PASSWORD    password at the broker (never printed)
//   PLANT_MQTT_PASSWORD_FILE file holding the password (one trailing line
//                          end dropped); wins over PLANT_MQTT_PASSWORD
//   PLANT_HTTP_LISTEN      address of the plant page (default 0.0.0.0:8090)
//   PLANT_HTTP_TOKEN       token the plant page asks for (never printed)
//   PLANT_TIME_ZONE        zone of "today" on the page; empty: TZ
//
// The checks of each value (a URL that does not parse, a root that is not
// a topic level) belong to the part that uses it, which reports them.
#pragma once

#include <string>

namespace plant {

inline constexpr const char* kDefaultMqttURL = "mqtt://127.0.0.1:1883";
inline constexpr const char* kDefaultMqttRoot = "korvel";
inline constexpr const char* kDefaultClientID = "korvel-plant";
inline constexpr const char* kDefaultHTTPListen = "0.0.0.0:8090";

struct Settings {
  std::string dbURL;
  std::string mqttURL = kDefaultMqttURL;
  std::string mqttRoot = kDefaultMqttRoot;
  std::string mqttClientID = kDefaultClientID;
  std::string mqttShareGroup;
  std::string mqttUsername;
  std::string mqttPassword;  // secret: never printed
  std::string mqttPasswordFile;
  std::string httpListen = kDefaultHTTPListen;
  std::string httpToken;    // secret: never printed
  std::string timeZone;     // PLANT_TIME_ZONE, else TZ, else empty (the system's zone)
  std::string dailyCutoff;  // PLANT_DAILY_CUTOFF "HH:MM"; empty: the calendar day
};

// Reads the process environment. Call once on the main thread before other
// threads start (it reads the environment unguarded).
[[nodiscard]] Settings Load();

}  // namespace plant
