/*
 * Declares the environment variables of korvel-plant and reads them into one Settings value. Each
 * declaration ties a variable's name to its default and meaning, and serves both the reading in
 * LoadFrom() and the list from Declarations(). Values are taken as text and not judged here:
 * collector::MakeSettings gets the broker settings and StartPage() parses the listen address, so a
 * bad value shows up when its part starts.
 */
#include "plant/plant/settings.h"

namespace plant {
namespace {

using settings::Declaration;

constexpr Declaration kDBURL{.name = "PLANT_DB_URL",
                             .defaultText = "empty",
                             .meaning = "libpq connection string or URL; empty: libpq's defaults"};
constexpr Declaration kMqttURL{.name = "PLANT_MQTT_URL",
                               .defaultText = kDefaultMqttURL,
                               .meaning = "the plant's broker, mqtt://host[:port]"};
constexpr Declaration kMqttRoot{.name = "PLANT_MQTT_ROOT",
                                .defaultText = kDefaultMqttRoot,
                                .meaning = "the boards' topic root"};
constexpr Declaration kMqttClientID{.name = "PLANT_MQTT_CLIENT_ID",
                                    .defaultText = kDefaultClientID,
                                    .meaning = "the collector's fixed client id"};
constexpr Declaration kMqttShareGroup{
    .name = "PLANT_MQTT_SHARE_GROUP",
    .defaultText = "empty",
    .meaning = "empty: a plain subscription; else the MQTT 5 shared subscription's group"};
constexpr Declaration kMqttUsername{
    .name = "PLANT_MQTT_USERNAME", .defaultText = "unset", .meaning = "user name at the broker"};
constexpr Declaration kMqttPassword{.name = "PLANT_MQTT_PASSWORD",
                                    .defaultText = "unset",
                                    .meaning = "password at the broker (never printed)"};
// Just the path is loaded here; startCollector() passes it on together with the password.
constexpr Declaration kMqttPasswordFile{
    .name = "PLANT_MQTT_PASSWORD_FILE",
    .defaultText = "unset",
    .meaning = "file holding the password; wins over PLANT_MQTT_PASSWORD"};
constexpr Declaration kHTTPListen{.name = "PLANT_HTTP_LISTEN",
                                  .defaultText = kDefaultHTTPListen,
                                  .meaning = "address of the plant page"};
constexpr Declaration kHTTPToken{.name = "PLANT_HTTP_TOKEN",
                                 .defaultText = "empty",
                                 .meaning = "token the plant page asks for (never printed)"};
constexpr Declaration kTimeZone{.name = "PLANT_TIME_ZONE",
                                .defaultText = "empty",
                                .meaning = "zone of the page's times and today; empty: TZ"};
// Not a setting of its own: the process's zone, where PLANT_TIME_ZONE is empty.
constexpr Declaration kTZ{.name = "TZ", .defaultText = "empty", .meaning = "the process's zone"};

}  // namespace

// Takes the lookup as a parameter, so the same reading works over a source other than the
// process's environment. Warnings are printed after the last read, so that they cover all of them.
Settings LoadFrom(const settings::Lookup& lookup) {
  settings::Loader env(lookup);
  Settings s;
  s.dbURL = env.Text(kDBURL);
  s.mqttURL = env.Text(kMqttURL);
  s.mqttRoot = env.Text(kMqttRoot);
  s.mqttClientID = env.Text(kMqttClientID);
  s.mqttShareGroup = env.Text(kMqttShareGroup);
  s.mqttUsername = env.Text(kMqttUsername);
  s.mqttPassword = env.Text(kMqttPassword);
  s.mqttPasswordFile = env.Text(kMqttPasswordFile);
  s.httpListen = env.Text(kHTTPListen);
  s.httpToken = env.Text(kHTTPToken);
  // With PLANT_TIME_ZONE=Europe/Berlin and TZ=UTC this gives Europe/Berlin, which useTimeZone()
  // then writes over TZ. With TZ=UTC alone it gives UTC, and TZ keeps its value.
  s.timeZone = env.IsSet(kTimeZone) ? env.Text(kTimeZone) : env.Text(kTZ);
  // Text settings only: nothing to warn about. A setting of another kind
  // would print its warnings here, as the counter's do.
  settings::PrintWarnings(env.Warnings());
  return s;
}

Settings Load() { return LoadFrom(settings::ProcessEnvironment()); }

// The list is kept by hand: a new setting needs its declaration, a line in LoadFrom() and an entry
// here. The pointers stay valid because the declarations live as long as the program, and the
// vector is built once, on the first call.
const std::vector<const Declaration*>& Declarations() {
  static const std::vector<const Declaration*> all = {
      &kDBURL,          &kMqttURL,      &kMqttRoot,     &kMqttClientID,
      &kMqttShareGroup, &kMqttUsername, &kMqttPassword, &kMqttPasswordFile,
      &kHTTPListen,     &kHTTPToken,    &kTimeZone};
  return all;
}

}  // namespace plant
