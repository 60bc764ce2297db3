// How both programs reach an MQTT broker: the broker's address from an
// mqtt:// or mqtts:// URL, and a password read from a file. Shared by the
// counter's publisher and the plant's collector.
//
// Threads: any; nothing here keeps state. Nothing throws.
#pragma once

#include <string>

#include "shared/common/error.h"

namespace broker {

// The broker address of an mqtt://host[:port] or mqtts://host[:port] URL
// (default ports 1883 and 8883; an IPv6 host in brackets). Fails with
// kInvalid for any other form (another scheme, a path, user info, a port
// outside 1-65535).
struct BrokerAddress {
  std::string host;
  int port = 0;
  bool tls = false;
};
[[nodiscard]] common::Result<BrokerAddress> ParseBrokerURL(const std::string& url);

// The password held in the file at path: its whole content without one
// trailing line end ("\n" or "\r\n"), so that a file written by an editor
// or `echo` works. Fails with "cannot read <setting> <path>: <reason>" when
// the file cannot be opened or read (a directory included) or is longer
// than an MQTT password and its line end can be; the message
// never holds the file's content. `setting` is the variable that named the
// file (MQTT_PASSWORD_FILE, PLANT_MQTT_PASSWORD_FILE).
[[nodiscard]] common::Result<std::string> ReadPasswordFile(const std::string& setting,
                                                           const std::string& path);

}  // namespace broker
