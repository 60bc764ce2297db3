// Settings of korvel-plant (the collector and the plant page), read once
// from the environment at start-up by the counter's rules and with its
// loader (shared/settings): unset and empty are the same and take the
// default; values are taken as they stand (no trimming). Declared below;
// the reference is docs/plant.md, checked against these declarations by a
// test.
//
// The checks of each value (a URL that does not parse, a root that is not
// a topic level) belong to the part that uses it, which reports them.
#pragma once

#include <string>
#include <vector>

#include "shared/settings/settings.h"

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
  std::string httpToken;  // secret: never printed
  std::string timeZone;   // PLANT_TIME_ZONE, else TZ, else empty (the system's zone)
};

// Reads the process environment. Call once on the main thread before other
// threads start (it reads the environment unguarded).
[[nodiscard]] Settings Load();
// The settings read from `lookup`.
[[nodiscard]] Settings LoadFrom(const settings::Lookup& lookup);

// Every setting korvel-plant reads, in the order of docs/plant.md.
[[nodiscard]] const std::vector<const settings::Declaration*>& Declarations();

}  // namespace plant
