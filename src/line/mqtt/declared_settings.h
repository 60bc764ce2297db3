// The MQTT publisher's settings; the mqtt module checks their values (mqtt/settings.h).
// Declared here, read by config::Load into config::Config (the reading rules
// and the warnings: shared/settings/settings.h; the reference:
// docs/configuration.md).
#pragma once

#include "shared/settings/settings.h"

namespace mqtt::declared {

using settings::Declaration;

inline constexpr Declaration kMqttURL{
    .name = "MQTT_URL",
    .defaultText = "unset",
    .meaning = "broker to publish batch events to, mqtt://host[:port] or mqtts://host[:port]"};
// The subjects of messages.h are appended as they stand, each with its own leading slash: "a/b"
// gives "a/b/batch/closed".
inline constexpr Declaration kMqttTopicPrefix{
    .name = "MQTT_TOPIC_PREFIX", .defaultText = "unset", .meaning = "topics' prefix"};
// An MQTT broker drops the older connection when a second client connects with the same id, so
// boards sharing a broker need different ones.
inline constexpr Declaration kMqttClientID{
    .name = "MQTT_CLIENT_ID", .defaultText = "unset", .meaning = "MQTT client id"};
// createClient hands over credentials only when the user name is not empty; a password alone has
// no effect.
inline constexpr Declaration kMqttUsername{
    .name = "MQTT_USERNAME", .defaultText = "unset", .meaning = "user name at the broker"};
inline constexpr Declaration kMqttPassword{.name = "MQTT_PASSWORD",
                                           .defaultText = "unset",
                                           .meaning = "password at the broker (never printed)"};
inline constexpr Declaration kMqttPasswordFile{
    .name = "MQTT_PASSWORD_FILE",
    .defaultText = "unset",
    .meaning = "file holding the password; wins over MQTT_PASSWORD"};
// With no file given, createClient looks for CA certificates in /etc/ssl/certs instead.
inline constexpr Declaration kMqttCAFile{
    .name = "MQTT_CA_FILE",
    .defaultText = "unset",
    .meaning = "CA certificates (PEM) that the mqtts:// broker's certificate must chain to"};
inline constexpr Declaration kHTTPPublicURL{
    .name = "HTTP_PUBLIC_URL",
    .defaultText = "unset",
    .meaning = "the web page's address as the plant reaches it, carried in the MQTT status"};

// Holds pointers to the constants above, so a declaration added there must be entered here as well
// to be part of the list.
inline constexpr const Declaration* kAll[] = {&kMqttURL,      &kMqttTopicPrefix, &kMqttClientID,
                                              &kMqttUsername, &kMqttPassword,    &kMqttPasswordFile,
                                              &kMqttCAFile,   &kHTTPPublicURL};

}  // namespace mqtt::declared
