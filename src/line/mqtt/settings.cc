#include "line/mqtt/settings.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "line/batchstore/counting_day.h"
#include "shared/common/strfmt.h"

namespace mqtt {
namespace {

bool hasPrefix(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The setting as the console shows it: bytes outside printable ASCII, the
// quote and the backslash as \xNN, so that the line stays one line of text.
std::string printable(std::string_view text) { return common::EscapeBytes(text); }

bool isURLCharacter(char c) {
  static constexpr std::string_view kMarks = "-._~:/?#[]@!$&'()*+,;=%";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         kMarks.find(c) != std::string_view::npos;
}

}  // namespace

common::Result<std::string> ParsePublicURL(const std::string& url) {
  const auto invalid = [&url] {
    return common::Fail("HTTP_PUBLIC_URL \"" + printable(url) +
                            "\" is not an http:// or https:// address of the web page",
                        common::ErrorKind::kInvalid);
  };
  std::string_view rest = url;
  if (hasPrefix(rest, "http://")) {
    rest.remove_prefix(7);
  } else if (hasPrefix(rest, "https://")) {
    rest.remove_prefix(8);
  } else {
    return invalid();
  }
  const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.empty() || host.front() == ':' || host.find('@') != std::string_view::npos) {
    return invalid();
  }
  for (const char c : rest) {
    if (!isURLCharacter(c)) {
      return invalid();
    }
  }
  std::string address = url;
  while (address.ends_with('/')) {
    address.pop_back();
  }
  return address;
}

std::string TopicLevel(const std::string& name) {
  std::string level;
  level.reserve(name.size());
  for (const char c : name) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u >= 'A' && u <= 'Z') {
      level.push_back(static_cast<char>(u - 'A' + 'a'));
    } else if ((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' || u == '_') {
      level.push_back(c);
    } else {
      level.push_back('_');
    }
  }
  return level.empty() ? "_" : level;
}

common::Result<Settings> SettingsFromConfig(const config::Config& cfg,
                                            const std::string& hostName) {
  const common::Result<BrokerAddress> address = ParseBrokerURL(cfg.MqttURL);
  if (!address) {
    return std::unexpected(address.error());
  }
  Settings s;
  s.url = cfg.MqttURL;
  s.host = address->host;
  s.port = address->port;
  s.tls = address->tls;
  s.caFile = cfg.MqttCAFile;
  s.cameraName = cfg.CameraName;
  s.objectLabel = cfg.ObjectLabel;
  s.username = cfg.MqttUsername;
  s.plan = shifts::PlanOf(cfg, nullptr);  // a SHIFTS that does not read: the service says so
  if (!cfg.HTTPPublicURL.empty()) {
    common::Result<std::string> page = ParsePublicURL(cfg.HTTPPublicURL);
    if (!page) {
      return std::unexpected(page.error());
    }
    s.httpPublicURL = std::move(*page);
  }

  if (!cfg.MqttDelivery.empty() && cfg.MqttDelivery != "broker" && cfg.MqttDelivery != "plant") {
    return common::Fail("MQTT_DELIVERY \"" + cfg.MqttDelivery + "\" is not broker or plant",
                        common::ErrorKind::kInvalid);
  }
  s.plantConfirms = cfg.MqttDelivery == "plant";
  // The cutoff the board counts by, in the form the plant reads: 7:30 is
  // announced as 07:30, and a value that does not read as 00:00, as it counts.
  const int cutoff = batchstore::parseCutoffMinutes(cfg.DailyCutoffTime);
  s.dailyCutoff = common::Sprintf("%02d:%02d", cutoff / 60, cutoff % 60);

  // The prefix: as given (without trailing '/'), or korvel/<camera>.
  std::string prefix = cfg.MqttTopicPrefix;
  while (prefix.ends_with('/')) {
    prefix.pop_back();
  }
  if (cfg.MqttTopicPrefix.empty()) {
    prefix = "korvel/" + TopicLevel(cfg.CameraName);
  }
  if (prefix.empty() ||
      mosquitto_validate_utf8(prefix.c_str(), static_cast<int>(prefix.size())) !=
          MOSQ_ERR_SUCCESS ||
      mosquitto_pub_topic_check((prefix + "/status").c_str()) != MOSQ_ERR_SUCCESS) {
    return common::Fail("MQTT_TOPIC_PREFIX \"" + cfg.MqttTopicPrefix +
                            "\" is not a topic to publish under (no + or #)",
                        common::ErrorKind::kInvalid);
  }
  s.topicPrefix = prefix;

  // The client id: as given, or one unique per board and camera.
  s.clientID = cfg.MqttClientID.empty()
                   ? "korvel-" + TopicLevel(hostName) + "-" + TopicLevel(cfg.CameraName)
                   : cfg.MqttClientID;

  if (!cfg.MqttPasswordFile.empty()) {
    common::Result<std::string> password =
        ReadPasswordFile("MQTT_PASSWORD_FILE", cfg.MqttPasswordFile);
    if (!password) {
      return std::unexpected(password.error());
    }
    s.password = std::move(*password);
  } else {
    s.password = cfg.MqttPassword;
  }
  return s;
}

}  // namespace mqtt
