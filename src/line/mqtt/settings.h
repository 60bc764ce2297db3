// MQTT settings as the publisher uses them, checked and completed from the
// service's configuration: the broker's address from MQTT_URL, the topic
// prefix and client id (derived from the camera name when unset), the
// credentials (the password read from its file) and the TLS trust.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "line/config/config.h"
#include "line/shifts/shifts.h"
#include "shared/broker/broker.h"
#include "shared/common/error.h"

namespace mqtt {

// The accuracy fields of the status message.
struct AccuracyStatus {
  bool alert = false;                // the last 7 days' error is above ACCURACY_ALERT_PCT
  std::optional<double> errorPct7d;  // none without verified chickens in the 7 days
};

struct Settings {
  std::string url;  // MQTT_URL as given, for messages (it holds no secret)
  std::string host;
  int port = 1883;
  bool tls = false;         // mqtts://
  std::string caFile;       // empty with tls: the system's CA certificates
  std::string topicPrefix;  // valid for publishing, no trailing '/'
  std::string clientID;
  std::string username;  // empty: no credentials are sent
  std::string password;  // secret: never printed
  std::string cameraName;
  std::string objectLabel;
  std::string httpPublicURL;  // the board's page for the plant; empty: not announced
  // MQTT_DELIVERY=plant: an event stays in the outbox until the plant's
  // collector confirms it on <prefix>/confirmed (false: until the broker
  // has it).
  bool plantConfirms = false;
  // The board's counting-day cutoff as "HH:MM", announced in the status
  // (daily_cutoff); empty: not announced.
  std::string dailyCutoff;
  // The accuracy fields of the status message, called on the publisher's
  // thread (so thread-safe); empty: the status has none.
  std::function<AccuracyStatus()> accuracy;
  // PLAN_PER_HOUR and SHIFTS, announced in the status as "plan_per_hour"
  // and "shifts" when either is set.
  shifts::Plan plan;
};

// The broker's address and the password file, shared with the plant's
// collector (shared/broker).
using broker::BrokerAddress;
using broker::ParseBrokerURL;
using broker::ReadPasswordFile;

// A camera name as one topic level: lower case, with every character
// other than a-z, 0-9, '-' and '_' replaced by '_' (so '/', '+', '#',
// spaces and a leading '$' cannot split the topic, act as wildcards or
// reach the broker's system topics).
[[nodiscard]] std::string TopicLevel(const std::string& name);

// The board's page address as HTTP_PUBLIC_URL gives it, without trailing
// '/': "http://" or "https://", a host (name, address or bracketed IPv6
// address, with an optional port) and optionally a path, of the characters a
// URL may hold (RFC 3986: letters, digits, -._~:/?#[]@!$&'()*+,;=%), so no
// space, control or quote. Fails with kInvalid and a message naming the
// setting for any other text.
[[nodiscard]] common::Result<std::string> ParsePublicURL(const std::string& url);

// The settings for cfg, whose MqttURL must be set. Fails with a message
// for the console when MQTT_URL does not parse, the topic prefix is not a
// valid topic, HTTP_PUBLIC_URL is set but not a page address
// (ParsePublicURL), MQTT_DELIVERY is neither "broker" nor "plant", or the
// password file cannot be read. The password file's
// content is the password, without one trailing line end. `hostName` goes
// into the default client id.
[[nodiscard]] common::Result<Settings> SettingsFromConfig(const config::Config& cfg,
                                                          const std::string& hostName);

}  // namespace mqtt
