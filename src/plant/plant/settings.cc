#include "plant/plant/settings.h"

#include <cstdlib>

namespace plant {

namespace {

// The variable's value, or the default when unset or empty.
std::string getEnv(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    return fallback;
  }
  return value;
}

}  // namespace

Settings Load() {
  Settings s;
  s.dbURL = getEnv("PLANT_DB_URL", "");
  s.mqttURL = getEnv("PLANT_MQTT_URL", kDefaultMqttURL);
  s.mqttRoot = getEnv("PLANT_MQTT_ROOT", kDefaultMqttRoot);
  s.mqttClientID = getEnv("PLANT_MQTT_CLIENT_ID", kDefaultClientID);
  s.mqttShareGroup = getEnv("PLANT_MQTT_SHARE_GROUP", "");
  s.mqttUsername = getEnv("PLANT_MQTT_USERNAME", "");
  s.mqttPassword = getEnv("PLANT_MQTT_PASSWORD", "");
  s.mqttPasswordFile = getEnv("PLANT_MQTT_PASSWORD_FILE", "");
  s.httpListen = getEnv("PLANT_HTTP_LISTEN", kDefaultHTTPListen);
  s.httpToken = getEnv("PLANT_HTTP_TOKEN", "");
  s.timeZone = getEnv("PLANT_TIME_ZONE", getEnv("TZ", ""));
  s.dailyCutoff = getEnv("PLANT_DAILY_CUTOFF", "");
  return s;
}

}  // namespace plant
