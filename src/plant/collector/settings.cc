/*
 * Turns the raw settings into a checked Settings value, or into the first error found as a console
 * line. MakeSettings checks the broker address, the topic root, the share group and the client id
 * in that order, fills the result and builds its filters with TopicFilters. The credentials come
 * last, through completeCredentials, which may read a file. Nothing is kept between calls.
 */
#include "plant/collector/settings.h"

#include "shared/broker/broker.h"
#include "shared/common/strfmt.h"

namespace collector {

// With root "korvel" and group "plant" the first filter is "$share/plant/korvel/+/batch/closed";
// without a group it is "korvel/+/batch/closed". The + matches exactly one level, the board's. The
// root must come without its trailing slash, or the filter would hold an empty level.
std::vector<std::string> TopicFilters(const std::string& root, const std::string& shareGroup) {
  std::string share = shareGroup.empty() ? "" : "$share/" + shareGroup + "/";
  std::vector<std::string> filters;
  for (const char* subject : {"batch/closed", "batch/verified", "day", "batch/open", "status"}) {
    filters.push_back(share + root + "/+/" + subject);
  }
  return filters;
}

namespace {

// The largest user name and password of an MQTT 3.1.1 CONNECT (a two-byte length).
constexpr size_t kMaxCredential = 65535;

// The user name and password to send; fails with the console's reason.
common::Status completeCredentials(const CredentialSettings& given, Settings& s) {
  auto invalid = [](const std::string& text) {
    return common::Fail(text, common::ErrorKind::kInvalid);
  };
  // Set before the checks because their messages name this setting. The file counts as the source
  // whenever its path is given, even if a password is given too.
  s.passwordSetting =
      given.passwordFile.empty() ? "PLANT_MQTT_PASSWORD" : "PLANT_MQTT_PASSWORD_FILE";
  if (given.username.empty() && (!given.password.empty() || !given.passwordFile.empty())) {
    return invalid(s.passwordSetting +
                   " is set without PLANT_MQTT_USERNAME (MQTT 3.1.1 sends a password only with "
                   "a user name)");
  }
  if (given.username.size() > kMaxCredential) {
    return invalid("PLANT_MQTT_USERNAME is longer than 65535 bytes");
  }
  std::string password = given.password;
  // The file replaces the given password entirely, so an empty file means no password and not a
  // fallback to the value.
  if (!given.passwordFile.empty()) {
    auto read = broker::ReadPasswordFile("PLANT_MQTT_PASSWORD_FILE", given.passwordFile);
    if (!read) {
      return std::unexpected(read.error());
    }
    password = std::move(*read);
  }
  // Checked after the file is read, so the limit holds for either source. The length is sent in
  // two bytes, and 65536 would be written as 0.
  if (password.size() > kMaxCredential) {
    return invalid("the password of " + s.passwordSetting + " is longer than 65535 bytes");
  }
  s.mqtt.username = given.username;
  s.mqtt.password = std::move(password);
  return {};
}

}  // namespace

common::Result<Settings> MakeSettings(const std::string& dbURL, const std::string& mqttURL,
                                      const std::string& root, const std::string& clientID,
                                      const std::string& shareGroup,
                                      const CredentialSettings& credentials) {
  auto invalid = [](const std::string& text) {
    return common::Fail(text, common::ErrorKind::kInvalid);
  };
  // The address is tested before its tls flag is read, since a failed parse has no value to look
  // into.
  auto address = broker::ParseBrokerURL(mqttURL);
  if (!address || address->tls) {
    return invalid("PLANT_MQTT_URL \"" + common::EscapeBytes(mqttURL) +
                   "\" is not mqtt://host[:port]");
  }
  std::string trimmed = root;
  // All trailing slashes go: "korvel//" becomes "korvel", and "//" becomes empty and is refused
  // below. The message then quotes the root as it was given.
  while (trimmed.ends_with('/')) {
    trimmed.pop_back();
  }
  // The explicit length 3 keeps the NUL in the set; built from the plain literal, the string would
  // end before it.
  if (trimmed.empty() || trimmed.find_first_of(std::string("+#\0", 3)) != std::string::npos ||
      trimmed.size() > 1024) {
    return invalid("PLANT_MQTT_ROOT \"" + common::EscapeBytes(root) + "\" is not a topic root");
  }
  // An empty group passes and means no shared subscription. A slash would end the group name early
  // and shift the rest into the topic filter.
  if (shareGroup.find_first_of(std::string("/+#\0", 4)) != std::string::npos) {
    return invalid("PLANT_MQTT_SHARE_GROUP \"" + common::EscapeBytes(shareGroup) +
                   "\" is not a share name");
  }
  // Only the first 32 bytes are quoted, so that an id of this size does not flood the console.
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
  if (auto completed = completeCredentials(credentials, s); !completed) {
    return std::unexpected(completed.error());
  }
  return s;
}

}  // namespace collector
