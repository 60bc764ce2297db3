// Every settings parser over the same text: the numbers and booleans of
// src/config, the web page's listen address, the broker URL and the topic
// prefix of the MQTT publisher, and the daily cutoff time with the counting
// day it gives. Whatever the text: no crash, and what a parser accepts has
// the form its users rely on.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "line/batchstore/counting_day.h"
#include "line/config/config.h"
#include "line/mqtt/settings.h"
#include "shared/common/error.h"
#include "shared/common/timefmt.h"
#include "shared/web_edges/address.h"

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A text that either number parser refuses passes; the checks bind only what is accepted. Whatever
// reads as an integer must also read as a float, so a setting of either type can take it.
void checkNumbers(const std::string& text) {
  const std::optional<int64_t> integer = config::ParseInt(text);
  if (integer) {
    FUZZ_CHECK(!text.empty());
    // Compares values, not spellings: the text may differ from what to_string writes, as long as
    // the number survives the round trip.
    FUZZ_CHECK(config::ParseInt(std::to_string(*integer)) == integer);
    const std::optional<double> asFloat = config::ParseFloat(text);
    FUZZ_CHECK(asFloat.has_value());
  }
  const std::optional<double> real = config::ParseFloat(text);
  FUZZ_CHECK(!real || !text.empty());
  const bool flag = config::ParseBool(text);
  // ParseBool returns a plain bool, so a refused text can't be told from a false one. Only the
  // true side is checked, by length: "true" has 4 characters, while a "1" or "yes" read as true
  // would abort.
  FUZZ_CHECK(!flag || text.size() == 4);
}

void checkListenAddress(const std::string& text) {
  const common::Result<web::ListenAddress> address = web::ParseListenAddress(text);
  if (!address) {
    return;
  }
  FUZZ_CHECK(!address->host.empty());
  FUZZ_CHECK(address->port >= 1 && address->port <= 65535);
  // The address is written out and parsed again; host and port are compared as fields, so Text()
  // need not repeat the input's spelling.
  const common::Result<web::ListenAddress> again = web::ParseListenAddress(address->Text());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->host == address->host && again->port == address->port);
}

void checkBrokerURL(const std::string& text) {
  const common::Result<mqtt::BrokerAddress> address = mqtt::ParseBrokerURL(text);
  if (!address) {
    FUZZ_CHECK(!address.error().message.empty());
    return;
  }
  FUZZ_CHECK(!address->host.empty());
  FUZZ_CHECK(address->port >= 1 && address->port <= 65535);
  for (const char c : address->host) {
    const auto byte = static_cast<unsigned char>(c);
    // Printable ASCII without the space. A bracket, slash or @ here would mean that a piece of the
    // URL's syntax was left in the host.
    FUZZ_CHECK(byte > 0x20 && byte < 0x7f && c != '[' && c != ']' && c != '/' && c != '@');
  }
}

void checkTopicPrefix(const std::string& text) {
  config::Config cfg;
  cfg.MqttURL = "mqtt://127.0.0.1";
  cfg.CameraName = "CC1";
  // Only the prefix comes from the input; the other fields set here are constants.
  cfg.MqttTopicPrefix = text;
  const common::Result<mqtt::Settings> settings = mqtt::SettingsFromConfig(cfg, "host");
  if (!settings) {
    return;
  }
  const std::string& prefix = settings->topicPrefix;
  FUZZ_CHECK(!prefix.empty());
  FUZZ_CHECK(!prefix.ends_with('/'));
  // + and # are wildcards in MQTT subscriptions and may not stand in a topic that is published to.
  FUZZ_CHECK(prefix.find_first_of("+#") == std::string::npos);
  FUZZ_CHECK(prefix.find('\0') == std::string::npos);
}

void checkCutoff(const std::string& text) {
  const int minutes = batchstore::parseCutoffMinutes(text);
  // There is no error result, so every text, even an empty one, must give a minute of the day from
  // 0 to 1439.
  FUZZ_CHECK(minutes >= 0 && minutes < 24 * 60);
  const auto t = common::ParseRFC3339("2026-03-10T19:59:59Z");
  FUZZ_CHECK(t.has_value());
  const std::string date = batchstore::countingDate(text, *t);
  // The size is tested first, so the indexes here and in the loop below stay inside the string.
  FUZZ_CHECK(date.size() == 10 && date[4] == '-' && date[7] == '-');
  for (const size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    FUZZ_CHECK(isDigit(date[i]));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built with the length, so zero bytes in the input reach the parsers instead of ending the
  // text.
  const std::string text(reinterpret_cast<const char*>(data), size);
  checkNumbers(text);
  checkListenAddress(text);
  checkBrokerURL(text);
  checkTopicPrefix(text);
  checkCutoff(text);
  return 0;
}
